// The correction review on the dictation road: a dictation the review window
// captured becomes a turn of the review (answered by the chat stand-in), the
// trigger's result starts a review of the previous dictation, and a cancel
// closes the review it interrupts.

#include <gtest/gtest.h>

#include "core/timefmt.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "quiet_desktop.hpp"
#include "review/service.hpp"
#include "store/layout.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using protocol::Phase;

using test::kChat;

using test::PageDesktop;

Json reply_with(const std::string& reply, const Json& entries, int delay_ms = 0) {
    Json content = {{"reply", reply}, {"entries", entries}};
    return Json{{"status", 200}, {"delay_ms", delay_ms}, {"json", test::ChatStandIn::completion(content.dump())}};
}

const Json kZentctl = Json::array({{{"term", "Zentctl"}, {"description", "CLI"}}});

// A transcription that has already finished. The text is taken by value so that the coroutine
// frame owns it once the caller's argument is gone.
rt::Awaitable<stt::StreamResult> spoken(std::string text) { co_return stt::StreamResult{std::move(text), Json::object(), {}}; }
// An engine rig with a Soniox key and, unless `cerebras` is false, a Cerebras key. That second key
// decides whether a captured dictation can be answered as a review turn or is pasted like any
// other.
struct Road : EngineRig<PageDesktop> {
    explicit Road(bool headless = false, bool cerebras = true) : EngineRig(headless) {
        // The app and the flag go in as parameters because a coroutine copies its parameters into
        // its frame, while captures would stay behind in the lambda object.
        on([](App app, bool cerebras) -> rt::Awaitable<void> {
            auto keys = co_await app.keys->write();
            keys->soniox = "s-key";
            if (cerebras) keys->cerebras = "c-key";
        }(app, cerebras));
    }

    // Opens a review straight from a label row built here. The row is not saved as a session, so a
    // test that uses this has no stored "earlier" dictation. The id of the returned state is what
    // launch() and dictate() expect as `captured_by`.
    review::ReviewState begin_review() {
        store::layout::LabelRecord row;
        row.id = "earlier";
        row.raw_text = "Zen control is the CLI";
        row.corrected_text = "Zentrol is the CLI";
        return on(app.review.begin(row));
    }
    std::optional<review::ReviewState> review() { return on(app.review.snapshot()); }

    // A session of `text` whose capture ended, its pipeline launched.
    void launch(std::string text, std::optional<std::string> captured_by) {
        // The id "now" is fixed, so that the tests can read the outcome back with row("now").
        auto record = store::SessionRecord::create("now", config::Settings::defaults(), Json::object());
        record.status = "recording";
        engine->live().session = record;
        // Set before the pipeline is launched: the id names the review that captured the
        // dictation, and nullopt stands for a dictation no review window took.
        engine->live().review_capture = std::move(captured_by);
        auto ex = runtime.executor();
        // Both tasks of the stream are ready-made, so the session needs neither a microphone nor a
        // speech service. The pipeline receives `text` as its transcript.
        engine->live().stream.emplace(capture::StreamingSession(rt::spawn(ex, spoken(std::move(text))),
                                                                rt::spawn(ex, nothing()), rt::Clock::now()));
        on(engine->launch_pipeline());
    }
    // Hands the engine each message of the session's tasks until it has
    // handled one of type `Last`; false when none came.
    template <class Last = envelope::PipelineFinished>
    bool handle_messages() {
        // The 20 s bound each wait for a message, not the whole loop, so a long run of messages
        // may take longer in total.
        for (;;) {
            auto received = on(channel.second.recv_for(20s));
            if (!received.value) return false;
            // Looked up before the message is moved into handle(), which takes it over. The last
            // message is handled too before the loop returns, so its effects are in place when the
            // test goes on.
            bool last = std::holds_alternative<Last>(*received.value);
            on(engine->handle(std::move(*received.value)));
            if (last) return true;
        }
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here
    // ends this helper and not the test that called it, whose next lines still run.
    void dictate(std::string text, std::optional<std::string> captured_by) {
        launch(std::move(text), std::move(captured_by));
        ASSERT_TRUE(handle_messages());
    }
    // Saves a finished dictation whose age is given by `minutes_ago`: "blank" at 5 is newer than
    // "earlier" at 10. The record is also returned, so that a test can make the same one the live
    // session.
    store::SessionRecord stored(std::string id, std::optional<std::string> corrected, int minutes_ago) {
        auto r = store::SessionRecord::create(std::move(id), config::Settings::defaults(), Json::object());
        r.created_at = format_rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago));
        r.status = "output_attempted";
        r.delivery = "paste_attempted";
        r.raw_text = "raw words";
        r.corrected_text = std::move(corrected);
        on(app.repository.save_session(r, std::nullopt, 1000));
        return r;
    }
    std::optional<store::SessionRecord> row(std::string id) { return on(app.repository.detail(std::move(id))); }

    test::ChatStandIn chat;
};

// The captured dictation travels the usual pipeline up to its transcript, then goes to the review
// named by `begun.id` as the user's message. The scripted answer supplies the entry that the
// review holds afterwards.
TEST(ReviewRoad, ADictationTheReviewWindowCapturedIsATurnOfItAndNothingIsPasted) {
    Road r;
    auto begun = r.begin_review();
    r.chat.script({{kChat, Json::array({reply_with("I propose “Zentctl”.", kZentctl)})}});
    r.dictate("Zentctl is the CLI", begun.id);

    auto after = r.review();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, 2u);
    ASSERT_EQ(after->entries.size(), 1u);
    EXPECT_EQ(after->entries[0].term, "Zentctl");
    // The dictated words are the second message of the conversation. at() throws if the turn added
    // none, where an index would read past the end.
    EXPECT_EQ(after->messages.at(1).content, "Zentctl is the CLI");
    ASSERT_EQ(r.chat.requests().size(), 1u) << "the turn's request only: no correction";

    EXPECT_TRUE(r.desktop->of("paste").empty());
    EXPECT_TRUE(r.desktop->of("open").empty());
    // The capture is used up by this session. If it stayed set, the next dictation would still be
    // tied to this review.
    EXPECT_EQ(r.engine->live().review_capture, std::nullopt);
    auto s = r.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, completion::kReviewStarted);
    // Nothing is held back for a later paste: the words now belong to the review.
    EXPECT_EQ(s.pending_text, std::nullopt);
    auto saved = r.row("now");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, "review_message");
    EXPECT_EQ(saved->error, std::nullopt);
}

// The HTTP answer is a 200 and the completion is well formed, but its content is not the JSON a
// turn needs, so the failure arises while the answer is read. The session stores a short error,
// while the review keeps its own message for the same failure and stays open. The stored status is
// "review_message" as on success, so the error is what tells the two apart.
TEST(ReviewRoad, AFailedTurnEndsTheSessionWithItsError) {
    Road r;
    auto begun = r.begin_review();
    r.chat.script({{kChat, Json::array({Json{{"status", 200}, {"json", test::ChatStandIn::completion("not json")}}})}});
    r.dictate("Zentctl is the CLI", begun.id);
    auto s = r.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, "review request failed");
    EXPECT_EQ(r.row("now")->error, "review request failed");
    EXPECT_EQ(r.row("now")->status, "review_message");
    EXPECT_EQ(r.review()->error, std::string(review::kTurnFailedMessage));
    EXPECT_TRUE(r.desktop->of("paste").empty());
}

// The captured id is passed as usual, but without the key no turn can be asked. The words are then
// pasted as they were spoken, with no request for a correction either, and the review is compared
// as a whole with its state at the start.
TEST(ReviewRoad, WithoutACerebrasKeyTheDictationIsPasted) {
    Road r(false, false);
    auto begun = r.begin_review();
    r.dictate("Zentctl is the CLI", begun.id);
    EXPECT_EQ(r.desktop->of("paste"), std::vector<std::string>{"Zentctl is the CLI"});
    EXPECT_TRUE(r.chat.requests().empty());
    EXPECT_EQ(r.review(), begun) << "the review untouched";
}

// Runs twice. In the first pass the captured review is still the open one, and cancel closes it.
// In the second a newer review has replaced it, and cancel must leave that one alone, so it has to
// compare ids and not close whatever is open. `replacement` serves as the expected state for both:
// nullopt when nothing newer was begun.
TEST(ReviewRoad, CancelDuringATurnClosesThatReviewAndNeverANewerOne) {
    for (bool newer : {false, true}) {
        test::LogCapture logs{"kivo=info"};
        Road r;
        auto begun = r.begin_review();
        // Slow enough that the cancel comes first however loaded the machine.
        r.chat.script({{kChat, Json::array({reply_with("I propose “Zentctl”.", kZentctl, 3000)})}});
        r.launch("Zentctl is the CLI", begun.id);
        // Handling stops after the transcript, unlike in dictate(), so that the turn is started
        // but its result is not yet handled.
        ASSERT_TRUE(r.handle_messages<envelope::TranscriptionFinished>());
        // Without this wait the cancel could arrive before the request was sent, and the late
        // answer checked below would not be tested.
        ASSERT_TRUE(r.chat.wait_for_event("request")) << "the turn asks the model";
        std::optional<review::ReviewState> replacement;
        if (newer) replacement = r.begin_review();

        r.on(r.engine->cancel());
        EXPECT_EQ(r.review(), replacement) << newer;
        EXPECT_TRUE(r.desktop->of("paste").empty());
        // The turn's answer is delayed by 3 s, so its event is waited for. The log capture is made
        // anew in each pass, which is why the count is 1 in both.
        ASSERT_TRUE(test::eventually([&] { return logs.count("review_turn_finished") == 1; }))
            << "the turn runs on in the engine's scope";
        EXPECT_EQ(logs.events("review_turn_finished")[0]["fields"]["result"], "stale");
        EXPECT_EQ(r.review(), replacement) << "its late answer changes nothing";
    }
}

// Of the three stored rows, "now" is the session that spoke the command and "blank" has a
// corrected text of spaces, so the search goes past both and lands on "earlier", although "blank"
// is more recent.
TEST(ReviewCommand, TheTriggerStartsAReviewOfThePreviousDictationAndOpensItsPage) {
    Road r;
    r.stored("earlier", "Hello world.", 10);
    r.stored("blank", "  ", 5);
    auto current = r.stored("now", "Correction.", 0);
    // The live session has to be the stored "now", since the engine leaves the current session out
    // by its id. Otherwise "Correction." itself would be the newest candidate.
    r.engine->live().session = current;
    r.on(r.engine->complete(pipeline::result::ReviewCommand{std::nullopt, true}));

    auto begun = r.review();
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->source_id, "earlier");
    EXPECT_EQ(begun->corrected_text, "Hello world.");
    EXPECT_EQ(begun->raw_text, "raw words");
    // The desktop records an opened page as its port, a space and its route.
    EXPECT_EQ(r.desktop->of("open"), std::vector<std::string>{std::to_string(r.app.port) + " /correction"});
    auto s = r.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, completion::kReviewStarted);
    EXPECT_EQ(r.row("now")->status, "review_command");
    EXPECT_EQ(r.row("now")->error, std::nullopt);
    EXPECT_TRUE(r.desktop->of("paste").empty());
}

TEST(ReviewCommand, WithoutAPreviousDictationOrAPageTheUserIsTold) {
    // `message` is both the status shown and, unless it is the success message, the error stored
    // in the row. `opened` counts attempts to open the page, so a failed attempt still counts as
    // 1.
    struct Case {
        const char* why;
        bool earlier;
        bool headless;
        bool open_fails;
        std::optional<std::string> message;
        bool begun;
        std::size_t opened;
    };
    // Beginning the review and showing its page are separate outcomes. In the last two rows the
    // review exists although no page is seen: headless does not try to open one and counts as
    // success, while a failed attempt gives the user a message.
    for (const auto& c : std::vector<Case>{
             {"nothing earlier", false, false, false, completion::kNothingToReview, false, 0},
             {"headless", true, true, false, completion::kReviewStarted, true, 0},
             {"the page does not open", true, false, true, completion::kOpenCorrection, true, 1},
         }) {
        Road r(c.headless);
        if (c.earlier) r.stored("earlier", "Hello world.", 10);
        // Stored in every case, so that "nothing earlier" means no usable dictation and not an
        // empty history.
        r.stored("blank", "  ", 5);
        r.desktop->open_fails = c.open_fails;
        auto current = r.stored("now", "Correction.", 0);
        r.engine->live().session = current;
        r.on(r.engine->complete(pipeline::result::ReviewCommand{std::nullopt, true}));
        EXPECT_EQ(r.status().message, c.message) << c.why;
        EXPECT_EQ(r.review().has_value(), c.begun) << c.why;
        EXPECT_EQ(r.desktop->of("open").size(), c.opened) << c.why;
        auto saved = r.row("now");
        EXPECT_EQ(saved->status, "review_command") << c.why;
        // The success message is a status and no failure, so the row's error is then empty. In the
        // other two cases the row keeps the words the user was shown.
        EXPECT_EQ(saved->error, c.message == completion::kReviewStarted ? std::nullopt : c.message) << c.why;
    }
}

}  // namespace
}  // namespace kivo::daemon::engine

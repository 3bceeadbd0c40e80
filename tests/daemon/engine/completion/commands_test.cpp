// Spoken commands at the end of a session: a page of the web interface opened
// and the previous dictation flagged, against a recorded desktop and a real
// history.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/timefmt.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "quiet_desktop.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Phase;

using test::PageDesktop;

// Runs a finished command through the engine and then compares three places: the row in the
// history, the status shown to the user and the engine's live state. A test calls speaking()
// first, since complete() ends the session it puts there.
struct Commands : EngineRig<PageDesktop> {
    explicit Commands(bool headless) : EngineRig(headless) {}

    // The session that spoke the command, with a preview and a held text
    // shown, a submit-and-continue asked for and an open review capturing it.
    void speaking() {
        // The session is put in the live state and not saved, so a row found for "speaking" later
        // was written by the completion itself.
        auto r = store::SessionRecord::create("speaking", config::Settings::defaults(), Json::object());
        r.status = "transcribing";
        r.raw_text = "spoken";
        engine->live().session = std::move(r);
        engine->live().continue_after = true;
        engine->live().review_capture = "3f1c2b7e-0000-4000-8000-000000000001";
        // The app goes in as a parameter, which the coroutine frame copies, so the body does not
        // depend on captures of the lambda. The write guard lasts until the coroutine ends, so a
        // reader sees the three fields change together.
        on([](App app) -> rt::Awaitable<void> {
            auto status = co_await app.status->write();
            status->phase = Phase::Transcribing;
            status->pending_text = "held";
            status->partial_text = "partial";
        }(app));
    }
    void earlier_dictation(std::string id, std::string text) {
        auto r = store::SessionRecord::create(std::move(id), config::Settings::defaults(), Json::object());
        // Dated five minutes before the call, which puts it ahead of the speaking session. A test
        // that saves two dictations saves the older one first.
        r.created_at = format_rfc3339(std::chrono::system_clock::now() - 5min);
        r.status = "output_attempted";
        // Copied here and moved on the next line; the other way round raw_text would be left with
        // a moved-from string.
        r.raw_text = text;
        r.corrected_text = std::move(text);
        on(app.repository.save_session(std::move(r), std::nullopt, 1000));
    }
    // A missing row fails the expectation and yields an empty record, so the checks after it
    // report their own failures instead of reading an empty optional.
    store::SessionRecord row(std::string id) {
        auto r = on(app.repository.detail(std::move(id)));
        EXPECT_TRUE(r);
        return r ? *r : store::SessionRecord{};
    }
    void complete(pipeline::PipelineResult result) { on(engine->complete(std::move(result))); }

    // Every command ends its session the same way.
    void expect_ended(const std::string& status_word, const std::optional<std::string>& error) {
        // The row is read back from the history, so the status word and error must have been
        // stored, not just set on the live session.
        auto r = row("speaking");
        EXPECT_EQ(r.status, status_word);
        EXPECT_EQ(r.error, error);
        auto s = status();
        EXPECT_FALSE(s.pending_text);
        EXPECT_FALSE(s.partial_text);
        EXPECT_FALSE(engine->live().continue_after);
        EXPECT_FALSE(engine->live().review_capture);
    }
};

TEST(SpokenPageCommand, OpensItsPageOrSaysHowElseToReachIt) {
    // The status word names the command whether or not the page opened. A failed opening shows in
    // the error alone, which the row and the status message share.
    struct Case {
        pipeline::PipelineResult result;
        bool open_fails;
        const char* opened;
        const char* status_word;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {pipeline::result::SettingsCommand{}, false, "open 0 /", "settings_command", std::nullopt},
        {pipeline::result::HistoryCommand{}, false, "open 0 /history", "history_command", std::nullopt},
        {pipeline::result::SettingsCommand{}, true, "open 0 /", "settings_command",
         "Could not open settings; use kivo settings"},
        {pipeline::result::HistoryCommand{}, true, "open 0 /history", "history_command", "Could not open History"},
    };
    for (const auto& c : cases) {
        Commands f(false);
        f.desktop->open_fails = c.open_fails;
        f.speaking();
        f.complete(c.result);
        // The recorded desktop notes an opening before it fails, so both outcomes give the same
        // two calls, and the submap is reset after a failure too.
        EXPECT_EQ(f.desktop->calls(), (std::vector<std::string>{c.opened, "submap reset"})) << c.opened;
        f.expect_ended(c.status_word, c.error);
        auto s = f.status();
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_EQ(s.message, c.error);
    }
}

TEST(SpokenFeedbackCommand, StoresTheDraftBeforeTheFeedbackPageOpens) {
    for (bool open_fails : {false, true}) {
        SCOPED_TRACE(open_fails);
        Commands f(false);
        f.desktop->open_fails = open_fails;
        // Filled from inside the opening, so it holds the feedback state of that moment and not
        // what is there once the command is done.
        std::optional<feedback::State> at_open;
        f.desktop->on_open = [&f, &at_open] {
            // A try, because this runs in the middle of the engine's work and must not wait for a
            // lock. If the state were still being written then, at_open would stay empty and the
            // assertion below would fail.
            if (auto state = f.app.feedback->try_read()) at_open = **state;
        };
        f.speaking();
        f.complete(pipeline::result::FeedbackCommand{"the menu text is too small."});
        EXPECT_EQ(f.desktop->calls(), (std::vector<std::string>{"open 0 /feedback", "submap reset"}));
        auto error = open_fails ? std::optional<std::string>("Could not open Feedback") : std::nullopt;
        f.expect_ended("feedback_command", error);
        EXPECT_EQ(f.status().phase, Phase::Idle);
        EXPECT_EQ(f.status().message, error);
        ASSERT_TRUE(at_open);
        EXPECT_EQ(at_open->draft, "the menu text is too small.");
        EXPECT_EQ(at_open->revision.size(), 36u);
        EXPECT_EQ(f.on(f.app.feedback_service().snapshot()), *at_open) << "kept for the page, opened or not";
    }
}

// Without a desktop session even the submap reset is left out, and the page that did not open is
// no error: the row and the message stay empty.
TEST(SpokenPageCommand, HeadlessOpensNothingAndReportsNoError) {
    Commands f(true);
    f.speaking();
    f.complete(pipeline::result::SettingsCommand{});
    EXPECT_TRUE(f.desktop->calls().empty());
    f.expect_ended("settings_command", std::nullopt);
    EXPECT_EQ(f.status().phase, Phase::Idle);
    EXPECT_FALSE(f.status().message);
}

TEST(SpokenFlagCommand, BookmarksThePreviousDictationWithItsCommentThenShowsFlaggedBriefly) {
    Commands f(false);
    f.earlier_dictation("older", "Older text.");
    f.earlier_dictation("earlier", "Hello world.");
    f.speaking();
    // Taken before the command runs, so that this instant and one taken afterwards enclose the
    // moment when the deadline was set.
    auto before = rt::Clock::now();
    f.complete(pipeline::result::FlagCommand{std::nullopt, "wrong term"});
    auto earlier = f.row("earlier");
    EXPECT_TRUE(earlier.bookmarked);
    EXPECT_EQ(earlier.bookmark_comment, "wrong term");
    // The newest earlier dictation is the one flagged: neither the one before it nor the session
    // that spoke the command is touched.
    EXPECT_FALSE(f.row("older").bookmarked);
    f.expect_ended("flag_command", std::nullopt);
    EXPECT_FALSE(f.row("speaking").bookmarked);
    EXPECT_EQ(f.status().phase, Phase::Flagged);
    EXPECT_FALSE(f.status().message);
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"submap reset"});

    auto deadline = f.engine->live().result_deadline;
    ASSERT_TRUE(deadline);
    // The deadline is the instant of completion plus kFlaggedFor, so it lies between the two
    // readings plus the same span, however slow the machine is.
    EXPECT_GE(*deadline, before + completion::kFlaggedFor);
    EXPECT_LE(*deadline, rt::Clock::now() + completion::kFlaggedFor);
    // Before the deadline a tick leaves it shown (a slow machine may have used up the real one).
    f.engine->live().result_deadline = rt::Clock::now() + 1h;
    f.on(f.engine->tick());
    EXPECT_EQ(f.status().phase, Phase::Flagged);
    // One millisecond in the past is enough: the next tick finds the deadline passed and returns
    // the phase to Idle.
    f.engine->live().result_deadline = rt::Clock::now() - 1ms;
    f.on(f.engine->tick());
    EXPECT_EQ(f.status().phase, Phase::Idle);
}

TEST(SpokenFlagCommand, WithoutAPreviousDictationOrAReadableHistoryItSaysSo) {
    {
        // An empty history: the speaking session is the only one, and a command cannot bookmark
        // itself. There is no Flagged phase then, and so no deadline to clear it.
        Commands f(false);
        f.speaking();
        f.complete(pipeline::result::FlagCommand{});
        f.expect_ended("flag_command", std::string(completion::kNothingToBookmark));
        EXPECT_EQ(f.status().phase, Phase::Idle);
        EXPECT_EQ(f.status().message, completion::kNothingToBookmark);
        EXPECT_FALSE(f.engine->live().result_deadline);
    }
    {
        Commands f(false);
        f.speaking();
        // A history that cannot be opened: a file where its directory must be.
        fs::remove_all(f.paths.data_dir);
        test::write_file(f.paths.data_dir, "not a directory");
        // The row cannot be read back from this history, so the checks look at the status alone
        // and compare the start of the message, as the rest is the error's own text.
        f.complete(pipeline::result::FlagCommand{std::nullopt, "note"});
        auto s = f.status();
        EXPECT_EQ(s.phase, Phase::Idle);
        ASSERT_TRUE(s.message);
        EXPECT_TRUE(s.message->starts_with("Could not bookmark previous transcription: ")) << *s.message;
    }
}

}  // namespace
}  // namespace kivo::daemon::engine

// The screen-vocabulary selection of a session: the merge of screen and
// dictionary terms, the status object, and the future around the timed
// selection with a stand-in desktop and the chat stand-in.

#include "daemon/engine/capture/vocabulary_stream.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop_port/port.hpp"
#include "runtime/task.hpp"
#include "support/stand_in_servers.hpp"
#include "quiet_desktop.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine::capture::vocabulary_stream {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using Terms = std::vector<std::string>;

// Two terms count as the same when they differ in case or in the amount of white space between
// words. The dictionary's spelling wins over the screen's, so a match moves to the screen list
// under that spelling and leaves the dictionary list.
TEST(ScreenTerms, MergeKeepsScreenTermsFirstInDictionarySpelling) {
    // Traced: "nova lex" repeats "Nova  Lex" and goes, as do the blank and the 81-character screen
    // term. "kubernetes" and "Quorvane" take the dictionary's spelling. The 121-character
    // dictionary term goes too, which leaves "zentctl" as the one term the screen did not show.
    auto merged = merge_dictionary_terms({"kubernetes", "Nova  Lex", "nova lex", std::string(81, 'x'), "  ", "Quorvane"},
                                         {"Kubernetes", "zentctl", std::string(121, 'y'), "quorvane"});
    EXPECT_EQ(merged.screen, (Terms{"Kubernetes", "Nova  Lex", "quorvane"}));
    EXPECT_EQ(merged.dictionary, (Terms{"zentctl"}));
    EXPECT_EQ(merged.terms, (Terms{"Kubernetes", "Nova  Lex", "quorvane", "zentctl"}));

    // 150 short, distinct terms, so the cut to 100 comes from the count limit and not from length
    // or duplicates.
    Terms many;
    for (int i = 0; i < 150; ++i) many.push_back("term" + std::to_string(i));
    EXPECT_EQ(merge_dictionary_terms({}, many).dictionary.size(), 100u);

    // A screen term is a hint when the dictionary lacks it, again ignoring case.
    EXPECT_FALSE(adds_screen_hints({"KUBERNETES"}, {"kubernetes"}));
    // White space is collapsed, not removed: "NovaLex" and "Nova Lex" stay two different terms.
    EXPECT_TRUE(adds_screen_hints({"NovaLex"}, {"Nova Lex"}));
    EXPECT_FALSE(adds_screen_hints({std::string(121, 'y')}, {std::string(121, 'y')}))
        << "a long dictionary term still counts";
    EXPECT_FALSE(adds_screen_hints({}, {"a"}));
}

// ready() turns an outcome of the selection into a status object and the terms handed to the
// transcription. The cases share one Progress, so what differs between them comes from the
// outcome.
TEST(ScreenTerms, StatusWordsAndTheTermsHandedOver) {
    Terms dictionary{"zentctl"};
    Progress collected;
    collected.stage = "selection";
    collected.collection_ms = 40;
    // source_status is read from the top-level "status" here, dictionary_status from the one
    // nested under ocr, result and dictionary_filter.
    collected.collected = Json{{"status", "ok"}, {"ocr", {{"result", {{"dictionary_filter", {{"status", "filtered"}}}}}}}};
    struct Case {
        const char* name;
        SelectionOutcome outcome;
        const char* status;
        bool handed;
    };
    // An outcome with a term list gets its status word from what survives the merge: 81 characters
    // is over the limit for a screen term, and "ZENTCTL" is a term the dictionary already has.
    // Without a list the outcome's own word is used.
    const Case cases[] = {
        {"selected", {Terms{"Quorvane"}, "", std::nullopt}, "selected", true},
        {"empty", {Terms{}, "", std::nullopt}, "empty", false},
        {"over the limits", {Terms{std::string(81, 'q')}, "", std::nullopt}, "empty_after_provider_limits", false},
        {"known", {Terms{"ZENTCTL"}, "", std::nullopt}, "already_in_dictionary", false},
        {"failed", {std::nullopt, "failed", "Cerebras key is not configured"}, "failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ready(c.outcome, collected, dictionary, "model-x", 55);
        EXPECT_EQ(r.status["status"], c.status);
        // Terms are handed over when the screen adds something. In the other cases the list is
        // empty, even though the dictionary has a term.
        EXPECT_EQ(r.terms.empty(), !c.handed);
        // The status has the same 13 fields whatever the outcome, with null for a value that is
        // not there.
        EXPECT_EQ(r.status.size(), 13u);
        EXPECT_EQ(r.status["collection_ms"], 40);
        EXPECT_EQ(r.status["selection_ms"], 55);
        EXPECT_EQ(r.status["deadline_ms"], 2000);
        EXPECT_EQ(r.status["source_status"], "ok");
        EXPECT_EQ(r.status["dictionary_status"], "filtered");
        EXPECT_EQ(r.status["model"], "model-x");
        // A dictionary term with the key of a screen term is not appended again.
        EXPECT_EQ(r.status["dictionary_terms"], std::string(c.name) == "known" ? Json::array() : Json{"zentctl"});
        EXPECT_EQ(r.status["error"], std::string(c.status) == "failed" ? Json(*c.outcome.error) : Json());
    }
    // A default Progress is a collection that never finished, so the three fields taken from it
    // are null, while the status still lists the dictionary's terms.
    auto timed_out = ready({std::nullopt, "timeout", "collection exceeded startup deadline"}, Progress{}, dictionary,
                           "m", 2000);
    EXPECT_EQ(timed_out.status["collection_ms"], nullptr);
    EXPECT_EQ(timed_out.status["source_status"], nullptr);
    EXPECT_EQ(timed_out.status["dictionary_status"], nullptr);
    EXPECT_EQ(timed_out.status["terms"], (Json{"zentctl"}));
    EXPECT_EQ(timed_out.status["error"], "collection exceeded startup deadline");
}

// The context is rebuilt from the text and the candidate terms, so the window title and the status
// do not reach the model.
TEST(ScreenTerms, TheModelSeesOnlyTextAndCandidatesWithoutSecrets) {
    Json collected{{"status", "ok"},
                   {"window", "secret title"},
                   {"ocr",
                    {{"result",
                      {{"text", "Acme Cloud docs\r\npassword=hunter2hunter2\nlast line"},
                       {"dictionary_filter", {{"candidate_terms", {"Quorvane", "sk-abcdefghijklmnopqrstuvwxyz123456"}}}}}}}}};
    // Redaction drops the whole password line, not just its value, and the whole candidate that
    // looks like a key. The CRLF becomes a plain newline with or without redaction.
    auto redacted = selector_context(collected, true);
    EXPECT_EQ(redacted, (Json{{"ocr",
                                {{"result",
                                  {{"dictionary_filter", {{"candidate_terms", {"Quorvane"}}}},
                                   {"text", "Acme Cloud docs\nlast line"}}}}}}));
    auto plain = selector_context(collected, false);
    EXPECT_EQ(plain["ocr"]["result"]["text"], "Acme Cloud docs\npassword=hunter2hunter2\nlast line");
    EXPECT_EQ(plain["ocr"]["result"]["dictionary_filter"]["candidate_terms"].size(), 2u);
    // A text that is not a string becomes an empty one instead of raising a type error.
    EXPECT_EQ(selector_context(Json{{"ocr", {{"result", {{"text", 3}}}}}}, true)["ocr"]["result"]["text"], "");
}

// A desktop whose screen collection answers `screen` after `delay`.
class Screen final : public test::QuietDesktop {
public:
    Screen(Json screen, rt::Duration delay) : screen_(std::move(screen)), delay_(delay) {}
    rt::Awaitable<Json> collect_context(Json, std::vector<std::string> rejected) override {
        {
            // The lock ends with this block, before the sleep below. A coroutine may resume on
            // another worker thread, and a std::mutex must be unlocked by the thread that locked
            // it.
            std::lock_guard lock(mutex_);
            rejected_ = rejected;
        }
        if (delay_.count() > 0) co_await rt::sleep_for(delay_);
        co_return screen_;
    }

private:
    Json screen_;
    rt::Duration delay_;
    std::mutex mutex_;
    std::vector<std::string> rejected_;
};

// One selection with its own home directory, runtime and engine channel. Without a key argument no
// key is configured, which the tests of the keyless paths rely on.
struct Selection {
    Selection(Json screen, rt::Duration delay = 0ms, std::optional<std::string> key = std::nullopt)
        : paths(config::Paths::discover()),
          lock(std::make_shared<rt::FifoMutex>()),
          desktop(std::make_shared<Screen>(std::move(screen), delay)),
          key(std::move(key)) {}
    // Stops the runtime while the desktop, the lock and the channel still exist. Members are
    // destroyed after this body, in reverse order of declaration, so tasks left running would
    // otherwise outlive what they use.
    ~Selection() { runtime.shutdown(); }

    // The future as the dual stream runs it; `start` false drops the signal.
    dual_stream::VocabularyReady run(bool start, bool diagnostic) {
        auto [start_tx, start_rx] = rt::oneshot<std::monostate>();
        // Designated initializers must follow the order in which the fields are declared, so a
        // field added to the struct has to be added here at the same place.
        FutureInputs in{.session_id = "s1",
                        .engine = engine.first,
                        .diagnostic = diagnostic,
                        .dictionary_terms = {"zentctl"},
                        .model = "model-x",
                        .selection = SelectionInputs{.context = Json{{"address", "0x1a"}},
                                                     .dictionary = dictionary::Service(paths.data_dir, lock),
                                                     .desktop = desktop,
                                                     .http = provider_http::Client(),
                                                     .key = key,
                                                     .redact = true,
                                                     .model = "model-x",
                                                     .prompt = "Pick.",
                                                     .started = {}},
                        .start = std::move(start_rx)};
        // The signal is sent before the future runs, and the oneshot keeps it until then. In the
        // other branch the sender moves into a local that dies at the closing brace, so the future
        // finds its channel closed.
        if (start) start_tx.send(std::monostate{});
        else { auto dropped = std::move(start_tx); }
        return runtime.block_on(vocabulary_future(std::move(in)));
    }
    // Takes what is queued without waiting and discards messages of other kinds. It empties the
    // channel, so a second call does not return the same notices again.
    std::vector<Json> notices() {
        std::vector<Json> out;
        while (auto m = engine.second.try_recv())
            if (auto* c = std::get_if<envelope::ContextCollected>(&*m)) out.push_back(c->collected);
        return out;
    }

    // Declared before paths, because members are initialized in order of declaration and the paths
    // must be discovered with the temporary home in place.
    test::TempHome home;
    rt::Runtime runtime{2};
    config::Paths paths;
    std::shared_ptr<rt::FifoMutex> lock;
    std::shared_ptr<Screen> desktop;
    std::optional<std::string> key;
    std::pair<EngineSender, EngineReceiver> engine = engine_channel();
};

const Json kScreen = Json{{"status", "ok"},
                          {"ocr",
                           {{"result",
                             {{"text", "Quorvane release notes"},
                              {"dictionary_filter", {{"candidate_terms", {"Quorvane"}}, {"status", "filtered"}}}}}}}};

// A session that ends before the start signal gets a short status of three fields, not the 13 that
// ready() writes, and a notice in place of the collected context.
TEST(ScreenVocabularySelection, ADroppedStartSignalCancels) {
    Selection s(kScreen);
    auto r = s.run(false, true);
    EXPECT_TRUE(r.terms.empty());
    EXPECT_EQ(r.status, (Json{{"applied_to_transcript", false}, {"status", "cancelled"}, {"terms", Json::array()}}));
    EXPECT_EQ(s.notices(), (std::vector<Json>{{{"reason", "vocabulary selection cancelled"}, {"status", "cancelled"}}}));
}

TEST(ScreenVocabularySelection, AnEmptyScreenNeedsNoRequestAndNoKey) {
    // There is no text and no candidate to choose from, so the outcome is "empty" although no key
    // is set: the missing key matters once there is something to ask the model.
    Selection s(Json{{"status", "unavailable"}});
    auto r = s.run(true, false);
    EXPECT_EQ(r.status["status"], "empty");
    EXPECT_EQ(r.status["terms"], (Json{"zentctl"}));
    EXPECT_EQ(r.status["source_status"], "unavailable");
    EXPECT_TRUE(r.terms.empty());
    EXPECT_TRUE(s.notices().empty()) << "no context notice without the diagnostic setting";
}

TEST(ScreenVocabularySelection, ScreenTextWithoutAKeyFails) {
    Selection s(kScreen);
    auto r = s.run(true, true);
    EXPECT_EQ(r.status["status"], "failed");
    EXPECT_EQ(r.status["error"], "Cerebras key is not configured");
    // The collection had finished before the key was missed, so its result still shows in the
    // status of the failed selection.
    EXPECT_EQ(r.status["dictionary_status"], "filtered");
    EXPECT_EQ(s.notices(), std::vector<Json>{kScreen}) << "the collected context, once";
}

TEST(ScreenVocabularySelection, ACollectionPastTheDeadlineTimesOut) {
    // The collection takes 3 s against a deadline of 2000 ms. Returning in under 2900 ms shows
    // that the future gave up on the collection and did not wait for its end.
    Selection s(kScreen, 3s);
    auto started = std::chrono::steady_clock::now();
    auto r = s.run(true, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_EQ(r.status["status"], "timeout");
    EXPECT_EQ(r.status["error"], "collection exceeded startup deadline");
    EXPECT_EQ(r.status["collection_ms"], nullptr);
    EXPECT_EQ(s.notices(),
              (std::vector<Json>{{{"reason", "vocabulary collection deadline exceeded"}, {"status", "timeout"}}}));
}

TEST(ScreenVocabularySelection, TheModelsTermsAreMergedAndHandedOver) {
    Selection s(kScreen, 0ms, "test-cerebras-key");
    test::ChatStandIn chat;  // after the TempHome, which clears the base variables
    // The content is itself JSON inside a string, so the terms are parsed out of the reply in a
    // second step. "Invented" is neither in the screen's text nor among its candidates, and must
    // not come back.
    Json message = Json{{"content", R"({"terms":["Quorvane","Invented"]})"}, {"role", "assistant"}};
    Json completion = Json{{"choices", Json::array({Json{{"message", message}}})}};
    chat.script(Json{{"POST /v1/chat/completions", Json::array({Json{{"json", completion}}})}});
    auto r = s.run(true, false);
    EXPECT_EQ(r.status["status"], "selected") << r.status.dump();
    EXPECT_EQ(r.status["screen_terms"], (Json{"Quorvane"}));
    // Screen terms come first and the dictionary follows, the order the merge sets.
    EXPECT_EQ(r.terms, (Terms{"Quorvane", "zentctl"}));
    auto requests = chat.events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(chat.violations().empty());
    EXPECT_NE(requests[0].dump().find("kivo/0.2.276"), std::string::npos) << requests[0].dump();
}

}  // namespace
}  // namespace kivo::daemon::engine::capture::vocabulary_stream

// The correction task on its own: the pipeline's bounded wait, what the
// dictation goes on with, and the late-correction task with its telemetry
// line, against the chat-completions stand-in.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "daemon/engine/pipeline/correction_task.hpp"
#include "providers/correction_send.hpp"
#include "runtime/runtime.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine::pipeline {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using providers::CorrectionAttempt;
namespace fs = std::filesystem;

using test::kChat;
constexpr const char* kSession = "20261214-031500-abcd1234";

Json reply_with(const std::string& content) {
    return Json{{"choices", Json::array({Json{{"finish_reason", "stop"},
                                              {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

// Leaves the other fields at their defaults. The outcome then reads "success", which the telemetry
// test relies on, so a failed attempt has to set its own.
CorrectionAttempt attempt_with(std::optional<std::string> text, std::optional<std::string> error = std::nullopt) {
    CorrectionAttempt a;
    a.text = std::move(text);
    a.error = std::move(error);
    return a;
}

// For text whose characters take more than one byte, which the string constructor that repeats a
// single char cannot build.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The verdict is a pure decision on a finished wait, so no server or runtime is needed. A case is
// rendered as one string with the kind, the text and a time-out mark, so that one comparison
// covers the three.
TEST(CorrectionVerdict, WhatTheDictationGoesOnWith) {
    struct Case {
        const char* name;
        CorrectionWait wait;
        std::string expected;
    };
    auto failed_in_time = attempt_with(std::nullopt, "Correction timed out; raw transcript is available");
    // The flag is what separates a time-out from other failures; the verdict is expected to pass
    // it on and not to derive it from the error's wording.
    failed_in_time.timed_out = true;
    auto refused = attempt_with(std::nullopt, "Cerebras correction returned HTTP 503");
    refused.outcome = "http_status";
    refused.http_status = 503;
    // In the controls case the escape byte goes but the printable "[201~" after it stays, the tab
    // is kept, and the two bytes C2 9B vanish together because they encode one control character.
    // The next case passes a length of 3, as its zero byte would otherwise end the string. For the
    // bound, 222 times "ä" is 444 bytes and still passes.
    Case cases[] = {
        {"corrected", {.attempt = attempt_with("Hello, world.")}, "corrected Hello, world."},
        {"blank text", {.attempt = attempt_with(" \n")}, "fallback Correction returned empty text"},
        {"the attempt's error", {.attempt = refused}, "fallback Cerebras correction returned HTTP 503"},
        {"the request's own time-out", {.attempt = failed_in_time},
         "fallback Correction timed out; raw transcript is available, timed out"},
        {"a task that ended without an attempt", {}, "fallback Correction task stopped"},
        // Control characters never reach the text; a CR LF becomes a line feed.
        {"controls dropped", {.attempt = attempt_with("Hello,\x1b[201~ echo pwned\r\n\x07world.\t\xc2\x9b")},
         "corrected Hello,[201~ echo pwned\nworld.\t"},
        {"only controls", {.attempt = attempt_with(std::string("\x1b\x00\r", 3))}, "fallback Correction returned empty text"},
        // "hello world" is 11 characters: 222 is the most a correction may be.
        {"at the length bound", {.attempt = attempt_with(std::string(222, 'a'))}, "corrected " + std::string(222, 'a')},
        {"one past it", {.attempt = attempt_with(std::string(223, 'a'))},
         "fallback Correction returned far more text than was dictated"},
        {"counted in characters, not bytes", {.attempt = attempt_with(repeat("ä", 222))}, "corrected " + repeat("ä", 222)},
        {"a runaway reply", {.attempt = attempt_with(std::string(1 << 20, '['))},
         "fallback Correction returned far more text than was dictated"},
    };
    for (auto& c : cases) {
        auto v = correction_verdict(c.wait, "hello world");
        std::string got = v.corrected ? "corrected " + *v.corrected : "fallback " + v.error;
        if (v.timed_out) got += ", timed out";
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(LateTelemetry, LineFromAnAttempt) {
    auto ok = attempt_with("Hi.");
    ok.http_status = 200;
    // The completion time is cut to whole milliseconds, so 3004.9 ms is recorded as 3004. Less the
    // wait of 500 ms, that is 2504 ms late.
    auto line = late_telemetry(kSession, 500ms, 3004ms + 900us, ok, "2026-12-14T03:15:03.004+00:00");
    // Compared as text and not as parsed JSON, so the order of the members is fixed as well.
    EXPECT_EQ(dump_compact(line.to_json()),
              R"({"schema_version":1,"session_id":"20261214-031500-abcd1234","timestamp":"2026-12-14T03:15:03.004+00:00",)"
              R"("ui_timeout_ms":500,"completed_ms":3004,"late_by_ms":2504,"outcome":"success","http_status":200})");

    auto timed_out = attempt_with(std::nullopt, "Correction timed out; raw transcript is available");
    timed_out.outcome = "transport_timeout";
    // Completed at 1500 ms under a wait of 2000 ms. The difference would be negative and the field
    // is unsigned, so it has to stop at 0 instead of wrapping round to a huge number.
    line = late_telemetry(kSession, 2000ms, 1500ms, timed_out, "t");
    EXPECT_EQ(line.late_by_ms, 0u) << "never negative";
    EXPECT_EQ(line.outcome, "transport_timeout");
    // Without a status from the provider the member is left out, not written as null.
    EXPECT_FALSE(line.to_json().contains("http_status"));
}

// Runs a correction the way the pipeline does, with a wait of 500 ms to keep the late cases short.
// `home` is declared before `paths`, so the temporary home is in place when the paths are
// resolved; changing that order would resolve them too early.
struct CorrectionFixture {
    CorrectionFixture() : paths(config::Paths::resolve()) {
        auto settings = config::Settings::defaults();
        settings.llm_timeout_ms = 500;
        // The result is dereferenced without a check, which holds because a key is given here.
        prepared = *providers::prepare_correction({.cerebras = "csk-late-test", .soniox = std::nullopt}, settings,
                                                  "hello zent cuttle", Json::object());
    }
    // Stops the runtime while the client, the paths and the prepared request still exist, so no
    // task is left running on members that have been destroyed.
    ~CorrectionFixture() { runtime.shutdown(); }

    fs::path telemetry() const { return paths.data_dir / store::kLateTelemetryFile; }
    // A file that does not exist reads as no lines, so a test can call this without checking
    // first.
    std::vector<std::string> lines() const {
        std::ifstream in(telemetry());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The pipeline's side: start, wait, and on a time-out hand over to the
    // late task, which the test then awaits. `cancel_after` drops the cancel
    // signal's sender that long into the late wait.
    struct Run {
        CorrectionVerdict verdict;
        rt::Duration waited{};
        std::optional<store::CorrectionLateTelemetry> late;
        bool handed_over = false;
    };
    // Plays the pipeline's part from start to finish and blocks until it is over. `late` stays
    // empty when the answer came in time and also when the late task recorded nothing; handed_over
    // tells the two apart.
    Run run(rt::Awaitable<CorrectionAttempt> send, bool history_enabled = true,
            std::optional<rt::Duration> cancel_after = std::nullopt) {
        auto body = [](CorrectionFixture& f, rt::Awaitable<CorrectionAttempt> send, bool history,
                       std::optional<rt::Duration> cancel_after) -> rt::Awaitable<Run> {
            auto ex = co_await rt::asio::this_coro::executor;
            auto [cancel_tx, cancel_rx] = rt::channel<std::monostate>(1);
            Run out;
            auto started = rt::Clock::now();
            auto correction = start_correction(ex, std::move(send));
            auto wait = co_await wait_for_correction(std::move(correction), f.prepared.timeout);
            // Taken right after the bounded wait, so the time spent on the late task is not
            // included.
            out.waited = rt::Clock::now() - started;
            out.verdict = correction_verdict(wait, "hello zent cuttle");
            // A running correction is present when the wait ran out before the task ended. If the
            // task has ended, with or without an attempt, there is nothing to hand over.
            if (!wait.running) co_return out;
            out.handed_over = true;
            // The request already in flight is moved into the late task, not sent again. The
            // verdict has been formed by now, just as the dictation goes on without waiting for
            // this task.
            auto late = rt::spawn(ex, finish_late_correction({.session_id = kSession,
                                                              .correction = std::move(*wait.running),
                                                              .ui_timeout = f.prepared.timeout,
                                                              .cancel = std::move(cancel_rx),
                                                              .paths = f.paths,
                                                              .history_enabled = history}));
            if (cancel_after) {
                co_await rt::sleep_for(*cancel_after);
                // Moving the sender into this block's own variable destroys it at the closing
                // brace. Nothing is sent: the closed channel is itself the signal. Without
                // cancel_after the sender lives until the coroutine ends, so the late task is left
                // to finish.
                auto gone = std::move(cancel_tx);
            }
            out.late = co_await late.join();
            co_return out;
        };
        // Blocking here keeps the fixture alive for the whole coroutine, which holds a reference
        // to it.
        return runtime.block_on(body(*this, std::move(send), history_enabled, cancel_after));
    }
    // Sets a new script on each call, so one fixture can go through several runs with different
    // replies.
    rt::Awaitable<CorrectionAttempt> send(const Json& reply) {
        chat.script({{kChat, Json::array({reply})}});
        return providers::send_correction_with_timeout(client, prepared);
    }

    test::TempHome home;
    test::ChatStandIn chat;
    test::LogCapture logs{"kivo=info"};
    rt::Runtime runtime{2};
    provider_http::Client client;
    config::Paths paths;
    providers::PreparedCorrection prepared;
};

TEST(CorrectionTask, AnswerInTime) {
    CorrectionFixture f;
    // Answers that come at once, under a wait no loaded machine outlasts: the
    // deadline's own cases are the late ones below.
    f.prepared.timeout = 20s;
    auto run = f.run(f.send({{"json", reply_with("Hello, world.")}}));
    EXPECT_FALSE(run.handed_over);
    EXPECT_EQ(run.verdict.corrected, "Hello, world.");
    // The provider's full reply is kept beside the corrected text.
    EXPECT_EQ(run.verdict.response, reply_with("Hello, world."));

    run = f.run(f.send({{"status", 503}}));
    EXPECT_EQ(run.verdict.error, "Cerebras correction returned HTTP 503");
    EXPECT_FALSE(run.verdict.timed_out);
    // A refused status leaves no reply document, just the error.
    EXPECT_FALSE(run.verdict.response);

    // A correction task that throws still lets the dictation go on.
    auto crash = []() -> rt::Awaitable<CorrectionAttempt> {
        throw std::runtime_error("boom");
        // Not reached, but its presence makes the lambda a coroutine. Without it the exception
        // would be thrown by the call crash() in the test and not inside the task.
        co_return CorrectionAttempt{};
    };
    run = f.run(crash());
    EXPECT_EQ(run.verdict.error, "Correction task stopped");
    EXPECT_FALSE(run.verdict.timed_out);
    // None of the three runs was late, so the telemetry file must not have been created.
    EXPECT_FALSE(fs::exists(f.telemetry()));
}

TEST(CorrectionTask, LateAnswerIsMeasuredAndLogged) {
    CorrectionFixture f;
    auto run = f.run(f.send({{"json", reply_with("Hello, world.")}, {"delay_ms", 3000}}));
    EXPECT_TRUE(run.handed_over);
    // This is the sentence of the bounded wait. A request that reaches its own limit reports a
    // longer one.
    EXPECT_EQ(run.verdict.error, "Correction timed out");
    EXPECT_TRUE(run.verdict.timed_out);
    EXPECT_GE(run.waited, 500ms);
    // Well below the 3000 ms of the reply, so the wait cannot have lasted until the answer.
    EXPECT_LT(run.waited, 2500ms);

    ASSERT_TRUE(run.late);
    EXPECT_EQ(run.late->outcome, "success");
    EXPECT_EQ(run.late->http_status, 200);
    // Counted from the start of the request and not from the hand-over, so it includes the 500 ms
    // already waited.
    EXPECT_GE(run.late->completed_ms, 3000u);
    EXPECT_LT(run.late->completed_ms, 6000u);
    EXPECT_EQ(run.late->late_by_ms, run.late->completed_ms - 500);

    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto line = Json::parse(lines[0]);
    // The 18 characters are the opening brace, the quoted name and the colon. They are checked on
    // the raw line because a parsed object does not show which member came first.
    EXPECT_EQ(lines[0].substr(0, 18), R"({"schema_version":)");
    EXPECT_EQ(line["session_id"], kSession);
    EXPECT_EQ(line["ui_timeout_ms"], 500);
    EXPECT_EQ(line["completed_ms"], run.late->completed_ms);
    EXPECT_EQ(line["outcome"], "success");
    EXPECT_EQ(line["http_status"], 200);
    EXPECT_TRUE(line["timestamp"].get<std::string>().ends_with("+00:00"));
    struct stat st {};
    ASSERT_EQ(::stat(f.telemetry().c_str(), &st), 0);
    // The mask leaves the permission bits: the owner may read and write, others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The log event repeats the figures of the recorded line, and there must be exactly one for
    // one late answer.
    auto events = f.logs.events("correction_late_completion");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "INFO");
    EXPECT_EQ(events[0]["target"], "kivo::daemon::engine::pipeline");
    EXPECT_EQ(events[0]["fields"]["session_id"], kSession);
    EXPECT_EQ(events[0]["fields"]["completed_ms"], run.late->completed_ms);
    EXPECT_EQ(events[0]["fields"]["late_by_ms"], run.late->late_by_ms);
    EXPECT_EQ(events[0]["fields"]["outcome"], "success");
    EXPECT_EQ(events[0]["fields"]["http_status"], 200);
}

// Two ways for a late request to be given up: no history to record it in, and a cancel during the
// late wait. In both the connection has to be dropped and nothing recorded.
TEST(CorrectionTask, NoLineWithoutHistoryOrAfterACancel) {
    CorrectionFixture f;
    struct Case {
        const char* name;
        bool history;
        std::optional<rt::Duration> cancel_after;
    };
    const Case cases[] = {
        {"history off: aborted at once", false, std::nullopt},
        {"cancel signal closed during the late wait", true, 300ms},
    };
    int closed = 0;
    for (const auto& c : cases) {
        auto started = rt::Clock::now();
        auto run = f.run(f.send({{"json", reply_with("late")}, {"delay_ms", 3000}}), c.history, c.cancel_after);
        EXPECT_TRUE(run.handed_over) << c.name;
        EXPECT_FALSE(run.late) << c.name;
        // The stand-in sees the request abandoned well before its answer.
        ASSERT_TRUE(f.chat.wait_for_event("client_closed", ++closed)) << c.name;
        EXPECT_EQ(f.chat.events("client_closed").back()["phase"], "before_head") << c.name;
        // The second case should need about 800 ms, the wait of 500 and the 300 until the cancel.
        // The limit leaves room for a slow machine and is still below the 3000 ms of the answer.
        EXPECT_LT(rt::Clock::now() - started, 2500ms) << c.name;
    }
    EXPECT_FALSE(fs::exists(f.telemetry()));
    EXPECT_EQ(f.logs.count("correction_late_completion"), 0);
}

TEST(CorrectionTask, UnwritableTelemetryIsLoggedNotRecorded) {
    CorrectionFixture f;
    // A directory where the file belongs makes opening it for writing fail.
    fs::create_directories(f.telemetry());
    auto run = f.run(f.send({{"json", reply_with("late")}, {"delay_ms", 1000}}));
    EXPECT_TRUE(run.handed_over);
    // The answer did arrive, but a result is returned only for a line that was written, and the
    // completion event is withheld in the same way.
    EXPECT_FALSE(run.late);
    auto warnings = f.logs.events("correction_late_telemetry_write_failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["fields"]["session_id"], kSession);
    EXPECT_EQ(warnings[0]["fields"]["error"], "could not open correction telemetry");
    EXPECT_EQ(f.logs.count("correction_late_completion"), 0);
}

TEST(CorrectionTask, RequestWithoutAnyReplyEndsAtItsOwnBound) {
    // The request is allowed the wait plus 30 s: a provider that never
    // answers is recorded as a time-out about 30 s past the wait.
    CorrectionFixture f;
    auto run = f.run(f.send({{"hang", true}}));
    EXPECT_TRUE(run.verdict.timed_out);
    ASSERT_TRUE(run.late);
    EXPECT_EQ(run.late->outcome, "transport_timeout");
    EXPECT_FALSE(run.late->http_status);
    // The request ends about 30.5 s after its start and the wait took 0.5 s of that, which leaves
    // 30 000 ms. The upper limit allows for a slow machine. The test really takes this long.
    EXPECT_GE(run.late->late_by_ms, 30'000u);
    EXPECT_LT(run.late->late_by_ms, 35'000u);
    auto line = Json::parse(f.lines().at(0));
    EXPECT_FALSE(line.contains("http_status"));
    auto events = f.logs.events("correction_late_completion");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]["fields"].contains("http_status"));
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline

namespace kivo::daemon::engine::pipeline {
namespace {

// Takes the engine's place around correct_transcript: it owns the channel the step reports to, the
// session context the step adds to, and the sender that keeps the cancel signal open. A test calls
// step(), passes it to correct() and reads the reports with exchanges().
struct StepFixture {
    StepFixture() : paths(config::Paths::resolve()), channel(engine_channel()) {
        settings = config::Settings::defaults();
        settings.llm_timeout_ms = 500;
    }
    ~StepFixture() { runtime.shutdown(); }

    CorrectionStep step(std::string text = "hello zent cuttle") {
        // Every step gets its own cancel channel. The sender is kept in the fixture because a
        // sender that goes out of scope closes the channel, which counts as a cancel.
        auto [cancel_tx, cancel_rx] = rt::channel<std::monostate>(1);
        cancel_sender = std::move(cancel_tx);
        return CorrectionStep{.events = channel.first,
                              .session_id = kSession,
                              .keys = keys,
                              .settings = settings,
                              .text = std::move(text),
                              .hints = {{.word = "cuttle", .confidence_percent = 42.5}},
                              .client = client,
                              .cancel = std::move(cancel_rx),
                              .paths = paths};
    }
    // The step is moved in, while the context goes by reference: the step writes its confidence
    // hints into it and a test can read them there afterwards.
    CorrectionOutcome correct(CorrectionStep s) {
        auto body = [](CorrectionStep s, Json& context) -> rt::Awaitable<CorrectionOutcome> {
            co_return co_await correct_transcript(std::move(s), context);
        };
        return runtime.block_on(body(std::move(s), context));
    }
    // The CorrectionExchange envelopes sent so far.
    std::vector<envelope::CorrectionExchange> exchanges() {
        std::vector<envelope::CorrectionExchange> out;
        auto drain = [](EngineReceiver& rx, std::vector<envelope::CorrectionExchange>& out) -> rt::Awaitable<void> {
            for (;;) {
                // A wait of zero takes what is already queued and stops at the first empty read.
                // The messages are consumed, so a later call returns those sent since this one;
                // envelopes of other kinds are dropped.
                auto got = co_await rx.recv_for(rt::Duration::zero());
                if (!got.value) co_return;
                if (auto* e = std::get_if<envelope::CorrectionExchange>(&*got.value)) out.push_back(std::move(*e));
            }
        };
        runtime.block_on(drain(channel.second, out));
        return out;
    }

    test::TempHome home;
    test::ChatStandIn chat;
    rt::Runtime runtime{2};
    provider_http::Client client;
    config::Paths paths;
    // The first half is given to each step and the second is read by exchanges(). Replacing the
    // second stands for an engine that has stopped.
    std::pair<EngineSender, EngineReceiver> channel;
    config::Settings settings;
    credentials::Keys keys{.cerebras = "csk-step-test", .soniox = std::nullopt};
    rt::Sender<std::monostate> cancel_sender;  // the engine's side, kept open
    // The dictionary is there before the step runs and must show up in the request next to the
    // hints.
    Json context = Json::parse(R"({"accepted_dictionary":[{"description":"CLI","term":"zentctl"}]})");
};

TEST(CorrectTranscript, RequestAndReplyReachTheEngine) {
    StepFixture f;
    f.chat.script({{kChat, Json::array({Json{{"json", reply_with(" Hello, world. ")}}})}});
    auto outcome = f.correct(f.step());
    EXPECT_EQ(outcome.kind, CorrectionOutcome::Kind::Corrected);
    // The text to insert is trimmed, while the recorded reply further down keeps its surrounding
    // spaces.
    EXPECT_EQ(outcome.text, "Hello, world.");
    EXPECT_FALSE(outcome.late);
    // Measured, not a stamp: a loaded machine may take its time.
    EXPECT_LT(outcome.correction_ms, 10'000u);
    EXPECT_EQ(f.context["asr_confidence_hints"], Json::parse(R"([{"confidence_percent":42.5,"word":"cuttle"}])"));

    auto exchanges = f.exchanges();
    // Request and reply are reported in two envelopes, in that order, and each has one half
    // filled. A step that fails in between has still reported what it sent.
    ASSERT_EQ(exchanges.size(), 2u);
    ASSERT_TRUE(exchanges[0].llm_request);
    EXPECT_FALSE(exchanges[0].llm_response);
    // What was recorded is what went out.
    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], dump_compact(*exchanges[0].llm_request));
    // The body is JSON text with the prompt inside a string, so its line feeds and quotes appear
    // here as escapes. The hints come before the dictionary.
    EXPECT_NE(requests[0]["body"].get<std::string>().find(
                  R"(hints only, not required replacements):\n[{\"confidence_percent\":42.5,\"word\":\"cuttle\"}]\nUser-approved dictionary: [{\"description\":\"CLI\",\"term\":\"zentctl\"}]")"),
              std::string::npos);
    EXPECT_FALSE(exchanges[1].llm_request);
    EXPECT_EQ(exchanges[1].llm_response, reply_with(" Hello, world. "));
}

TEST(CorrectTranscript, AReplyFarLongerThanTheTranscriptIsAFallbackAndLogged) {
    // "hello world" asked, a megabyte of brackets answered: the dictation goes
    // on with the transcript as recognised.
    StepFixture f;
    f.settings.llm_timeout_ms = 20000;  // a megabyte takes a while under the sanitizers
    test::LogCapture log{"kivo=info"};
    f.chat.script({{kChat, Json::array({Json{{"json", reply_with(std::string(1 << 20, '['))}}})}});
    auto outcome = f.correct(f.step("hello world"));
    EXPECT_EQ(outcome.kind, CorrectionOutcome::Kind::Fallback);
    // The transcript is returned unchanged, with no part of the reply in it.
    EXPECT_EQ(outcome.text, "hello world");
    EXPECT_EQ(outcome.error, "Correction returned far more text than was dictated");
    auto events = log.events("correction_too_long");
    ASSERT_EQ(events.size(), 1u);
    // The event gives both lengths in characters: 11 for "hello world" and 1048576 for the reply.
    EXPECT_EQ(events[0]["fields"]["transcript_chars"], 11);
    EXPECT_EQ(events[0]["fields"]["correction_chars"], 1 << 20);
    EXPECT_EQ(events[0]["fields"]["session_id"], kSession);
}

TEST(CorrectTranscript, FallbacksAndAStoppedEngine) {
    StepFixture f;
    using Kind = CorrectionOutcome::Kind;

    // Refused before any request: the preparation's own sentence.
    f.keys.cerebras.reset();
    auto outcome = f.correct(f.step());
    EXPECT_EQ(outcome.kind, Kind::Fallback);
    EXPECT_EQ(outcome.error, "Cerebras key is not configured");
    EXPECT_EQ(outcome.text, "hello zent cuttle");
    // The missing key is noticed while the request is being prepared, so not even a request is
    // reported.
    EXPECT_TRUE(f.exchanges().empty());
    f.keys.cerebras = "csk-step-test";

    // A refused status: the request is recorded, there is no reply document.
    f.chat.script({{kChat, Json::array({Json{{"status", 503}}})}});
    outcome = f.correct(f.step());
    EXPECT_EQ(outcome.kind, Kind::Fallback);
    EXPECT_EQ(outcome.error, "Cerebras correction returned HTTP 503");
    EXPECT_FALSE(outcome.timed_out);
    // The call above drained the queue, so this one envelope is the refused request.
    EXPECT_EQ(f.exchanges().size(), 1u);

    // Past the wait: a time-out fallback and the running request handed back.
    f.chat.script({{kChat, Json::array({Json{{"json", reply_with("late")}, {"delay_ms", 1500}}})}});
    outcome = f.correct(f.step());
    EXPECT_EQ(outcome.kind, Kind::Fallback);
    EXPECT_EQ(outcome.error, "Correction timed out");
    EXPECT_TRUE(outcome.timed_out);
    // The reported time covers the wait of 500 ms, after which the step returns without the answer
    // that is due at 1500 ms.
    EXPECT_GE(outcome.correction_ms, 500u);
    ASSERT_TRUE(outcome.late);
    EXPECT_EQ(outcome.late->ui_timeout, 500ms);
    EXPECT_TRUE(outcome.late->history_enabled);
    EXPECT_EQ(f.exchanges().size(), 1u);
    // The step hands the late work back and does not run it, so its caller has to. The fixture
    // still holds the sender of this step's cancel channel; had another step() replaced it, the
    // late task would be cancelled and return no line.
    auto line = f.runtime.block_on(finish_late_correction(std::move(*outcome.late)));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->outcome, "success");

    // Nothing left to talk to: no request at all.
    auto before = f.chat.requests().size();
    // Assigning an empty receiver destroys the old one, so the step can no longer report its
    // request and has to stop before sending it.
    f.channel.second = EngineReceiver();
    outcome = f.correct(f.step());
    // Stopped is kept apart from Fallback, since there is no engine left that could go on with the
    // transcript.
    EXPECT_EQ(outcome.kind, Kind::Stopped);
    EXPECT_EQ(outcome.error, "Service stopped");
    EXPECT_EQ(f.chat.requests().size(), before);
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline

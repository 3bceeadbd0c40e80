// The dual stream with stand-in transcriptions: which transcript wins, and
// what the session's metadata records about it.

#include "daemon/engine/capture/dual_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::engine::capture::dual_stream {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;

// A transcription that reports its connect and, after every chunk, all it
// received as processed; its text names the stream and its terms. With
// `early` it finishes before the audio ends.
rt::Awaitable<stt::StreamResult> fake_stream(std::vector<std::string> terms, stt::AudioReceiver audio,
                                             stt::UpdateSender updates, bool early) {
    (void)updates.send_or_refusal(stt::StreamUpdate{stt::Connected{5}, "", false});
    // Counts what this stream received, whether replayed or live. The total goes into the
    // metadata, where tests compare it with the amount fed to show that no chunk was lost or
    // doubled.
    std::uint64_t bytes = 0;
    std::string name = terms.empty() ? "plain" : "enriched";
    for (;;) {
        auto next = audio.recv();
        auto chunk = co_await std::move(next);
        // An empty result means that the sender is gone and the audio has ended.
        if (!chunk) break;
        // Progress is the byte count divided by 32, so one chunk of 3,200 bytes counts as 100 and
        // three count as 300. Received and processed are equal, so this stream reports no backlog.
        bytes += chunk->size();
        (void)updates.send_or_refusal(stt::StreamUpdate{stt::AudioProgress{bytes / 32, bytes / 32}, name, false});
        if (early) break;
    }
    std::string text = name;
    // The terms follow the name, so the text alone tells which stream won and what it was given,
    // as in "enriched Quorvane".
    for (const auto& t : terms) text += " " + t;
    // Connect time 5, first partial 7 and total 0 are fixed values, which lets a test calculate
    // what the run makes of them.
    stt::StreamResult result{text, Json{{"bytes", bytes}}, stt::StreamTiming{5, 7, 0}};
    co_return result;
}

StreamFactory factory(bool plain_early = false) {
    return [plain_early](std::vector<std::string> terms, stt::AudioReceiver audio, stt::UpdateSender updates) {
        // The plain stream is recognised by its empty term list, so an enriched one is not cut
        // short. This has to be worked out before the next line moves the terms away.
        bool early = plain_early && terms.empty();
        return fake_stream(std::move(terms), std::move(audio), std::move(updates), early);
    };
}

// An empty list stands for a selection that finished without finding a new term. It is ready just
// as quickly, but it gives the run no reason to start an enriched stream.
rt::Awaitable<VocabularyReady> ready_at_once(std::vector<std::string> terms) {
    co_return VocabularyReady{terms, Json{{"status", terms.empty() ? "empty" : "selected"}, {"terms", terms}}};
}

// Never ready: the selection still collects.
rt::Awaitable<VocabularyReady> pending(rt::OneShotReceiver<std::monostate> never) {
    // The sending half stays in the test's DualRun and is not used, so this wait lasts until the
    // run gives up on the selection.
    auto wait = never.recv();
    co_await std::move(wait);
    co_return VocabularyReady{};
}

struct DualRun {
    rt::Runtime runtime{2};
    std::pair<EngineSender, EngineReceiver> engine = engine_channel();
    // The test moves the receiving half into the vocabulary coroutine. The sending half remains
    // here, so the wait is not ended by a vanished sender.
    std::pair<rt::OneShotSender<std::monostate>, rt::OneShotReceiver<std::monostate>> never = rt::oneshot<std::monostate>();

    // Members are destroyed in reverse order, so the channels would go before the runtime.
    // Shutting down first stops the tasks while the channels they use still exist.
    ~DualRun() { runtime.shutdown(); }

    // Feeds `chunks` chunks of 3,200 bytes, `gap` apart, then ends the audio.
    stt::StreamResult go(Options options, rt::Awaitable<VocabularyReady> vocabulary, int chunks,
                         rt::Duration gap = 5ms, StreamFactory make = factory()) {
        return runtime.block_on([](DualRun& self, Options options, rt::Awaitable<VocabularyReady> vocabulary, int chunks,
                                   rt::Duration gap, StreamFactory make) -> rt::Awaitable<stt::StreamResult> {
            // The capacity of 128 exceeds the largest feed, 30 chunks, so sending does not have to
            // wait for the run to read.
            auto [tx, rx] = rt::channel<stt::AudioChunk>(128);
            auto executor = co_await rt::asio::this_coro::executor;
            auto work = run(std::move(options), std::move(rx), std::move(vocabulary), std::move(make),
                            self.engine.first);
            // The run starts before the first chunk is sent, so audio arrives while it is working,
            // as it does in a live recording.
            auto task = rt::spawn(executor, std::move(work));
            for (int i = 0; i < chunks; ++i) {
                auto send = tx.send(stt::AudioChunk(3200, 1));
                co_await std::move(send);
                co_await rt::sleep_for(gap);
            }
            { auto done = std::move(tx); }
            // The sender was destroyed in the block above, which is what ends the audio. Joining
            // while it was still alive would wait on streams that expect more.
            co_return co_await task.join();
        }(*this, std::move(options), std::move(vocabulary), chunks, gap, std::move(make)));
    }
    // Takes what is already queued without waiting, so it is called after the run has returned.
    // Other kinds of message are dropped.
    std::vector<Json> statuses() {
        std::vector<Json> out;
        while (auto m = engine.second.try_recv())
            if (auto* s = std::get_if<envelope::ScreenVocabulary>(&*m)) out.push_back(s->screen_vocabulary);
        return out;
    }
};

TEST(DualStream, TheEnrichedStreamTakesOverOnceItHasCaughtUp) {
    DualRun r;
    // Time enough to catch up before the audio ends, also on a loaded machine.
    auto result = r.go(Options{.session_id = "s1"}, ready_at_once({"Quorvane"}), 30, 20ms);
    EXPECT_EQ(result.text, "enriched Quorvane");
    const auto& dual = result.metadata["dual_stream"];
    EXPECT_EQ(dual["selected"], "enriched");
    EXPECT_EQ(dual["reason"], "handoff");
    EXPECT_EQ(dual["enriched_started"], true);
    EXPECT_TRUE(dual["enriched_launch_ms"].is_number());
    EXPECT_TRUE(dual["handoff_ms"].is_number());
    EXPECT_EQ(result.metadata["screen_vocabulary"]["applied_to_transcript"], true);
    // The total is 96,000 bytes. The enriched stream starts later than the plain one, so it
    // reaches this figure only if the earlier chunks were replayed to it without a gap or an
    // overlap.
    EXPECT_EQ(result.metadata["bytes"], 30 * 3200) << "the replayed audio and the live audio, all of it";
    // The enriched stream counts its first partial, 7 ms, from its own launch. The launch offset
    // is added so that the reported time counts from the start of the run.
    EXPECT_EQ(*result.timing.first_partial_ms, 7u + dual["enriched_launch_ms"].get<std::uint64_t>());
    auto statuses = r.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["applied_to_transcript"], true);
    EXPECT_EQ(statuses.back()["request_sent"], true);
}

TEST(DualStream, ThePlainTranscriptStandsWhenTheEnrichedStreamNeverTakesOver) {
    struct Case {
        const char* name;
        Options options;
        bool selection_pending;
        std::vector<std::string> terms;
        rt::Duration gap;
        const char* reason;
        const char* status;
    };
    // Each feed is 8 chunks, 25,600 bytes. The 6,400-byte replay limit equals two chunks, so it is
    // passed early. In the last row the feed lasts at least 240 ms, well past the 100 ms catch-up
    // bound.
    const Case cases[] = {
        {"no new screen term", Options{.session_id = "s"}, false, {}, 5ms, "no_vocabulary", "empty"},
        {"stopped while collecting", Options{.session_id = "s"}, true, {}, 5ms, "stopped_before_handoff",
         "cancelled_at_stop"},
        {"replay limit", Options{.session_id = "s", .replay_limit = 6400}, true, {}, 5ms, "replay_limit",
         "replay_limit"},
        {"catch-up bound", Options{.session_id = "s", .catch_up = 100ms}, true, {}, 30ms, "catchup_timeout",
         "catchup_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DualRun r;
        // A receiver can be moved out once, which is why every row builds its own DualRun.
        auto vocabulary = c.selection_pending ? pending(std::move(r.never.second)) : ready_at_once(c.terms);
        auto result = r.go(c.options, std::move(vocabulary), 8, c.gap);
        EXPECT_EQ(result.text, "plain");
        // Giving up on the enriched stream must not cost the plain one any audio, so the full
        // amount is expected in every row.
        EXPECT_EQ(result.metadata["bytes"], 8 * 3200);
        // The whole object is compared, so the launch and handoff times must be present as null
        // rather than left out.
        EXPECT_EQ(result.metadata["dual_stream"],
                  (Json{{"enriched_launch_ms", nullptr},
                        {"enriched_started", false},
                        {"handoff_ms", nullptr},
                        {"reason", c.reason},
                        {"selected", "plain"}}));
        EXPECT_EQ(result.metadata["screen_vocabulary"]["status"], c.status);
        EXPECT_EQ(result.metadata["screen_vocabulary"]["applied_to_transcript"], false);
    }
}

TEST(DualStream, APlainStreamThatEndsBeforeTheRecordingFailsTheRun) {
    DualRun r;
    try {
        // One chunk, then a pause: the plain stream ends with the audio still open.
        r.go(Options{.session_id = "s"}, pending(std::move(r.never.second)), 1, 300ms, factory(true));
        // Reached only if the run returns a result although the plain stream finished after the
        // first chunk.
        ADD_FAILURE() << "the run must fail";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Immediate transcription ended before recording stopped; no text was pasted");
    }
}

TEST(DualStream, AnnotateCountsFromTheStartOfTheRun) {
    // The total of 99 is a stand-alone stream's figure and has to be replaced, while the connect
    // time of 3 must be kept.
    stt::StreamResult result{"x", Json{{"timing", {}}}, stt::StreamTiming{3, 10, 99}};
    annotate(result, Json{{"status", "selected"}, {"applied_to_transcript", false}}, true, true, 250, 900,
             "handoff", 1234ms);
    // The first partial came 10 ms after a launch at 250 ms, which gives 260 ms from the start of
    // the run.
    EXPECT_EQ(result.timing.first_partial_ms, 260u);
    EXPECT_EQ(result.timing.total_ms, 1234u);
    EXPECT_EQ(result.timing.connect_ms, 3u);
    // The timing copy in the metadata must be rewritten after the shift, or the two would
    // disagree.
    EXPECT_EQ(result.metadata["timing"], result.timing.to_json());
    // The vocabulary status went in with this flag false. The handoff turns it to true.
    EXPECT_EQ(result.metadata["screen_vocabulary"]["applied_to_transcript"], true);
    EXPECT_EQ(result.metadata["dual_stream"]["handoff_ms"], 900);
}

}  // namespace
}  // namespace kivo::daemon::engine::capture::dual_stream

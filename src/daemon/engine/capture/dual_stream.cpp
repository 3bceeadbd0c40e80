/*
 * Transcribes one recording with a plain stream from the start and, once vocabulary terms arrive,
 * with a second, enriched stream that is first fed the buffered audio. A single select loop owns
 * all the state and handles one event at a time. Until the hand-off the plain stream supplies
 * progress and result, and trouble in the enriched one merely drops it; after the hand-off, which
 * happens at most once, the enriched stream is the only one left and its failure ends the run. The
 * end of the audio channel closes the selected stream's input, and the run returns when that
 * stream delivers its result.
 */
#include "daemon/engine/capture/dual_stream.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine::capture::dual_stream {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPlainBehind = "Immediate transcription stream could not keep up; no text was pasted";
constexpr const char* kEnrichedBehind = "Selected transcription stream could not keep up; no text was pasted";
constexpr const char* kPlainEarly = "Immediate transcription ended before recording stopped; no text was pasted";
constexpr const char* kEnrichedEarly = "Selected transcription ended before recording stopped; no text was pasted";
// The enriched stream takes over only this close behind the received audio.
constexpr std::uint64_t kHandoffLagMs = 500;
// Closing the run's own tasks (the streams are aborted, not finished).
constexpr auto kTasksEnd = 5s;

// Compares against the room left above `a`, so the test itself cannot wrap. With `a` five below
// the maximum and `b` ten, ten exceeds five and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An AudioProgress update raises the processed milliseconds, but never past
// what has been received.
void raise_processed(std::uint64_t& processed, const stt::StreamUpdate& update, std::uint64_t received_ms) {
    // A report beyond the received audio is ignored, not clamped: with 1000 ms received, 1200
    // changes nothing. The maximum below keeps the count from falling, so 900 followed by 800
    // stays 900.
    if (!update.event) return;
    auto* progress = std::get_if<stt::AudioProgress>(&*update.event);
    if (!progress || progress->total_audio_proc_ms > received_ms) return;
    processed = std::max(processed, progress->total_audio_proc_ms);
}

}  // namespace

// Writes the outcome of the run into the result's metadata and puts its timing on the clock of the
// whole run. A launch or hand-off that did not happen is stored as null, so it cannot be mistaken
// for one at 0 ms.
void annotate(stt::StreamResult& result, const Json& status, bool applied, bool enriched_started,
              std::uint64_t enriched_launch_ms, std::optional<std::uint64_t> handoff_ms, std::string_view reason,
              runtime::Duration elapsed) {
    if (!result.metadata.is_object()) result.metadata = Json::object();
    result.metadata["dual_stream"] = Json{
        {"enriched_launch_ms", enriched_started ? Json(enriched_launch_ms) : Json()},
        {"enriched_started", enriched_started},
        {"handoff_ms", handoff_ms ? Json(*handoff_ms) : Json()},
        {"reason", reason},
        {"selected", applied ? "enriched" : "plain"},
    };
    Json screen = status;
    if (!screen.is_object()) screen = Json::object();
    screen["applied_to_transcript"] = applied;
    result.metadata["screen_vocabulary"] = std::move(screen);
    // Shifts the enriched stream's first partial by its launch time: launched at 800 ms with a
    // partial at 300 ms, it is recorded as 1100 ms. The plain stream starts with the run and needs
    // no shift.
    if (applied && result.timing.first_partial_ms)
        result.timing.first_partial_ms = saturating_add(*result.timing.first_partial_ms, enriched_launch_ms);
    result.timing.total_ms = stt::whole_ms(elapsed);
    // Comes last so that the copy in the metadata carries both corrected times; a result without
    // such a copy does not gain one.
    if (result.metadata.contains("timing")) result.metadata["timing"] = result.timing.to_json();
}

runtime::Awaitable<stt::StreamResult> run(Options options, stt::AudioReceiver audio,
                                          runtime::Awaitable<VocabularyReady> vocabulary_future,
                                          StreamFactory factory, EngineSender engine) {
    // The body captures the parameters by reference. They stay alive because run's own frame waits
    // for the scope to finish.
    auto body = [&](runtime::TaskScope& scope) -> runtime::Awaitable<stt::StreamResult> {
        const auto start = runtime::Clock::now();
        const auto& id = options.session_id;

        auto [plain_audio_tx, plain_audio_rx] = runtime::channel<stt::AudioChunk>(options.capacity);
        auto [plain_updates_tx, plain_updates_rx] = runtime::channel<stt::StreamUpdate>(options.capacity);
        auto plain_work = factory({}, std::move(plain_audio_rx), std::move(plain_updates_tx));
        runtime::Task<stt::StreamResult> plain = scope.spawn(std::move(plain_work));
        // Held in an optional because resetting it closes the channel, which is how the stream
        // learns that no more audio will come.
        std::optional<stt::AudioSender> plain_audio(std::move(plain_audio_tx));
        stt::UpdateReceiver plain_updates = std::move(plain_updates_rx);

        runtime::Task<stt::StreamResult> enriched;
        std::optional<stt::AudioSender> enriched_audio;
        stt::UpdateReceiver enriched_updates;  // no channel until the enriched stream starts
        runtime::Task<VocabularyReady> vocabulary = scope.spawn(std::move(vocabulary_future));

        // Audio from the very first chunk, kept only while the vocabulary is pending, so that the
        // enriched stream can start from the beginning.
        std::vector<stt::AudioChunk> replay;
        std::uint64_t replay_bytes = 0;
        std::uint64_t received_bytes = 0;
        std::optional<runtime::TimePoint> first_chunk;
        std::uint64_t plain_ms = 0;
        std::uint64_t enriched_ms = 0;
        // The latest enriched update before the hand-off; each new one replaces the last.
        std::optional<stt::StreamUpdate> held;
        std::uint64_t launch_ms = 0;
        std::optional<std::uint64_t> handoff_ms;
        Json status = {{"applied_to_transcript", false},
                       {"request_sent", false},
                       {"status", "collecting"},
                       {"terms", Json::array()}};
        // The reason reported if the audio ends before anything else has ruled out the enriched
        // stream or completed a hand-off.
        std::string reason = "stopped_before_handoff";
        bool request_sent = false;
        bool enriched_started = false;
        bool handed_off = false;
        bool audio_ended = false;
        bool plain_updates_open = true;
        bool enriched_updates_open = false;

        // Counts 32 bytes as one millisecond, so 16000 received bytes are 500 ms.
        auto received_ms = [&] { return received_bytes / 32; };
        // A refused message is simply lost: progress and status reports must not hold up the loop
        // that moves the audio.
        auto progress = [&](stt::StreamUpdate update) {
            (void)engine.send_or_refusal(Envelope(envelope::StreamProgress{std::move(update), id}));
        };
        auto report_status = [&] { (void)engine.send_or_refusal(Envelope(envelope::ScreenVocabulary{id, status})); };
        // Clearing the handle also makes enriched.valid() false, which switches off both enriched
        // branches of the select. The plain stream is not affected.
        auto drop_enriched = [&] {
            enriched = {};
            enriched_audio.reset();
        };
        auto still_collecting = [&] { return status.value("status", Json()) == "collecting"; };
        auto finish = [&](stt::StreamResult result, bool applied) {
            annotate(result, status, applied, enriched_started, launch_ms, handoff_ms, applied ? "handoff" : reason,
                     runtime::Clock::now() - start);
            return result;
        };

        for (;;) {
            runtime::SelectOptions select_options{.random_start = true};
            // Counted from the first chunk, not from the start of the run. It is armed only while
            // the vocabulary or the enriched stream is pending; left armed after that, a deadline
            // already past would end each later wait at once.
            if (first_chunk && !audio_ended && !handed_off && (vocabulary.valid() || enriched.valid()))
                select_options.deadline = *first_chunk + options.catch_up;
            // The conditions take finished sources out of the wait. A closed channel stays ready,
            // so without them the loop would spin on its end.
            auto wait = runtime::select(select_options, runtime::when(!audio_ended, audio),
                                        runtime::when(plain.valid(), plain), runtime::when(enriched.valid(), enriched),
                                        runtime::when(plain.valid() && plain_updates_open, plain_updates),
                                        runtime::when(enriched.valid() && enriched_updates_open, enriched_updates),
                                        runtime::when(vocabulary.valid(), vocabulary));
            auto event = co_await std::move(wait);
            switch (event.index()) {
                case 0: {  // a chunk, or the end of audio
                    auto& chunk = std::get<0>(event);
                    if (chunk) {
                        if (!first_chunk) first_chunk = runtime::Clock::now();
                        received_bytes = saturating_add(received_bytes, chunk->size());
                        if (vocabulary.valid()) {
                            // A chunk that fills the limit exactly is still kept: with a limit of
                            // 100 and 90 held, 10 more bytes fit and 11 do not. On overflow the
                            // whole buffer goes, since a replay with a gap would no longer match
                            // the recording, and the vocabulary wait ends with it.
                            if (replay_bytes + chunk->size() <= options.replay_limit) {
                                replay.push_back(*chunk);
                                replay_bytes += chunk->size();
                            } else {
                                vocabulary = {};
                                replay.clear();
                                replay_bytes = 0;
                                status["status"] = "replay_limit";
                                reason = "replay_limit";
                            }
                        }
                        if (handed_off) {
                            // The plain stream is gone by now, so a refused chunk leaves nothing
                            // to fall back on and ends the run.
                            if (!enriched_audio || enriched_audio->send_or_refusal(std::move(*chunk)))
                                throw Error(kEnrichedBehind);
                        } else {
                            // Copied, because the same chunk may still go to the enriched stream.
                            // A refusal here is fatal even with an enriched stream running, as
                            // that one has not yet taken over.
                            if (!plain_audio || plain_audio->send_or_refusal(*chunk)) throw Error(kPlainBehind);
                            if (enriched_audio && enriched_audio->send_or_refusal(std::move(*chunk))) {
                                drop_enriched();
                                reason = "enriched_backpressure";
                            }
                        }
                    } else {
                        audio_ended = true;
                        vocabulary = {};
                        replay.clear();
                        replay_bytes = 0;
                        // Replaces only the initial "collecting", so an earlier outcome such as
                        // "replay_limit" survives the stop.
                        if (still_collecting()) status["status"] = "cancelled_at_stop";
                        if (handed_off) {
                            enriched_audio.reset();  // the enriched stream finalises
                        } else {
                            // Stopping settles the choice: without a hand-off the plain stream
                            // wins, however close the enriched one has come.
                            drop_enriched();
                            plain_audio.reset();  // the plain stream finalises
                        }
                    }
                    break;
                }
                case 1: {  // the plain transcription finished (before hand-off only)
                    // Joined before the check, so an error thrown by the stream itself is reported
                    // instead of the general message about an early end.
                    auto result = co_await plain.join();
                    if (!audio_ended) throw Error(kPlainEarly);
                    co_return finish(std::move(result), false);
                }
                case 2: {  // the enriched transcription finished
                    // Any end before the hand-off counts as a failure, even one with a result,
                    // because the recording is still running. The result is not read and the plain
                    // stream carries on.
                    if (!handed_off) {
                        drop_enriched();
                        reason = "enriched_failed";
                        break;
                    }
                    auto result = co_await enriched.join();
                    if (!audio_ended) throw Error(kEnrichedEarly);
                    co_return finish(std::move(result), true);
                }
                case 3: {
                    auto& update = std::get<3>(event);
                    if (!update) {
                        plain_updates_open = false;
                        break;
                    }
                    raise_processed(plain_ms, *update, received_ms());
                    progress(std::move(*update));
                    break;
                }
                case 4: {
                    auto& update = std::get<4>(event);
                    if (!update) {
                        enriched_updates_open = false;
                        break;
                    }
                    // The connection event is what marks the request as sent, and the hand-off
                    // below waits for it.
                    if (update->event && std::holds_alternative<stt::Connected>(*update->event)) {
                        request_sent = true;
                        status["request_sent"] = true;
                        report_status();
                    }
                    raise_processed(enriched_ms, *update, received_ms());
                    // Before the hand-off the engine sees progress from the plain stream alone;
                    // mixing in the second transcript would make the text jump between the two.
                    if (handed_off) progress(std::move(*update));
                    else held = std::move(*update);
                    break;
                }
                case 5: {  // the vocabulary is ready
                    auto ready = co_await vocabulary.join();
                    vocabulary = {};
                    // Takes over the status delivered with the terms, then overwrites two fields,
                    // since at this point no enriched request exists and nothing has been applied.
                    status = std::move(ready.status);
                    if (!status.is_object()) status = Json::object();
                    status["applied_to_transcript"] = false;
                    status["request_sent"] = false;
                    report_status();
                    auto buffered = std::move(replay);
                    replay.clear();
                    replay_bytes = 0;
                    if (ready.terms.empty() || audio_ended) {
                        reason = "no_vocabulary";
                        break;
                    }
                    auto [audio_tx, audio_rx] = runtime::channel<stt::AudioChunk>(options.capacity);
                    auto [updates_tx, updates_rx] = runtime::channel<stt::StreamUpdate>(options.capacity);
                    bool replayed = true;
                    // Nothing reads this channel until the stream is created below, so the whole
                    // replay must fit in it. With room for 64 chunks, a 65th is refused and the
                    // enriched stream is never started.
                    for (auto& chunk : buffered) {
                        if (audio_tx.send_or_refusal(std::move(chunk))) {
                            replayed = false;
                            break;
                        }
                    }
                    if (!replayed) {
                        reason = "enriched_backpressure";
                        break;  // both new channels are dropped
                    }
                    launch_ms = stt::whole_ms(runtime::Clock::now() - start);
                    enriched_started = true;
                    auto work = factory(std::move(ready.terms), std::move(audio_rx), std::move(updates_tx));
                    enriched = scope.spawn(std::move(work));
                    // The sender that carried the replay now takes the live chunks. There is no
                    // suspension between emptying the buffer and this line, so no chunk can be
                    // missed, doubled or put out of order.
                    enriched_audio.emplace(std::move(audio_tx));
                    enriched_updates = std::move(updates_rx);
                    enriched_updates_open = true;
                    break;
                }
                // Too late for a hand-off: the wait for vocabulary and any running enriched stream
                // are both given up, and the plain stream continues alone. The status changes only
                // if no vocabulary had arrived yet.
                default: {  // the catch-up deadline
                    vocabulary = {};
                    drop_enriched();
                    replay.clear();
                    replay_bytes = 0;
                    reason = "catchup_timeout";
                    if (still_collecting()) status["status"] = "catchup_timeout";
                    break;
                }
            }

            // Tested after each event. The enriched stream must have caught up with the plain one
            // and be within the lag limit: with 5000 ms received, plain at 4600 and enriched at
            // 4700, the lag is 300 and it takes over; at 4500 it would still wait. Requiring
            // plain_ms above zero prevents a switch while both counts are zero. The conditional
            // keeps the unsigned subtraction from wrapping.
            if (!audio_ended && !handed_off && enriched.valid() && request_sent && plain_ms > 0 &&
                enriched_ms >= plain_ms && (received_ms() > enriched_ms ? received_ms() - enriched_ms : 0) <= kHandoffLagMs) {
                handed_off = true;
                handoff_ms = stt::whole_ms(runtime::Clock::now() - start);
                // With the handle empty, the plain branches of the select are off, so the plain
                // stream can neither finish the run nor send progress any more.
                plain = {};  // cancelled, not finalised
                plain_audio.reset();
                status["applied_to_transcript"] = true;
                report_status();
                // Sent after the status report and before any later enriched update, so the engine
                // gets the enriched text at once instead of waiting for the next update.
                if (held) {
                    progress(std::move(*held));
                    held.reset();
                }
            }
        }
    };
    auto work = runtime::scoped(kTasksEnd, std::move(body));
    co_return co_await std::move(work);
}

}  // namespace kivo::daemon::engine::capture::dual_stream

#pragma once
// Two transcriptions of one recording when the session streams screen
// vocabulary: a plain stream that starts at once, and an enriched stream with
// the terms read from the screen, fed the audio recorded so far and then the
// live audio. Once the enriched stream has caught up it takes over; when it
// cannot start or catch up the plain transcript stands. The outcome is one
// stream result or error, like a single stream's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "daemon/engine/envelope.hpp"
#include "runtime/runtime.hpp"
#include "stt/channels.hpp"

namespace kivo::daemon::engine::capture::dual_stream {

// What the screen-vocabulary selection hands over: the terms for the
// enriched stream (empty: none is started) and the status object recorded
// with the session.
struct VocabularyReady {
    std::vector<std::string> terms;
    Json status;
};

// A transcription with exactly `terms` (the session's dictionary terms when
// empty), reading `audio` and reporting to `updates`.
using StreamFactory = std::function<runtime::Awaitable<stt::StreamResult>(
    std::vector<std::string> terms, stt::AudioReceiver audio, stt::UpdateSender updates)>;

struct Options {
    std::string session_id;
    std::uint64_t replay_limit = 320'000;  // bytes kept for the enriched stream while the terms are pending
    std::size_t capacity = 128;            // each of the four channels
    runtime::Duration catch_up = std::chrono::seconds(10);
};

// Progress and the screen-vocabulary status go to `engine` without waiting
// (dropped when its channel is full).
runtime::Awaitable<stt::StreamResult> run(Options options, stt::AudioReceiver audio,
                                          runtime::Awaitable<VocabularyReady> vocabulary, StreamFactory factory,
                                          EngineSender engine);

// Records in the result's metadata which stream won and why ("dual_stream",
// "screen_vocabulary"), and counts its timing from the start of the run.
void annotate(stt::StreamResult& result, const Json& status, bool applied, bool enriched_started,
              std::uint64_t enriched_launch_ms, std::optional<std::uint64_t> handoff_ms, std::string_view reason,
              runtime::Duration elapsed);

}  // namespace kivo::daemon::engine::capture::dual_stream

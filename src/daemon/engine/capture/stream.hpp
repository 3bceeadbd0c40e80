#pragma once
// One session's live speech-to-text stream: the stream task that runs the
// Soniox client and the forwarder that turns its progress into engine
// messages.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "credentials/keys.hpp"
#include "daemon/engine/envelope.hpp"
#include "runtime/task.hpp"
#include "stt/channels.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine::capture {

// Not copied; dropping it is the only way to cancel the stream: an aborted
// stream sends nothing more to the provider.
struct StreamingSession {
    // stt::StreamResult, or the stream's error (possibly an
    // stt::IncompleteTranscript).
    runtime::Task<stt::StreamResult> task;
    runtime::Task<void> forwarder;
    // A replay's feeder, stored here so that it lives and dies with the stream.
    std::optional<runtime::Task<void>> replay_feeder;
    runtime::TimePoint started;

    StreamingSession(runtime::Task<stt::StreamResult> task, runtime::Task<void> forwarder, runtime::TimePoint started)
        : task(std::move(task)), forwarder(std::move(forwarder)), started(started) {}
    StreamingSession(StreamingSession&&) noexcept = default;
    // Member-wise, in declaration order: the old stream task is aborted first.
    StreamingSession& operator=(StreamingSession&&) noexcept = default;
    // C++ would destroy the members last to first; the stream task is aborted
    // first, so the provider hears nothing more even while the forwarder and
    // the feeder wind down.
    ~StreamingSession();
};

// Opens the session's stream: starts the stream task (stt::transcribe with
// copies of the settings and keys) and the forwarder in `scope`, and returns
// at once with the only sender of the audio channel. The audio ends when that
// sender and its copies are gone.
std::pair<StreamingSession, stt::AudioSender> open_stream(runtime::TaskScope& scope, const config::Settings& settings,
                                                          const credentials::Keys& keys,
                                                          std::vector<std::string> terms, std::string session_id,
                                                          EngineSender engine);

// Wraps each update with the session id and sends it to the engine, waiting
// for room; ends when the stream task has ended and its updates are
// delivered, or when the engine channel is closed.
runtime::Awaitable<void> forward_updates(stt::UpdateReceiver updates, EngineSender engine, std::string session_id);

}  // namespace kivo::daemon::engine::capture

/*
 * Links two tasks through bounded channels: audio flows from the returned sender into
 * stt::transcribe, whose updates reach the engine through forward_updates. The end travels the
 * same way: once the audio sender is gone the input ends, and when the stream task lets go of its
 * update sender the forwarder runs dry and ends too.
 */
#include "daemon/engine/capture/stream.hpp"

#include "soniox/transcribe.hpp"

namespace kivo::daemon::engine::capture {

StreamingSession::~StreamingSession() {
    task.abort();
    forwarder.abort();
    if (replay_feeder) replay_feeder->abort();
}

runtime::Awaitable<void> forward_updates(stt::UpdateReceiver updates, EngineSender engine, std::string session_id) {
    for (;;) {
        auto next = updates.recv();
        auto update = co_await std::move(next);
        // Empty once the stream task's sender is gone and the queued updates are drained.
        if (!update) co_return;
        // The update is moved, but the id is copied because the next round needs it again.
        Envelope message = envelope::StreamProgress{std::move(*update), session_id};
        auto send = engine.send(std::move(message));
        if (!co_await std::move(send)) co_return;
    }
}

std::pair<StreamingSession, stt::AudioSender> open_stream(runtime::TaskScope& scope, const config::Settings& settings,
                                                          const credentials::Keys& keys,
                                                          std::vector<std::string> terms, std::string session_id,
                                                          EngineSender engine) {
    auto [audio_tx, audio_rx] = runtime::channel<stt::AudioChunk>(stt::kAudioChannelCapacity);
    auto [updates_tx, updates_rx] = runtime::channel<stt::StreamUpdate>(stt::kUpdateChannelCapacity);
    auto task = scope.spawn(stt::transcribe(settings, keys, std::move(terms), std::move(audio_rx), std::move(updates_tx)));
    auto forwarder = scope.spawn(forward_updates(std::move(updates_rx), std::move(engine), std::move(session_id)));
    StreamingSession session(std::move(task), std::move(forwarder), runtime::Clock::now());
    return {std::move(session), std::move(audio_tx)};
}

}  // namespace kivo::daemon::engine::capture

#include "daemon/engine/session_state.hpp"

#include "stt/stream.hpp"

namespace kivo::daemon::engine {

bool busy(const SessionState& live) { return live.recording.has_value() || live.pipeline.valid(); }

std::optional<std::string_view> current_id(const SessionState& live) {
    if (!live.session) return std::nullopt;
    return std::string_view(live.session->id);
}

bool is_current(const SessionState& live, std::string_view session_id) {
    return live.session && live.session->id == session_id;
}

std::optional<std::uint64_t> since_stop_ms(const SessionState& live) {
    if (!live.audio_ended_at) return std::nullopt;
    return stt::whole_ms(runtime::Clock::now() - *live.audio_ended_at);
}

}  // namespace kivo::daemon::engine

#pragma once
// The state of the session under way, as one plain value: what a press
// begins, the capture, the stream and the pipeline carry on, and the
// completion reads and ends. The engine holds one and is its only writer
// while it runs; a test builds the situation a message meets by setting
// these fields first, and reads them after.
//
// What outlives a session stays in the Engine: its ports, its task scope,
// the warm microphone, the saves issued behind, the restart gate and the
// composer window check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/engine/activation.hpp"
#include "daemon/engine/capture/recording.hpp"
#include "daemon/engine/capture/stream.hpp"
#include "daemon/engine/edit_watch/edit_watch.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "store/session_record.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine {

// Members die last to first, in the order the Engine's destructor releases
// them: the pipeline, the edit watch, the capture, the stream, the record.
struct SessionState {
    // The pipeline task gives up once this sender is dropped (a cancel).
    std::optional<runtime::Sender<std::monostate>> pipeline_cancel;
    // The session's WAV file, until it is archived or removed.
    std::optional<std::filesystem::path> pending_audio;
    std::optional<store::SessionRecord> session;
    std::optional<capture::StreamingSession> stream;
    std::optional<capture::Recording> recording;
    // How the user edits what was just pasted (edit_watch/edit.cpp).
    std::optional<edit_watch::EditWatch> edit_watch;
    // The post-capture pipeline (pipeline/run.cpp), or a voice action's
    // background work.
    runtime::Task<void> pipeline;

    ActivationTiming timing;  // press, tap and double-tap instants
    // When the result or flag shown gives way to idle, or an error shown
    // gives the keyboard back (leaves kivo_error).
    std::optional<runtime::TimePoint> result_deadline;
    // When the audio ended; the stop-to-output spans count from here.
    std::optional<runtime::TimePoint> audio_ended_at;
    // How the audio came ("warm", "cold", "replay", "conversation"), for the
    // session's performance row.
    std::optional<const char*> capture_mode;
    // The session whose performance row is written (written once).
    std::optional<std::string> performance_written_for;
    // Whether the focused field may be read, by the settings at delivery.
    bool focused_text_enabled_now = false;
    bool submit_after_paste = false;
    bool continue_after = false;
    // The review or composer this capture speaks to, by id.
    std::optional<std::string> review_capture;
    std::optional<std::string> composer_capture;
    // The follow-up ("undo" or "open") the pipeline task runs, if it runs one.
    std::optional<std::string> follow_up;
};

// Queries of the session, kept inline: a file of their own would be a
// compile batch of its own in the sanitizer builds, for four one-liners.

// A capture runs or the pipeline task is held: no new session may begin.
inline bool busy(const SessionState& live) { return live.recording.has_value() || live.pipeline.valid(); }
// The session record's id, when there is a record.
inline std::optional<std::string_view> current_id(const SessionState& live) {
    if (!live.session) return std::nullopt;
    return std::string_view(live.session->id);
}
inline bool is_current(const SessionState& live, std::string_view session_id) {
    return live.session && live.session->id == session_id;
}
// Milliseconds since the audio ended; none when that instant is unknown.
inline std::optional<std::uint64_t> since_stop_ms(const SessionState& live) {
    if (!live.audio_ended_at) return std::nullopt;
    return stt::whole_ms(runtime::Clock::now() - *live.audio_ended_at);
}

}  // namespace kivo::daemon::engine

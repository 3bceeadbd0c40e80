#pragma once
// The decisions of session completion that need no engine: what a failed
// correction, a failure and incomplete speech write into the session record,
// and the sentences of the spoken-command branches. Completion (on the engine
// task) carries these out with the desktop, the store and the live status;
// how a finished dictation is delivered is the delivery module's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "daemon/engine/pipeline/result.hpp"
#include "protocol/session_status.hpp"

namespace kivo::store {
struct SessionRecord;
namespace layout {
struct LabelRecord;
}
}  // namespace kivo::store

namespace kivo::daemon::engine::completion {

// A replayed session: its context has a "replay" member. Its result is held,
// never pasted, and spoken commands in it are plain words.
bool is_replay(const Json& context);

// ---------------------------------------------------------------------------
// Incomplete speech: the words before the stream broke off are offered for
// copying, never pasted, corrected or executed.

// "Incomplete transcript: {reason}. Review and copy the recovered words, or
// cancel to discard. Nothing was pasted or executed."
std::string incomplete_message(std::string_view reason);

// raw_text, corrected_text (none), status "incomplete", error, delivery
// "not_attempted", stt_ms, stt_after_stop_ms (none when the stop instant is
// unknown).
void record_incomplete(store::SessionRecord& record, const pipeline::result::Incomplete& incomplete,
                       std::optional<std::uint64_t> since_stop_ms);

// ---------------------------------------------------------------------------
// A failed correction: the original transcript is used.

inline constexpr const char* kCorrectionFailedNotice = "Correction failed — using original transcript.";

// "{error}; original transcript used"
std::string fallback_error(std::string_view error);

// Status "fallback", the error, stt_ms unless already known, correction_ms.
void record_fallback(store::SessionRecord& record, const pipeline::result::Fallback& fallback);

// The sentence shown after a paste of the original transcript; none after a
// time-out, which shows its own phase instead.
std::optional<std::string> fallback_notice(const pipeline::result::Fallback& fallback);

// A failed correction of a composer instruction: an edit that fails with the
// correction's error and leaves the draft alone.
pipeline::result::ComposerEdit composer_fallback(const pipeline::result::Fallback& fallback, std::string composer_id);

// ---------------------------------------------------------------------------
// A failure.

// Status "error", the message; when no stt_ms was recorded, stt_after_stop_ms
// and the payload's stt_ms; correction_ms from the payload, also when absent.
void record_failure(store::SessionRecord& record, const pipeline::result::Failed& failed,
                    std::optional<std::uint64_t> since_stop_ms);

// A voice action that ends without running: status "execution_error", the
// message; stt_ms and correction_ms each only when still unknown.
void record_execution_failure(store::SessionRecord& record, const pipeline::result::Failed& failed);

// Any result a voice action cannot have: status "execution_error" with this.
inline constexpr const char* kUnexpectedExecutionResult = "Unexpected execution result; no output delivered.";
void record_unexpected_execution_result(store::SessionRecord& record);

// ---------------------------------------------------------------------------
// Spoken commands that open a page.

struct PageCommand {
    const char* path;                // of the local web interface
    protocol::SessionStatus status;  // the session's
    const char* open_error;          // when the page could not be opened
};
// For SettingsCommand, HistoryCommand and FeedbackCommand; nullopt for others.
std::optional<PageCommand> page_command(const pipeline::PipelineResult& result);

// How long "flagged" shows before the phase returns to idle.
inline constexpr std::chrono::milliseconds kFlaggedFor{1100};
inline constexpr const char* kNothingToBookmark = "No previous transcription is available to bookmark";
inline constexpr const char* kNothingToReview = "No previous transcription is available to review";
inline constexpr const char* kOpenCorrection = "Open /correction in Kivo to review this dictation";
inline constexpr const char* kReviewStarted =
    "Correction conversation: explain the change with your dictation shortcut, then confirm the proposed rule "
    "in the window.";
inline constexpr const char* kMessageUpdated = "Message updated. Refine again or send it.";
// The dictation a spoken review starts from: the first of `newest_first` that
// is an eligible dictation other than the current session and has a corrected
// text that is not blank; null when none qualifies.
const store::layout::LabelRecord* review_source(const std::vector<store::layout::LabelRecord>& newest_first,
                                                std::string_view current_id);

// "Could not bookmark previous transcription: {error}"
std::string bookmark_failed_message(std::string_view error);
// "Could not interpret that as an edit: {error}. The message is unchanged; ..."
std::string composer_edit_failed_message(std::string_view error);

// ---------------------------------------------------------------------------
// The message composer.

// A composer whose window the compositor could not list counts as open this
// long after it was begun or written: its window may not be listed yet.
inline constexpr std::chrono::seconds kComposerListingGrace{10};
// How long a focused window is given before the check that it has the focus.
inline constexpr std::chrono::milliseconds kComposerFocusSettle{180};

// "Message composer open for {app} — dictate an edit or send when ready."
std::string composer_open_message(std::string_view app);
// "Could not focus {app}: {error}. The message is still in the composer."
std::string composer_focus_failed_message(std::string_view app, std::string_view error);
// "Insertion not confirmed: {error}. Check the destination before sending again."
std::string composer_insertion_failed_message(std::string_view error);

// A composer edit's record: the instruction as the corrected text, the
// correction time, stop_to_ready_ms, delivery "not_attempted"; status
// "composing", or "error" with `failure`.
void record_composer_edit(store::SessionRecord& record, const pipeline::result::ComposerEdit& edit,
                          std::optional<std::uint64_t> since_stop_ms, const std::optional<std::string>& failure);

// ---------------------------------------------------------------------------
// After a delivery.

// "Could not continue recording: {error}"
std::string continue_failed_message(std::string_view error);

}  // namespace kivo::daemon::engine::completion

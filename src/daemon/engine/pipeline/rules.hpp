#pragma once
// The post-capture pipeline's decisions, free of I/O: how a failed correction
// ends a voice action, which result a plain dictation gives, which screen
// terms really applied, which dictionary terms go to the stream and to the
// correction prompt, how the confidence decision is overridden, and when each
// chunk of a replayed file leaves. The pipeline task and the replay feeder
// only carry out what these say.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confidence/correction_decision.hpp"
#include "core/json.hpp"
#include "daemon/engine/pipeline/result.hpp"

namespace kivo::dictionary {
struct Dictionary;
}
namespace kivo::composer {
struct Revision;
}

namespace kivo::daemon::engine::pipeline {

// Texts of results and launch errors, as the user sees them.
inline constexpr const char* kStreamMissing = "Transcription stream is missing; no text was pasted";
inline constexpr const char* kReplayAudioMissing = "Replay audio is missing";
inline constexpr const char* kStreamTaskStopped = "Transcription streaming task stopped; no text was pasted";
inline constexpr const char* kServiceStopped = "Service stopped";
inline constexpr const char* kSecretInVoiceAction =
    "This request may contain a secret. Remove it before using voice actions.";
inline constexpr const char* kCorrectionTimedOut = "Correction timed out";
inline constexpr const char* kCorrectionTaskStopped = "Correction task stopped";
inline constexpr const char* kCorrectionEmpty = "Correction returned empty text";
inline constexpr const char* kPlanningTimedOut = "Execution planning timed out; no actions ran";

// "{error}; no text was pasted": a stream that failed without final text.
std::string stream_failed_message(std::string_view error);

// The result of a stream that failed: its final text kept as Incomplete when
// the error carries an incomplete transcript, else Failed. `stt_ms` is the
// time since the stream was opened.
PipelineResult stream_failure_result(const std::exception& error, std::uint64_t stt_ms);

// A plain dictation's result. A replay is always Dictation: spoken commands
// are never recognised in replayed audio.
PipelineResult final_dictation_result(std::string text, std::optional<std::uint64_t> correction_ms, bool is_replay);

// A voice action never runs on an uncorrected transcript: its Fallback
// becomes Failed with both times; every other result passes unchanged.
PipelineResult execution_correction_failure(bool is_execution, PipelineResult result);

// Where the final text goes: a voice action is planned; a dictation captured
// by an open message composer (not a replay, not blank) refines its draft;
// anything else is a plain dictation.
enum class FinalTextRoute { Plan, ComposerEdit, Dictation };
FinalTextRoute final_text_route(bool is_execution, bool is_replay, bool composer_capture, std::string_view text);

// Correction off: the spoken text is appended as it is, no model asked.
result::ComposerEdit composer_append_spoken(std::string composer_id, std::optional<std::uint64_t> correction_ms,
                                            std::string spoken);
// An edit that failed leaves the draft alone: no text, the error, and the
// revision of the draft it was tried on (none when the composer is closed).
result::ComposerEdit composer_edit_failed(std::string composer_id, std::optional<std::uint64_t> revision,
                                          std::optional<std::uint64_t> correction_ms, std::string spoken,
                                          std::string error);
// The model's edit or addition, or the revision's failure, as the engine
// applies it; `spoken` is what the user said.
result::ComposerEdit composer_edit_result(composer::Revision revision, std::optional<std::uint64_t> correction_ms,
                                          std::string spoken);

// The screen terms that applied to the transcript, inside `metadata`; nullptr
// when none did. With a dual stream they count only when its enriched
// transcript was selected and applied.
const Json* winning_vocabulary_terms(const Json& metadata);

// Dictionary terms for a speech-to-text stream: the first 100 accepted terms
// by effective score at `now` (Unix seconds), skipping those holding a secret
// when `redaction_enabled`. Empty when the dictionary is off or unreadable
// (`dictionary` nullptr).
inline constexpr std::size_t kMaxDictionaryTerms = 100;
std::vector<std::string> dictionary_terms(const dictionary::Dictionary* dictionary, bool dictionary_enabled,
                                          bool redaction_enabled, std::int64_t now);

// The context's "accepted_dictionary": the same entries as objects
// {"description", "term"}.
Json accepted_dictionary(const dictionary::Dictionary* dictionary, bool dictionary_enabled, bool redaction_enabled,
                         std::int64_t now);

// Reasons the pipeline writes over the confidence rule's own.
inline constexpr const char* kReasonExecution = "execution_requires_correction";
inline constexpr const char* kReasonDisabled = "correction_disabled";
inline constexpr const char* kReasonSensitive = "sensitive_text";

// The confidence decision as the session's kind and settings override it, in
// this order: a voice action is corrected whatever the confidence; correction
// off skips it; otherwise a secret with redaction on skips it (it must not
// reach the language model).
struct DecisionContext {
    bool is_execution = false;
    bool correction_enabled = false;
    bool redaction_enabled = false;
    bool text_has_secret = false;
};
void override_decision(confidence::CorrectionDecision& decision, const DecisionContext& context);

// ---------------------------------------------------------------------------
// The replay feeder's pacing: 16 kHz mono 16-bit audio leaves in chunks of at
// most 3,200 bytes (100 ms), each when its end would have been spoken, by
// absolute deadlines from one start instant so that late wake-ups never add
// up to drift.

inline constexpr std::size_t kReplayChunkBytes = 3200;
inline constexpr std::uint64_t kPcmBytesPerSecond = 32000;

struct ReplayChunk {
    std::size_t offset = 0;
    std::size_t length = 0;
    // From the feeder's start instant to the moment this chunk is sent.
    std::chrono::microseconds due{0};
    bool operator==(const ReplayChunk&) const = default;
};

// The chunk after the first `sent` bytes of `total`; nullopt once all are sent.
std::optional<ReplayChunk> next_replay_chunk(std::size_t sent, std::size_t total);

}  // namespace kivo::daemon::engine::pipeline

#include "daemon/engine/completion/rules.hpp"

#include "core/unicode.hpp"
#include "store/layout.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::completion {

bool is_replay(const Json& context) { return context.is_object() && context.contains("replay"); }

std::string incomplete_message(std::string_view reason) {
    std::string out = "Incomplete transcript: ";
    out += reason;
    out += ". Review and copy the recovered words, or cancel to discard. Nothing was pasted or executed.";
    return out;
}

void record_incomplete(store::SessionRecord& record, const pipeline::result::Incomplete& incomplete,
                       std::optional<std::uint64_t> since_stop_ms) {
    record.raw_text = incomplete.text;
    record.corrected_text.reset();
    record.status = protocol::wire_name(protocol::SessionStatus::Incomplete);
    record.error = incomplete_message(incomplete.reason);
    record.delivery = "not_attempted";
    record.stt_ms = incomplete.stt_ms;
    record.stt_after_stop_ms = since_stop_ms;
}

std::string fallback_error(std::string_view error) {
    std::string out(error);
    out += "; original transcript used";
    return out;
}

void record_fallback(store::SessionRecord& record, const pipeline::result::Fallback& fallback) {
    record.status = protocol::wire_name(protocol::SessionStatus::Fallback);
    record.error = fallback_error(fallback.error);
    if (!record.stt_ms) record.stt_ms = fallback.stt_ms;
    record.correction_ms = fallback.correction_ms;
}

std::optional<std::string> fallback_notice(const pipeline::result::Fallback& fallback) {
    if (fallback.timed_out) return std::nullopt;
    return std::string(kCorrectionFailedNotice);
}

pipeline::result::ComposerEdit composer_fallback(const pipeline::result::Fallback& fallback, std::string composer_id) {
    pipeline::result::ComposerEdit edit;
    edit.composer_id = std::move(composer_id);
    edit.correction_ms = fallback.correction_ms;
    edit.instruction = fallback.text;
    edit.error = fallback.error;
    return edit;
}

void record_failure(store::SessionRecord& record, const pipeline::result::Failed& failed,
                    std::optional<std::uint64_t> since_stop_ms) {
    record.status = protocol::wire_name(protocol::SessionStatus::Error);
    record.error = failed.message;
    if (!record.stt_ms) {
        record.stt_after_stop_ms = since_stop_ms;
        record.stt_ms = failed.stt_ms;
    }
    record.correction_ms = failed.correction_ms;
}

void record_execution_failure(store::SessionRecord& record, const pipeline::result::Failed& failed) {
    record.status = protocol::wire_name(protocol::SessionStatus::ExecutionError);
    if (!record.stt_ms) record.stt_ms = failed.stt_ms;
    if (!record.correction_ms) record.correction_ms = failed.correction_ms;
    record.error = failed.message;
}

void record_unexpected_execution_result(store::SessionRecord& record) {
    record.status = protocol::wire_name(protocol::SessionStatus::ExecutionError);
    record.error = kUnexpectedExecutionResult;
}

std::optional<PageCommand> page_command(const pipeline::PipelineResult& result) {
    if (std::holds_alternative<pipeline::result::SettingsCommand>(result))
        return PageCommand{"/", protocol::SessionStatus::SettingsCommand, "Could not open settings; use kivo settings"};
    if (std::holds_alternative<pipeline::result::HistoryCommand>(result))
        return PageCommand{"/history", protocol::SessionStatus::HistoryCommand, "Could not open History"};
    if (std::holds_alternative<pipeline::result::FeedbackCommand>(result))
        return PageCommand{"/feedback", protocol::SessionStatus::FeedbackCommand, "Could not open Feedback"};
    return std::nullopt;
}

const store::layout::LabelRecord* review_source(const std::vector<store::layout::LabelRecord>& newest_first,
                                                std::string_view current_id) {
    for (const auto& label : newest_first) {
        if (label.id == current_id || !label.is_eligible_dictation()) continue;
        if (label.corrected_text && !unicode::is_blank(*label.corrected_text)) return &label;
    }
    return nullptr;
}

std::string bookmark_failed_message(std::string_view error) {
    std::string out = "Could not bookmark previous transcription: ";
    out += error;
    return out;
}

std::string composer_edit_failed_message(std::string_view error) {
    std::string out = "Could not interpret that as an edit: ";
    out += error;
    out += ". The message is unchanged; dictate again or edit it by hand.";
    return out;
}

std::string composer_open_message(std::string_view app) {
    std::string out = "Message composer open for ";
    out += app;
    out += " — dictate an edit or send when ready.";
    return out;
}

std::string composer_focus_failed_message(std::string_view app, std::string_view error) {
    std::string out = "Could not focus ";
    out += app;
    out += ": ";
    out += error;
    out += ". The message is still in the composer.";
    return out;
}

std::string composer_insertion_failed_message(std::string_view error) {
    std::string out = "Insertion not confirmed: ";
    out += error;
    out += ". Check the destination before sending again.";
    return out;
}

void record_composer_edit(store::SessionRecord& record, const pipeline::result::ComposerEdit& edit,
                          std::optional<std::uint64_t> since_stop_ms, const std::optional<std::string>& failure) {
    record.corrected_text = edit.instruction;
    record.correction_ms = edit.correction_ms;
    record.stop_to_ready_ms = since_stop_ms;
    record.delivery = "not_attempted";
    record.status = protocol::wire_name(failure ? protocol::SessionStatus::Error : protocol::SessionStatus::Composing);
    record.error = failure;
}

std::string continue_failed_message(std::string_view error) {
    std::string out = "Could not continue recording: ";
    out += error;
    return out;
}

}  // namespace kivo::daemon::engine::completion

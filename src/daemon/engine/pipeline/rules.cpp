#include "daemon/engine/pipeline/rules.hpp"

#include "composer/revise.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "privacy/privacy.hpp"
#include "stt/stream.hpp"
#include "voice/commands.hpp"

namespace kivo::daemon::engine::pipeline {

namespace {

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string top_message(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return e->message();
    return error.what();
}

// The accepted entries that may leave the machine, best first.
std::vector<const dictionary::Entry*> usable_entries(const dictionary::Dictionary* dictionary,
                                                     bool dictionary_enabled, bool redaction_enabled,
                                                     std::int64_t now) {
    std::vector<const dictionary::Entry*> out;
    if (!dictionary_enabled || !dictionary) return out;
    for (const auto* entry : dictionary->ranked_accepted(now)) {
        if (out.size() == kMaxDictionaryTerms) break;
        if (redaction_enabled && privacy::contains_sensitive(entry->term)) continue;
        out.push_back(entry);
    }
    return out;
}

}  // namespace

std::string stream_failed_message(std::string_view error) {
    std::string out(error);
    out += "; no text was pasted";
    return out;
}

PipelineResult stream_failure_result(const std::exception& error, std::uint64_t stt_ms) {
    if (auto incomplete = find_error<stt::IncompleteTranscript>(error))
        return result::Incomplete{incomplete->text(), incomplete->reason(), stt_ms};
    return result::Failed{stt_ms, std::nullopt, stream_failed_message(top_message(error))};
}

PipelineResult final_dictation_result(std::string text, std::optional<std::uint64_t> correction_ms, bool is_replay) {
    if (is_replay) return result::Dictation{correction_ms, std::move(text)};
    if (voice::matches_command(text, "settings")) return result::SettingsCommand{};
    if (voice::matches_command(text, "history")) return result::HistoryCommand{};
    if (auto flag = voice::flag_comment(text)) return result::FlagCommand{std::nullopt, std::move(flag->comment)};
    return result::Dictation{correction_ms, std::move(text)};
}

PipelineResult execution_correction_failure(bool is_execution, PipelineResult result) {
    auto* fallback = std::get_if<result::Fallback>(&result);
    if (!is_execution || !fallback) return result;
    return result::Failed{fallback->stt_ms, fallback->correction_ms,
                          fallback->error + "; execution stopped before planning, no actions ran"};
}

FinalTextRoute final_text_route(bool is_execution, bool is_replay, bool composer_capture, std::string_view text) {
    if (is_execution) return FinalTextRoute::Plan;
    if (!is_replay && composer_capture && !unicode::is_blank(text)) return FinalTextRoute::ComposerEdit;
    return FinalTextRoute::Dictation;
}

result::ComposerEdit composer_append_spoken(std::string composer_id, std::optional<std::uint64_t> correction_ms,
                                            std::string spoken) {
    result::ComposerEdit edit;
    edit.composer_id = std::move(composer_id);
    edit.correction_ms = correction_ms;
    edit.text = spoken;
    edit.instruction = std::move(spoken);
    edit.append = true;
    return edit;
}

result::ComposerEdit composer_edit_failed(std::string composer_id, std::optional<std::uint64_t> revision,
                                          std::optional<std::uint64_t> correction_ms, std::string spoken,
                                          std::string error) {
    result::ComposerEdit edit;
    edit.composer_id = std::move(composer_id);
    edit.source_revision = revision;
    edit.correction_ms = correction_ms;
    edit.instruction = std::move(spoken);
    edit.error = std::move(error);
    return edit;
}

result::ComposerEdit composer_edit_result(composer::Revision revision, std::optional<std::uint64_t> correction_ms,
                                          std::string spoken) {
    if (revision.error || !revision.reply)
        return composer_edit_failed(std::move(revision.composer_id), revision.revision, correction_ms,
                                    std::move(spoken), revision.error.value_or(composer::kReplyInvalid));
    result::ComposerEdit edit;
    edit.composer_id = std::move(revision.composer_id);
    edit.source_revision = revision.revision;
    edit.correction_ms = correction_ms;
    edit.text = std::move(revision.reply->text);
    edit.instruction = std::move(spoken);
    edit.append = revision.reply->kind == composer::EditKind::Append;
    return edit;
}

const Json* winning_vocabulary_terms(const Json& metadata) {
    const Json* screen = member(metadata, "screen_vocabulary");
    const Json* applied = screen ? member(*screen, "applied_to_transcript") : nullptr;
    const Json* dual = member(metadata, "dual_stream");
    bool counts;
    if (dual && dual->is_object()) {
        const Json* selected = member(*dual, "selected");
        counts = selected && *selected == "enriched" && applied && *applied == true;
    } else {
        counts = !(applied && *applied == false);
    }
    if (!counts || !screen) return nullptr;
    return member(*screen, "terms");
}

std::vector<std::string> dictionary_terms(const dictionary::Dictionary* dictionary, bool dictionary_enabled,
                                          bool redaction_enabled, std::int64_t now) {
    std::vector<std::string> terms;
    for (const auto* entry : usable_entries(dictionary, dictionary_enabled, redaction_enabled, now))
        terms.push_back(entry->term);
    return terms;
}

Json accepted_dictionary(const dictionary::Dictionary* dictionary, bool dictionary_enabled, bool redaction_enabled,
                         std::int64_t now) {
    Json out = Json::array();
    for (const auto* entry : usable_entries(dictionary, dictionary_enabled, redaction_enabled, now))
        out.push_back(Json{{"description", entry->description}, {"term", entry->term}});
    return out;
}

void override_decision(confidence::CorrectionDecision& decision, const DecisionContext& context) {
    if (context.is_execution) {
        decision.skipped = false;
        decision.reason = kReasonExecution;
    }
    if (!context.correction_enabled) {
        decision.skipped = true;
        decision.reason = kReasonDisabled;
    } else if (context.redaction_enabled && context.text_has_secret) {
        decision.skipped = true;
        decision.reason = kReasonSensitive;
    }
}

std::optional<ReplayChunk> next_replay_chunk(std::size_t sent, std::size_t total) {
    if (sent >= total) return std::nullopt;
    std::size_t length = std::min(kReplayChunkBytes, total - sent);
    // Whole microseconds of audio up to the chunk's end; 32,000 bytes a second
    // is 31.25 µs a byte, so the product stays exact well past any file size.
    auto end = static_cast<std::uint64_t>(sent + length);
    return ReplayChunk{sent, length, std::chrono::microseconds(end * 1'000'000u / kPcmBytesPerSecond)};
}

}  // namespace kivo::daemon::engine::pipeline

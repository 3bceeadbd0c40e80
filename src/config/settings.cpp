// The settings record's published form and its revision.

#include "config/settings.hpp"

#include <array>

#include "core/crypto.hpp"

namespace kivo::config {

namespace {

// Calls f(key, field) for the 56 documented fields in canonical order. The
// one list keeps the compact text, the JSON value and the key list in step.
template <class S, class F>
void visit_published(S& s, F&& f) {
    f("onboarding_completed", s.onboarding_completed);
    f("onboarding_step", s.onboarding_step);
    f("onboarding_dismissed", s.onboarding_dismissed);
    f("correction_enabled", s.correction_enabled);
    f("redaction_enabled", s.redaction_enabled);
    f("dictionary_enabled", s.dictionary_enabled);
    f("history_enabled", s.history_enabled);
    f("soniox_language_hints", s.soniox_language_hints);
    f("soniox_context_text", s.soniox_context_text);
    f("soniox_screen_vocabulary", s.soniox_screen_vocabulary);
    f("llm_model", s.llm_model);
    f("correction_confidence_percent", s.correction_confidence_percent);
    f("correction_reasoning", s.correction_reasoning);
    f("correction_prompt", s.correction_prompt);
    f("screen_vocabulary_prompt", s.screen_vocabulary_prompt);
    f("execution_enabled", s.execution_enabled);
    f("execution_shell_enabled", s.execution_shell_enabled);
    f("execution_desktop_enabled", s.execution_desktop_enabled);
    f("execution_notes_enabled", s.execution_notes_enabled);
    f("execution_model", s.execution_model);
    f("execution_reasoning", s.execution_reasoning);
    f("execution_prompt", s.execution_prompt);
    f("composer_edit_prompt", s.composer_edit_prompt);
    f("review_system_prompt", s.review_system_prompt);
    f("review_repair_prompt", s.review_repair_prompt);
    f("correction_input_prompt", s.correction_input_prompt);
    f("correction_screen_prompt", s.correction_screen_prompt);
    f("correction_confidence_prompt", s.correction_confidence_prompt);
    f("correction_dictionary_prompt", s.correction_dictionary_prompt);
    f("execution_tools_prompt", s.execution_tools_prompt);
    f("execution_catalog_prompt", s.execution_catalog_prompt);
    f("review_unchanged_prompt", s.review_unchanged_prompt);
    f("review_contract_prompt", s.review_contract_prompt);
    f("edit_classification_prompt", s.edit_classification_prompt);
    f("clipboard_reply_prompt", s.clipboard_reply_prompt);
    f("composer_context_prompt", s.composer_context_prompt);
    f("review_context_prompt", s.review_context_prompt);
    f("execution_timeout_secs", s.execution_timeout_secs);
    f("correction_trigger", s.correction_trigger);
    f("microphone", s.microphone);
    f("overlay_preview_enabled", s.overlay_preview_enabled);
    f("overlay_shortcuts_enabled", s.overlay_shortcuts_enabled);
    f("pre_roll_ms", s.pre_roll_ms);
    f("archive_enabled", s.archive_enabled);
    f("retention_limit", s.retention_limit);
    f("focused_text_enabled", s.focused_text_enabled);
    f("edit_dictionary_suggestions_enabled", s.edit_dictionary_suggestions_enabled);
    f("context_enabled", s.context_enabled);
    f("diagnostic_context_enabled", s.diagnostic_context_enabled);
    f("private_clipboard_enabled", s.private_clipboard_enabled);
    f("paste_shortcut", s.paste_shortcut);
    f("message_composer_enabled", s.message_composer_enabled);
    f("message_composer_apps", s.message_composer_apps);
    f("max_recording_secs", s.max_recording_secs);
    f("request_timeout_secs", s.request_timeout_secs);
    f("llm_timeout_ms", s.llm_timeout_ms);
}

const std::array<std::string_view, 56> published_key_list = [] {
    std::array<std::string_view, 56> keys{};
    std::size_t i = 0;
    const Settings sample;
    visit_published(sample, [&](const char* key, const auto&) { keys[i++] = key; });
    return keys;
}();

}  // namespace

std::span<const std::string_view> published_keys() { return published_key_list; }

Json Settings::to_json() const {
    Json object = Json::object();
    visit_published(*this, [&](const char* key, const auto& field) { object[key] = field; });
    return object;
}

std::string Settings::to_canonical_text() const {
    OrderedJson object = OrderedJson::object();
    visit_published(*this, [&](const char* key, const auto& field) { object[key] = field; });
    return dump_compact(object);
}

std::string Settings::revision_hash() const { return sha256_hex(to_canonical_text()); }

std::string Settings::revision() const { return "\"" + revision_hash() + "\""; }

}  // namespace kivo::config

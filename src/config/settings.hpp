#pragma once
// The user's settings: the 56 documented fields in canonical order plus two
// hidden fields that are never written.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::config {

struct Settings {
    bool onboarding_completed = false;
    std::uint8_t onboarding_step = 0;
    bool onboarding_dismissed = false;
    bool correction_enabled = true;
    bool redaction_enabled = true;
    bool dictionary_enabled = true;
    bool history_enabled = true;
    std::string soniox_language_hints;
    std::string soniox_context_text;
    bool soniox_screen_vocabulary = false;
    std::string llm_model;
    double correction_confidence_percent = 80.0;
    std::string correction_reasoning;
    std::string correction_prompt;
    std::string screen_vocabulary_prompt;
    bool execution_enabled = true;
    bool execution_shell_enabled = false;
    bool execution_desktop_enabled = true;
    bool execution_notes_enabled = true;
    std::string execution_model;
    std::string execution_reasoning;
    std::string execution_prompt;
    std::string composer_edit_prompt;
    std::string review_system_prompt;
    std::string review_repair_prompt;
    std::string correction_input_prompt;
    std::string correction_screen_prompt;
    std::string correction_confidence_prompt;
    std::string correction_dictionary_prompt;
    std::string execution_tools_prompt;
    std::string execution_catalog_prompt;
    std::string review_unchanged_prompt;
    std::string review_contract_prompt;
    std::string edit_classification_prompt;
    std::string clipboard_reply_prompt;
    std::string composer_context_prompt;
    std::string review_context_prompt;
    std::uint64_t execution_timeout_secs = 2;
    std::string correction_trigger;
    std::string microphone;
    bool overlay_preview_enabled = false;
    bool overlay_shortcuts_enabled = false;
    std::uint64_t pre_roll_ms = 195;
    bool archive_enabled = false;
    std::uint64_t retention_limit = 200;
    bool focused_text_enabled = false;
    bool edit_dictionary_suggestions_enabled = false;
    bool context_enabled = false;
    bool diagnostic_context_enabled = false;
    bool private_clipboard_enabled = true;
    std::string paste_shortcut;
    bool message_composer_enabled = true;
    std::string message_composer_apps;
    std::uint64_t max_recording_secs = 500;
    std::uint64_t request_timeout_secs = 60;
    std::uint64_t llm_timeout_ms = 2000;

    // Hidden fields: carried with the record, never written.
    std::string stt_backend = "soniox";
    std::string execution_notes_file = "~/kivo.md";

    // The default record, read anew from the embedded default document.
    static Settings defaults();

    // Reads a settings document (lenient about missing keys, strict about
    // types; legacy keys understood). Throws kivo::Error with the reader's text.
    static Settings from_json(const Json& document);
    static Settings from_json_text(std::string_view text);

    // The 56 documented keys as a generic value (keys sorted by byte order).
    Json to_json() const;
    // The 56 documented keys as compact text in canonical order.
    std::string to_canonical_text() const;
    // Published-form equality: hidden fields take no part.
    bool same_published(const Settings& other) const { return to_json() == other.to_json(); }
};

}  // namespace kivo::config

#pragma once
// The reading form of a settings document: the keys of the current and of
// earlier versions, strict about JSON types. Settings::from converts it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::config {

struct SettingsWire {
    bool onboarding_completed = false;
    std::uint8_t onboarding_step = 0;
    bool onboarding_dismissed = false;
    std::string stt_backend;  // absent: "soniox"
    bool correction_enabled = false;
    bool history_enabled = false;
    std::string soniox_language_hints;
    std::string soniox_context_text;
    bool soniox_screen_vocabulary = false;
    std::string llm_model;
    double correction_confidence_percent = 0;
    std::string correction_reasoning;
    std::string correction_prompt;
    std::string screen_vocabulary_prompt;
    bool execution_enabled = false;
    bool execution_shell_enabled = false;
    bool execution_desktop_enabled = false;
    bool execution_notes_enabled = false;
    std::string execution_notes_file;  // absent: "~/kivo.md"
    std::optional<std::string> execution_model;
    std::optional<std::string> execution_reasoning;
    std::optional<std::string> execution_prompt;
    std::optional<std::string> composer_edit_prompt;
    std::optional<std::string> review_system_prompt;
    std::optional<std::string> review_repair_prompt;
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
    std::optional<std::uint64_t> execution_timeout_secs;
    std::string correction_trigger;
    std::optional<std::string> dictionary;
    std::string microphone;
    bool overlay_preview_enabled = false;
    bool overlay_shortcuts_enabled = false;
    std::uint64_t pre_roll_ms = 0;
    bool archive_enabled = false;
    std::uint64_t retention_limit = 0;
    bool focused_text_enabled = false;
    bool edit_dictionary_suggestions_enabled = false;
    bool context_enabled = false;
    bool diagnostic_context_enabled = false;
    bool private_clipboard_enabled = false;
    std::string paste_shortcut;
    bool message_composer_enabled = false;
    std::string message_composer_apps;
    std::uint64_t max_recording_secs = 0;
    std::uint64_t request_timeout_secs = 0;
    std::optional<std::uint64_t> llm_timeout_ms;
    std::optional<std::uint64_t> llm_timeout_secs;

    // Reads an object; unknown keys are passed over, a required key that is
    // missing or any key of the wrong type throws kivo::Error with a
    // description of the problem (no position).
    static SettingsWire from_json(const Json& object);
    // Parses `text` (the last of repeated keys counts), then from_json. A
    // syntax error's message carries its line and column.
    static SettingsWire from_json_text(std::string_view text);
};

}  // namespace kivo::config

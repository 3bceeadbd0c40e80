// The settings table (see settings_fields.hpp): one row per key, in reading
// order, and the two orders that earlier versions fixed.

#include "config/settings_fields.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "config/default_prompts.hpp"

namespace kivo::config {

namespace {

namespace dp = default_prompts;

constexpr std::size_t prompt_max_bytes = 66'560;

constexpr std::string_view reasoning_levels[] = {"none", "low", "medium", "high"};

SettingField row(std::string_view key, FieldKind kind, FieldMember member, FieldValue fallback, FieldRule rule,
                 std::string_view help) {
    return {key, kind, FieldRole::published, FieldRead::required, member, fallback, rule, help};
}

SettingField flag(std::string_view key, bool Settings::*member, bool fallback, std::string_view help) {
    return row(key, FieldKind::flag, member, fallback, {}, help);
}

// A switch for a feature this version does not offer.
SettingField off(std::string_view key, bool Settings::*member, std::string_view fault, std::string_view help) {
    return row(key, FieldKind::flag, member, false, OffRule{fault}, help);
}

SettingField small(std::string_view key, std::uint8_t Settings::*member, std::uint8_t fallback, RangeRule range,
                   std::string_view help) {
    return row(key, FieldKind::small, member, fallback, range, help);
}

SettingField whole(std::string_view key, std::uint64_t Settings::*member, std::uint64_t fallback, RangeRule range,
                   std::string_view help) {
    return row(key, FieldKind::whole, member, fallback, range, help);
}

SettingField number(std::string_view key, double Settings::*member, double fallback, RangeRule range,
                    std::string_view help) {
    return row(key, FieldKind::number, member, fallback, range, help);
}

SettingField text(std::string_view key, std::string Settings::*member, std::string_view fallback, FieldRule rule,
                  std::string_view help) {
    return row(key, FieldKind::text, member, fallback, rule, help);
}

// One line of at most `max_bytes`, not blank.
TextRule line(std::string_view label, std::size_t max_bytes) { return {label, max_bytes}; }

// Instructions for a model: multiline, not blank.
SettingField prompt(std::string_view key, std::string Settings::*member, std::string_view fallback,
                    std::string_view label, std::string_view help) {
    return text(key, member, fallback, TextRule{label, prompt_max_bytes, true, false}, help);
}

SettingField nullable(SettingField field) {
    field.read = FieldRead::nullable;
    return field;
}

SettingField fixed(SettingField field) {
    field.read = FieldRead::fixed;
    return field;
}

SettingField hidden(SettingField field) {
    field.role = FieldRole::hidden;
    field.read = FieldRead::optional;
    return field;
}

// A key of earlier versions that the reader's conversion still reads: a text
// or a whole number, checked and left in the document.
SettingField retired(std::string_view key, FieldKind kind) {
    FieldValue type_only = kind == FieldKind::text ? FieldValue(std::string_view()) : FieldValue(std::uint64_t{0});
    return {key, kind, FieldRole::retired, FieldRead::nullable, std::monostate{}, type_only, {}, {}};
}

// A row's key is its member's name. The key and the member come from FIELD
// together so that the two cannot part.
#define FIELD(name) #name, &Settings::name

// fixed(): this version always has these on, and a document of an earlier
// one that turned one off reads as on. nullable(): absent or null, the field
// takes its default here, and the reader's conversion may derive another
// (execution_model from llm_model, the timeouts from llm_timeout_secs).
std::span<const SettingField> rows() {
    static const SettingField table[] = {
        flag(FIELD(onboarding_completed), false,
            "Whether the initial preferences have been reviewed. Existing installations keep their choices."),
        small(FIELD(onboarding_step), 0, {0, 3, "Onboarding step must be between 0 and 3"},
            "Last setup step, from 0 through 3."),
        flag(FIELD(onboarding_dismissed), false,
            "Setup was skipped and can be resumed in Settings."),
        hidden(text(FIELD(stt_backend), "soniox", {}, "")),  // the speech-to-text service, kept in history
        flag(FIELD(correction_enabled), true,
            "Correct dictation with the configured correction model. Default: true."),
        fixed(flag(FIELD(redaction_enabled), true,
            "Mask sensitive data before external correction and review requests. Default: true.")),
        fixed(flag(FIELD(dictionary_enabled), true,
            "Use the private dictionary for accepted terminology and suggestions. Default: true.")),
        flag(FIELD(history_enabled), true,
            "Keep local dictation history. Default: true."),
        text(FIELD(soniox_language_hints), "", FormRule{is_language_hint_list, "Soniox language hints are invalid"},
            "Comma-separated ISO language codes that bias Soniox recognition without restricting other languages. Default: automatic detection (empty)."),
        text(FIELD(soniox_context_text), "", TextRule{"Soniox context text", 10'000, true, true},
            "Optional free-form background sent as Soniox context.text. Maximum 10000 UTF-8 bytes. Default: empty."),
        flag(FIELD(soniox_screen_vocabulary), false,
            "Read visible screen text locally and send filtered OCR evidence to Cerebras to select recognition hints for Soniox. Off by default."),
        text(FIELD(llm_model), "qwen-3.8-27b", line("LLM model", 256),
            "Correction model identifier, up to 256 UTF-8 bytes. Default: qwen-3.8-27b."),
        number(FIELD(correction_confidence_percent), 80.0,
            {0, 100, "Correction confidence percentage must be between 0 and 100"},
            "Skip correction only when every final Soniox text token is strictly above this percentage (0–100). Default: 80."),
        text(FIELD(correction_reasoning), "none", ChoiceRule{reasoning_levels, "correction reasoning is invalid"},
            "Reasoning level for corrections. Choices: none, low, medium, or high. Default: none. Interactive dictionary reviews use at least low."),
        prompt(FIELD(correction_prompt), dp::correction_prompt, "correction prompt",
            "Instructions used to correct dictated text. Multiline text is allowed; maximum 66,560 UTF-8 bytes. Default: beta_defaults.json prompt."),
        prompt(FIELD(screen_vocabulary_prompt), dp::screen_vocabulary_prompt, "screen vocabulary prompt",
            "Selector instructions for optional Soniox screen vocabulary. Multiline; maximum 66,560 UTF-8 bytes."),
        flag(FIELD(execution_enabled), true,
            "Enable voice actions. Default: true. A separate action shortcut is used."),
        flag(FIELD(execution_shell_enabled), false,
            "Allow model-written shell commands with the user's access. Default: false."),
        flag(FIELD(execution_desktop_enabled), true,
            "Allow launching or focusing installed apps and opening HTTP/HTTPS URLs. Default: true."),
        flag(FIELD(execution_notes_enabled), true,
            "Allow explicitly requested Markdown note capture. Default: true."),
        hidden(text(FIELD(execution_notes_file), "~/kivo.md",
            FormRule{is_notes_file_path, "Notes file must be an absolute path or start with ~/"}, "")),
        nullable(text(FIELD(execution_model), "qwen-3.8-27b", line("execution model", 256),
            "Retained Cerebras execution-planning model. Maximum 256 UTF-8 bytes. Voice actions use this setting.")),
        nullable(text(FIELD(execution_reasoning), "none",
            ChoiceRule{reasoning_levels, "execution reasoning is invalid"},
            "Retained execution-planning reasoning level: none, low, medium, or high. Voice actions use this setting.")),
        nullable(prompt(FIELD(execution_prompt), dp::execution_prompt, "execution prompt",
            "Retained voice-execution planning instructions. Multiline; maximum 66,560 UTF-8 bytes. Voice actions use this setting.")),
        nullable(prompt(FIELD(composer_edit_prompt), dp::composer_edit_prompt, "composer edit prompt",
            "Instructions for editing dictated message drafts. Must request JSON with action and text fields. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new edit requests.")),
        nullable(prompt(FIELD(review_system_prompt), dp::review_system_prompt, "review system prompt",
            "Instructions for the dictionary review conversation. Return reply and entries (id, term, description); the review_contract_prompt supplies the response contract. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new review requests.")),
        nullable(prompt(FIELD(review_repair_prompt), dp::review_repair_prompt, "review repair prompt",
            "Extra instructions when a dictionary review reply repeats an answered question. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new repair requests.")),
        prompt(FIELD(correction_input_prompt), dp::correction_input_prompt, "correction input prompt",
            "Instructions preceding the raw dictation. Multiline; maximum 66,560 UTF-8 bytes."),
        prompt(FIELD(correction_screen_prompt), dp::correction_screen_prompt, "correction screen prompt",
            "Screen context instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(correction_confidence_prompt), dp::correction_confidence_prompt, "correction confidence prompt",
            "ASR confidence instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests. Use {confidence_percent} for the configured confidence threshold."),
        prompt(FIELD(correction_dictionary_prompt), dp::correction_dictionary_prompt, "correction dictionary prompt",
            "Dictionary context instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(execution_tools_prompt), dp::execution_tools_prompt, "execution tools prompt",
            "Tool selection instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(execution_catalog_prompt), dp::execution_catalog_prompt, "execution catalog prompt",
            "App catalog instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(review_unchanged_prompt), dp::review_unchanged_prompt, "review unchanged prompt",
            "Unchanged review instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(review_contract_prompt), dp::review_contract_prompt, "review contract prompt",
            "Review output instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(edit_classification_prompt), dp::edit_classification_prompt, "edit classification prompt",
            "Edit suggestions instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(clipboard_reply_prompt), dp::clipboard_reply_prompt, "clipboard reply prompt",
            "Clipboard reply instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(composer_context_prompt), dp::composer_context_prompt, "composer context prompt",
            "Composer context instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        prompt(FIELD(review_context_prompt), dp::review_context_prompt, "review context prompt",
            "Review context instructions. Multiline; maximum 66,560 UTF-8 bytes. Changes apply to new requests."),
        nullable(whole(FIELD(execution_timeout_secs), 2,
            {1, 600, "execution planning timeout must be between 1 and 600 seconds"},
            "Execution planning timeout in seconds, separate from command runtime. Range: 1 to 600. Default: 2. Voice actions use this setting.")),
        text(FIELD(correction_trigger), "correction",
            FormRule{is_trigger_word, "Correction trigger must be one word using letters, or empty to disable"},
            "One-word alphabetic trigger for corrections, or empty to disable. Maximum 80 UTF-8 bytes. Default: correction."),
        retired("dictionary", FieldKind::text),  // now part of correction_prompt
        text(FIELD(microphone), "auto", line("microphone", 512),
            "Microphone device name or selector, up to 512 UTF-8 bytes. Default: auto."),
        flag(FIELD(overlay_preview_enabled), false,
            "Show the on-screen transcript preview overlay. Default: false."),
        flag(FIELD(overlay_shortcuts_enabled), false,
            "Show keyboard shortcut hints in the overlay; hiding them does not disable shortcuts. Default: false."),
        whole(FIELD(pre_roll_ms), 195, {0, 1000, "pre-roll must be between 0 and 1000 milliseconds"},
            "Audio captured before recording begins, in milliseconds. Range: 0 to 1000. Default: 195."),
        flag(FIELD(archive_enabled), false,
            "Save recordings and transcripts to the archive. Default: false."),
        whole(FIELD(retention_limit), 200, {1, 10'000, "retention limit must be between 1 and 10000 items"},
            "Maximum number of session records to keep, including archived audio. Range: 1 to 10000. Default: 200."),
        flag(FIELD(focused_text_enabled), false,
            "Read surrounding text locally for spacing, list punctuation, and edit detection. Field text and edits are not retained in history. Requires the Kivo fcitx5 add-on. Default: false."),
        flag(FIELD(edit_dictionary_suggestions_enabled), false,
            "When surrounding-text support is enabled, send bounded edits to Cerebras for dictionary suggestions. Only proposed phrase pairs are saved for review. Default: false."),
        off(FIELD(context_enabled), "Desktop context collection is unavailable",
            "Deferred desktop-context feature. Must be false in the private beta."),
        off(FIELD(diagnostic_context_enabled), "Desktop context collection is unavailable",
            "Deferred diagnostic desktop-context and OCR feature. Must be false in the private beta."),
        flag(FIELD(private_clipboard_enabled), true,
            "Keep automatic dictation out of Omarchy clipboard history and restore the previous retained clipboard item after paste. Default: true."),
        text(FIELD(paste_shortcut), "SHIFT,Insert", line("paste shortcut", 128),
            "Keyboard shortcut used to paste output, up to 128 UTF-8 bytes. Default: SHIFT,Insert."),
        flag(FIELD(message_composer_enabled), true,
            "Dictation in a recognized messaging application opens an editable draft window instead of pasting immediately. Default: true."),
        text(FIELD(message_composer_apps), "Gmail, WhatsApp, Signal, Discord, Google Messages, HEY, Basecamp, X",
            TextRule{"message composer apps", 512, false, true},
            "Comma-separated, case-insensitive patterns matched against the focused window class and title; X matches an exact app name or x.com browser title. Default: Gmail, WhatsApp, Signal, Discord, Google Messages, HEY, Basecamp, X."),
        whole(FIELD(max_recording_secs), 500, {1, 3600, "recording limit must be between 1 and 3600 seconds"},
            "Maximum recording length, in seconds. Range: 1 to 3600. Default: 500."),
        whole(FIELD(request_timeout_secs), 60, {1, 600, "request timeout must be between 1 and 600 seconds"},
            "Transcription provider request timeout, in seconds. Range: 1 to 600. Default: 60."),
        nullable(whole(FIELD(llm_timeout_ms), 2000,
            {1, 600'000, "LLM timeout must be between 1 and 600000 milliseconds"},
            "Post-processing LLM result deadline, in milliseconds. At the limit, dictation uses the original transcript. With history enabled the request may continue up to 30 seconds for content-free diagnostics; Cancel stops it. Interactive dictionary reviews allow at least 30000 ms per attempt. Range: 1 to 600000. Default: 2000.")),
        retired("llm_timeout_secs", FieldKind::whole),  // once the only timeout, in seconds
    };
    return table;
}

#undef FIELD

// Validation reports the first fault it finds, so which of several faults a
// user is told of depends on this order, kept from before the table: these
// fields first, these last, the others in table order between.
constexpr std::string_view checked_first[] = {
    "execution_notes_file",          "onboarding_step",    "context_enabled", "diagnostic_context_enabled",
    "correction_confidence_percent", "correction_trigger",
};
constexpr std::string_view checked_last[] = {"pre_roll_ms", "retention_limit", "request_timeout_secs", "llm_timeout_ms"};

// The keys of the default document (beta_defaults_json) in the order of the
// file first shipped; a key added since follows them in table order.
constexpr std::string_view default_document_order[] = {
    "focused_text_enabled",
    "edit_dictionary_suggestions_enabled",
    "archive_enabled",
    "composer_edit_prompt",
    "context_enabled",
    "correction_confidence_percent",
    "correction_prompt",
    "correction_reasoning",
    "correction_trigger",
    "diagnostic_context_enabled",
    "execution_model",
    "execution_prompt",
    "execution_reasoning",
    "execution_timeout_secs",
    "llm_model",
    "llm_timeout_ms",
    "max_recording_secs",
    "message_composer_apps",
    "message_composer_enabled",
    "microphone",
    "overlay_preview_enabled",
    "overlay_shortcuts_enabled",
    "paste_shortcut",
    "pre_roll_ms",
    "private_clipboard_enabled",
    "request_timeout_secs",
    "retention_limit",
    "review_repair_prompt",
    "review_system_prompt",
    "screen_vocabulary_prompt",
    "soniox_context_text",
    "soniox_language_hints",
    "soniox_screen_vocabulary",
    "correction_enabled",
    "redaction_enabled",
    "dictionary_enabled",
    "history_enabled",
    "execution_enabled",
    "execution_shell_enabled",
    "execution_desktop_enabled",
    "execution_notes_enabled",
    "onboarding_completed",
    "correction_screen_prompt",
    "correction_confidence_prompt",
    "correction_dictionary_prompt",
    "execution_tools_prompt",
    "execution_catalog_prompt",
    "review_unchanged_prompt",
    "review_contract_prompt",
    "edit_classification_prompt",
    "clipboard_reply_prompt",
    "composer_context_prompt",
    "review_context_prompt",
    "correction_input_prompt",
    "onboarding_step",
    "onboarding_dismissed",
};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::span<const SettingField> setting_fields() { return rows(); }

const SettingField& setting_field(std::string_view key) {
    for (const SettingField& field : rows())
        if (field.key == key) return field;
    std::abort();  // a key named in this module that the table lacks
}

std::span<const SettingField* const> fields_in_check_order() {
    static const std::vector<const SettingField*> order = [] {
        std::vector<const SettingField*> out;
        for (std::string_view key : checked_first) out.push_back(&setting_field(key));
        for (const SettingField& field : rows()) {
            if (std::holds_alternative<std::monostate>(field.rule)) continue;
            if (listed(checked_first, field.key) || listed(checked_last, field.key)) continue;
            out.push_back(&field);
        }
        for (std::string_view key : checked_last) out.push_back(&setting_field(key));
        return out;
    }();
    return order;
}

std::span<const SettingField* const> fields_in_default_document_order() {
    static const std::vector<const SettingField*> order = [] {
        std::vector<const SettingField*> out;
        for (std::string_view key : default_document_order) out.push_back(&setting_field(key));
        for (const SettingField& field : rows())
            if (field.published() && !listed(default_document_order, field.key)) out.push_back(&field);
        return out;
    }();
    return order;
}

void assign_field(const SettingField& field, Settings& settings, const FieldValue& value) {
    visit_field(field, settings, [&](auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) member = std::get<std::string_view>(value);
        else member = std::get<T>(value);
    });
}

}  // namespace kivo::config

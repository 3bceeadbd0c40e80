// The single gate every settings value passes before it is used or saved.

#include <cmath>
#include <set>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::config {

namespace {

constexpr std::size_t prompt_max_bytes = 66'560;

bool is_reasoning_level(std::string_view value) {
    return value == "none" || value == "low" || value == "medium" || value == "high";
}

bool is_valid_notes_file(std::string_view path) {
    if (path.size() > 4096) return false;
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
    return path.starts_with("~/") || path.starts_with('/');
}

bool is_valid_trigger(std::string_view trigger) {
    if (trigger.empty()) return true;
    if (trigger.size() > 80) return false;
    for (char32_t c : unicode::decode(trigger)) {
        if (!unicode::is_alphabetic(c)) return false;
    }
    return true;
}

void require(bool ok, const char* message) {
    if (!ok) throw Error(message);
}

void require_range(std::uint64_t value, std::uint64_t low, std::uint64_t high, const char* message) {
    require(value >= low && value <= high, message);
}

}  // namespace

void validate_text_with_empty(std::string_view label, std::string_view text, std::size_t max_bytes,
                              bool multiline, bool allow_empty) {
    bool ok = text.size() <= max_bytes && (allow_empty || !unicode::is_blank(text)) &&
              text.find('\0') == std::string_view::npos;
    if (ok && !multiline) {
        for (char32_t c : unicode::decode(text)) {
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) throw Error(std::string(label) + " is invalid");
}

std::vector<std::string> soniox_language_hint_list(std::string_view hints) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start <= hints.size()) {
        std::size_t comma = hints.find(',', start);
        std::size_t end = comma == std::string_view::npos ? hints.size() : comma;
        std::string piece = unicode::trim(hints.substr(start, end - start));
        if (!piece.empty()) list.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return list;
}

void validate_soniox_language_hints(std::string_view hints) {
    constexpr const char* message = "Soniox language hints are invalid";
    auto list = soniox_language_hint_list(hints);
    require(list.size() <= 20, message);
    std::set<std::string_view> seen;
    for (const std::string& hint : list) {
        require(hint.size() >= 2 && hint.size() <= 16, message);
        for (char c : hint) require((c >= 'a' && c <= 'z') || c == '-', message);
        require(seen.insert(hint).second, message);
    }
}

void Settings::validate() const {
    require(is_valid_notes_file(execution_notes_file), "Notes file must be an absolute path or start with ~/");
    require(onboarding_step <= 3, "Onboarding step must be between 0 and 3");
    require(!context_enabled && !diagnostic_context_enabled, "Desktop context collection is unavailable");
    require(std::isfinite(correction_confidence_percent) && correction_confidence_percent >= 0 &&
                correction_confidence_percent <= 100,
            "Correction confidence percentage must be between 0 and 100");
    require(is_valid_trigger(correction_trigger),
            "Correction trigger must be one word using letters, or empty to disable");
    validate_soniox_language_hints(soniox_language_hints);
    validate_text_with_empty("Soniox context text", soniox_context_text, 10'000, true, true);
    validate_text_with_empty("LLM model", llm_model, 256, false, false);
    require(is_reasoning_level(correction_reasoning), "correction reasoning is invalid");
    validate_text_with_empty("correction prompt", correction_prompt, prompt_max_bytes, true, false);
    validate_text_with_empty("screen vocabulary prompt", screen_vocabulary_prompt, prompt_max_bytes, true, false);
    validate_text_with_empty("execution model", execution_model, 256, false, false);
    require(is_reasoning_level(execution_reasoning), "execution reasoning is invalid");
    validate_text_with_empty("execution prompt", execution_prompt, prompt_max_bytes, true, false);

    const std::pair<const char*, const std::string*> prompts[] = {
        {"composer edit prompt", &composer_edit_prompt},
        {"review system prompt", &review_system_prompt},
        {"review repair prompt", &review_repair_prompt},
        {"correction input prompt", &correction_input_prompt},
        {"correction screen prompt", &correction_screen_prompt},
        {"correction confidence prompt", &correction_confidence_prompt},
        {"correction dictionary prompt", &correction_dictionary_prompt},
        {"execution tools prompt", &execution_tools_prompt},
        {"execution catalog prompt", &execution_catalog_prompt},
        {"review unchanged prompt", &review_unchanged_prompt},
        {"review contract prompt", &review_contract_prompt},
        {"edit classification prompt", &edit_classification_prompt},
        {"clipboard reply prompt", &clipboard_reply_prompt},
        {"composer context prompt", &composer_context_prompt},
        {"review context prompt", &review_context_prompt},
    };
    for (const auto& [label, text] : prompts) validate_text_with_empty(label, *text, prompt_max_bytes, true, false);

    require_range(execution_timeout_secs, 1, 600, "execution planning timeout must be between 1 and 600 seconds");
    validate_text_with_empty("microphone", microphone, 512, false, false);
    validate_text_with_empty("paste shortcut", paste_shortcut, 128, false, false);
    validate_text_with_empty("message composer apps", message_composer_apps, 512, false, true);
    require_range(max_recording_secs, 1, 3600, "recording limit must be between 1 and 3600 seconds");
    require_range(pre_roll_ms, 0, 1000, "pre-roll must be between 0 and 1000 milliseconds");
    require_range(retention_limit, 1, 10'000, "retention limit must be between 1 and 10000 items");
    require_range(request_timeout_secs, 1, 600, "request timeout must be between 1 and 600 seconds");
    require_range(llm_timeout_ms, 1, 600'000, "LLM timeout must be between 1 and 600000 milliseconds");
}

}  // namespace kivo::config

// Reading settings documents: the reading form, the conversion with its
// legacy rules, and the document reader that fills missing keys from the
// embedded defaults.

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/default_prompts.hpp"
#include "config/settings.hpp"
#include "config/settings_wire.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::config {

namespace {

// SHA-256 digests of default texts that earlier versions wrote; a stored text
// matching one of them is replaced by the current default. This version has
// no earlier defaults of these texts.
constexpr std::span<const std::string_view> outdated_execution_prompts{};
constexpr std::span<const std::string_view> outdated_review_system_prompts{};
constexpr std::span<const std::string_view> outdated_review_contract_prompts{};

constexpr std::string_view legacy_dictionary_heading = "\n\nLegacy dictionary corrections:\n";

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// How a value found in a document is named in a type error.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + dump_compact(value) + "`";
        case Json::value_t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            constexpr std::size_t shown = 64;
            if (unicode::scalar_count(text) <= shown) return "string " + dump_compact(value);
            return "string " + dump_compact(Json(unicode::truncate_scalars(text, shown) + "…"));
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

[[noreturn]] void type_error(std::string_view key, const Json& found, std::string_view expected) {
    throw Error(std::string(key) + ": invalid type: " + describe(found) + ", expected " + std::string(expected));
}

[[noreturn]] void range_error(std::string_view key, const Json& found, std::string_view expected) {
    throw Error(std::string(key) + ": invalid value: " + describe(found) + ", expected " + std::string(expected));
}

class WireReader {
public:
    explicit WireReader(const Json& object) : object_(object) {}

    bool boolean(std::string_view key) { return read_bool(key, required(key)); }
    std::string text(std::string_view key) { return read_string(key, required(key)); }
    std::uint64_t u64(std::string_view key) { return read_u64(key, required(key)); }

    std::uint8_t u8(std::string_view key) {
        const Json& value = required(key);
        std::uint64_t v = read_unsigned(key, value, "an unsigned 8-bit integer");
        if (v > std::numeric_limits<std::uint8_t>::max()) range_error(key, value, "an unsigned 8-bit integer");
        return static_cast<std::uint8_t>(v);
    }

    double number(std::string_view key) {
        const Json& value = required(key);
        if (!value.is_number()) type_error(key, value, "a floating-point number");
        return value.get<double>();
    }

    std::string defaulted_text(std::string_view key, std::string_view fallback) {
        const Json* value = find(key);
        if (!value) return std::string(fallback);
        return read_string(key, *value);
    }

    std::optional<std::string> optional_text(std::string_view key) {
        const Json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        return read_string(key, *value);
    }

    std::optional<std::uint64_t> optional_u64(std::string_view key) {
        const Json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        return read_u64(key, *value);
    }

private:
    const Json* find(std::string_view key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    const Json& required(std::string_view key) const {
        const Json* value = find(key);
        if (!value) throw Error("missing field `" + std::string(key) + "`");
        return *value;
    }

    static bool read_bool(std::string_view key, const Json& value) {
        if (!value.is_boolean()) type_error(key, value, "a boolean");
        return value.get<bool>();
    }

    static std::string read_string(std::string_view key, const Json& value) {
        if (!value.is_string()) type_error(key, value, "a string");
        return value.get<std::string>();
    }

    static std::uint64_t read_u64(std::string_view key, const Json& value) {
        return read_unsigned(key, value, "an unsigned 64-bit integer");
    }

    static std::uint64_t read_unsigned(std::string_view key, const Json& value, std::string_view expected) {
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            if (v < 0) range_error(key, value, expected);
            return static_cast<std::uint64_t>(v);
        }
        type_error(key, value, expected);
    }

    const Json& object_;
};

// The parser's own text ("parse error at line 1, column 2: ...") as the message.
Json parse_keep_last(std::string_view text) {
    try {
        return parse_json_checked(text, {});
    } catch (const Error& e) {
        throw Error(e.causes().empty() ? e.message() : e.causes().front());
    }
}

std::uint64_t saturating_times_1000(std::uint64_t secs) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return secs > max / 1000 ? max : secs * 1000;
}

}  // namespace

SettingsWire SettingsWire::from_json(const Json& object) {
    if (!object.is_object()) throw Error("invalid type: " + describe(object) + ", expected a settings object");
    WireReader r(object);
    SettingsWire w;
    w.onboarding_completed = r.boolean("onboarding_completed");
    w.onboarding_step = r.u8("onboarding_step");
    w.onboarding_dismissed = r.boolean("onboarding_dismissed");
    w.stt_backend = r.defaulted_text("stt_backend", default_historical_backend());
    w.correction_enabled = r.boolean("correction_enabled");
    w.history_enabled = r.boolean("history_enabled");
    w.soniox_language_hints = r.text("soniox_language_hints");
    w.soniox_context_text = r.text("soniox_context_text");
    w.soniox_screen_vocabulary = r.boolean("soniox_screen_vocabulary");
    w.llm_model = r.text("llm_model");
    w.correction_confidence_percent = r.number("correction_confidence_percent");
    w.correction_reasoning = r.text("correction_reasoning");
    w.correction_prompt = r.text("correction_prompt");
    w.screen_vocabulary_prompt = r.text("screen_vocabulary_prompt");
    w.execution_enabled = r.boolean("execution_enabled");
    w.execution_shell_enabled = r.boolean("execution_shell_enabled");
    w.execution_desktop_enabled = r.boolean("execution_desktop_enabled");
    w.execution_notes_enabled = r.boolean("execution_notes_enabled");
    w.execution_notes_file = r.defaulted_text("execution_notes_file", default_legacy_notes_file());
    w.execution_model = r.optional_text("execution_model");
    w.execution_reasoning = r.optional_text("execution_reasoning");
    w.execution_prompt = r.optional_text("execution_prompt");
    w.composer_edit_prompt = r.optional_text("composer_edit_prompt");
    w.review_system_prompt = r.optional_text("review_system_prompt");
    w.review_repair_prompt = r.optional_text("review_repair_prompt");
    w.correction_input_prompt = r.text("correction_input_prompt");
    w.correction_screen_prompt = r.text("correction_screen_prompt");
    w.correction_confidence_prompt = r.text("correction_confidence_prompt");
    w.correction_dictionary_prompt = r.text("correction_dictionary_prompt");
    w.execution_tools_prompt = r.text("execution_tools_prompt");
    w.execution_catalog_prompt = r.text("execution_catalog_prompt");
    w.review_unchanged_prompt = r.text("review_unchanged_prompt");
    w.review_contract_prompt = r.text("review_contract_prompt");
    w.edit_classification_prompt = r.text("edit_classification_prompt");
    w.clipboard_reply_prompt = r.text("clipboard_reply_prompt");
    w.composer_context_prompt = r.text("composer_context_prompt");
    w.review_context_prompt = r.text("review_context_prompt");
    w.execution_timeout_secs = r.optional_u64("execution_timeout_secs");
    w.correction_trigger = r.text("correction_trigger");
    w.dictionary = r.optional_text("dictionary");
    w.microphone = r.text("microphone");
    w.overlay_preview_enabled = r.boolean("overlay_preview_enabled");
    w.overlay_shortcuts_enabled = r.boolean("overlay_shortcuts_enabled");
    w.pre_roll_ms = r.u64("pre_roll_ms");
    w.archive_enabled = r.boolean("archive_enabled");
    w.retention_limit = r.u64("retention_limit");
    w.focused_text_enabled = r.boolean("focused_text_enabled");
    w.edit_dictionary_suggestions_enabled = r.boolean("edit_dictionary_suggestions_enabled");
    w.context_enabled = r.boolean("context_enabled");
    w.diagnostic_context_enabled = r.boolean("diagnostic_context_enabled");
    w.private_clipboard_enabled = r.boolean("private_clipboard_enabled");
    w.paste_shortcut = r.text("paste_shortcut");
    w.message_composer_enabled = r.boolean("message_composer_enabled");
    w.message_composer_apps = r.text("message_composer_apps");
    w.max_recording_secs = r.u64("max_recording_secs");
    w.request_timeout_secs = r.u64("request_timeout_secs");
    w.llm_timeout_ms = r.optional_u64("llm_timeout_ms");
    w.llm_timeout_secs = r.optional_u64("llm_timeout_secs");
    return w;
}

SettingsWire SettingsWire::from_json_text(std::string_view text) {
    return from_json(parse_keep_last(text));
}

Settings Settings::from(const SettingsWire& w) {
    namespace dp = default_prompts;
    Settings s;
    s.onboarding_completed = w.onboarding_completed;
    s.onboarding_step = w.onboarding_step;
    s.onboarding_dismissed = w.onboarding_dismissed;
    s.correction_enabled = w.correction_enabled;
    s.redaction_enabled = true;
    s.dictionary_enabled = true;
    s.history_enabled = w.history_enabled;
    s.soniox_language_hints = w.soniox_language_hints;
    s.soniox_context_text = w.soniox_context_text;
    s.soniox_screen_vocabulary = w.soniox_screen_vocabulary;
    s.llm_model = w.llm_model;
    s.correction_confidence_percent = w.correction_confidence_percent;
    s.correction_reasoning = w.correction_reasoning;

    s.correction_prompt = w.correction_prompt;
    if (w.dictionary && !w.dictionary->empty()) {
        std::string block = std::string(legacy_dictionary_heading) + *w.dictionary;
        if (!s.correction_prompt.ends_with(block)) s.correction_prompt += block;
    }
    s.screen_vocabulary_prompt = w.screen_vocabulary_prompt == dp::earlier_screen_vocabulary_prompt
                                     ? std::string(dp::screen_vocabulary_prompt)
                                     : w.screen_vocabulary_prompt;

    s.execution_enabled = w.execution_enabled;
    s.execution_shell_enabled = w.execution_shell_enabled;
    s.execution_desktop_enabled = w.execution_desktop_enabled;
    s.execution_notes_enabled = w.execution_notes_enabled;
    s.execution_model = w.execution_model.value_or(w.llm_model);
    s.execution_reasoning = w.execution_reasoning.value_or(w.correction_reasoning);

    auto current_or_default = [](const std::optional<std::string>& given, std::string_view fallback,
                                 std::span<const std::string_view> outdated) {
        if (!given || matches_prompt_hash(*given, outdated)) return std::string(fallback);
        return *given;
    };
    s.execution_prompt = current_or_default(w.execution_prompt, dp::execution_prompt, outdated_execution_prompts);
    s.composer_edit_prompt = w.composer_edit_prompt.value_or(std::string(dp::composer_edit_prompt));
    s.review_system_prompt =
        current_or_default(w.review_system_prompt, dp::review_system_prompt, outdated_review_system_prompts);
    s.review_repair_prompt = w.review_repair_prompt.value_or(std::string(dp::review_repair_prompt));
    s.correction_input_prompt = w.correction_input_prompt;
    s.correction_screen_prompt = w.correction_screen_prompt;
    s.correction_confidence_prompt = w.correction_confidence_prompt;
    s.correction_dictionary_prompt = w.correction_dictionary_prompt;
    s.execution_tools_prompt = w.execution_tools_prompt;
    s.execution_catalog_prompt = w.execution_catalog_prompt;
    s.review_unchanged_prompt = w.review_unchanged_prompt;
    s.review_contract_prompt = matches_prompt_hash(w.review_contract_prompt, outdated_review_contract_prompts)
                                   ? std::string(dp::review_contract_prompt)
                                   : w.review_contract_prompt;
    s.edit_classification_prompt = w.edit_classification_prompt;
    s.clipboard_reply_prompt = w.clipboard_reply_prompt;
    s.composer_context_prompt = w.composer_context_prompt;
    s.review_context_prompt = w.review_context_prompt;

    if (w.execution_timeout_secs) s.execution_timeout_secs = *w.execution_timeout_secs;
    else if (w.llm_timeout_secs) s.execution_timeout_secs = *w.llm_timeout_secs;
    else s.execution_timeout_secs = 60;

    s.correction_trigger = w.correction_trigger;
    s.microphone = w.microphone;
    s.overlay_preview_enabled = w.overlay_preview_enabled;
    s.overlay_shortcuts_enabled = w.overlay_shortcuts_enabled;
    s.pre_roll_ms = w.pre_roll_ms;
    s.archive_enabled = w.archive_enabled;
    s.retention_limit = w.retention_limit;
    s.focused_text_enabled = w.focused_text_enabled;
    s.edit_dictionary_suggestions_enabled = w.edit_dictionary_suggestions_enabled;
    s.context_enabled = w.context_enabled;
    s.diagnostic_context_enabled = w.diagnostic_context_enabled;
    s.private_clipboard_enabled = w.private_clipboard_enabled;
    s.paste_shortcut = w.paste_shortcut;
    s.message_composer_enabled = w.message_composer_enabled;
    s.message_composer_apps = w.message_composer_apps;
    s.max_recording_secs = w.max_recording_secs;
    s.request_timeout_secs = w.request_timeout_secs;

    if (w.llm_timeout_ms) s.llm_timeout_ms = *w.llm_timeout_ms;
    else if (w.llm_timeout_secs) s.llm_timeout_ms = saturating_times_1000(*w.llm_timeout_secs);
    else s.llm_timeout_ms = 60000;

    s.stt_backend = w.stt_backend;
    s.execution_notes_file = w.execution_notes_file;
    return s;
}

Settings Settings::defaults() {
    try {
        return from(SettingsWire::from_json_text(beta_defaults_json));
    } catch (const Error& e) {
        fatal("beta_defaults.json must contain valid settings: " + e.message());
    }
}

Settings Settings::from_json(const Json& document) {
    if (!document.is_object()) throw Error("settings must be an object");

    Json filled;
    try {
        filled = Json::parse(beta_defaults_json.begin(), beta_defaults_json.end());
    } catch (const nlohmann::json::exception&) {
        fatal("beta_defaults.json must be valid JSON");
    }
    if (!filled.is_object()) fatal("beta defaults must be an object");

    auto has = [&](const char* key) { return document.contains(key); };
    // A document from before first-run setup existed belongs to a set-up user.
    if (!has("onboarding_completed")) filled["onboarding_completed"] = true;
    // Leave legacy-derived values to the conversion instead of the defaults.
    if (has("llm_timeout_secs") && !has("llm_timeout_ms")) filled.erase("llm_timeout_ms");
    if (has("llm_model") && !has("execution_model")) filled.erase("execution_model");
    if (has("correction_reasoning") && !has("execution_reasoning")) filled.erase("execution_reasoning");
    if (has("llm_timeout_secs") && !has("execution_timeout_secs")) filled.erase("execution_timeout_secs");
    for (const auto& [key, value] : document.items()) filled[key] = value;

    return from(SettingsWire::from_json(filled));
}

Settings Settings::from_json_text(std::string_view text) {
    return from_json(parse_keep_last(text));
}

bool matches_prompt_hash(std::string_view text, std::span<const std::string_view> digests) {
    if (digests.empty()) return false;
    std::string digest = sha256_hex(unicode::trim(text));
    for (std::string_view d : digests) {
        if (d == digest) return true;
    }
    return false;
}

std::string_view default_historical_backend() { return "soniox"; }
std::string_view default_legacy_notes_file() { return "~/kivo.md"; }

}  // namespace kivo::config

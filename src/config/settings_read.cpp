// Reading settings documents: the reading form (the settings table read
// strictly), the conversion with its legacy rules, and the document reader
// that fills missing keys from the defaults.

#include <cstdlib>
#include <limits>
#include <optional>

#include "config/default_prompts.hpp"
#include "config/settings.hpp"
#include "config/settings_fields.hpp"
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

// Used both to append the block and to recognise it. With a changed text, Settings::from would
// miss a block already in a prompt and append a second one.
constexpr std::string_view legacy_dictionary_heading = "\n\nLegacy dictionary corrections:\n";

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
            // Longer texts, such as whole prompts, are cut to keep the error short: 64 scalars are
            // shown in full, 65 become the first 64 and an ellipsis. The cut comes before the
            // dump, so the quotes and escapes stay whole.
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

// For a value of the wrong kind. The number 5 under `correction_prompt` gives: correction_prompt:
// invalid type: integer `5`, expected a string.
[[noreturn]] void type_error(std::string_view key, const Json& found, std::string_view expected) {
    throw Error(std::string(key) + ": invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// For a whole number of the right kind that does not fit, such as -1, or 256 in an 8-bit field.
[[noreturn]] void range_error(std::string_view key, const Json& found, std::string_view expected) {
    throw Error(std::string(key) + ": invalid value: " + describe(found) + ", expected " + std::string(expected));
}

// The unsigned test comes first because is_number_integer also holds for unsigned values, and
// those above the signed maximum would not survive the int64 read. A signed value that is not
// negative is accepted as well. 1.0 is a type error, since it is stored as floating point.
std::uint64_t read_unsigned(std::string_view key, const Json& value, std::string_view expected) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) range_error(key, value, expected);
        return static_cast<std::uint64_t>(v);
    }
    type_error(key, value, expected);
}

// The value found under a field's key, strictly of the field's kind. A text is
// a view into `value`.
FieldValue read_value(const SettingField& field, const Json& value) {
    switch (field.kind) {
        case FieldKind::flag:
            if (!value.is_boolean()) type_error(field.key, value, "a boolean");
            return value.get<bool>();
        case FieldKind::small: {
            std::uint64_t v = read_unsigned(field.key, value, "an unsigned 8-bit integer");
            // Checked before the cast, which would otherwise wrap 256 to 0.
            if (v > std::numeric_limits<std::uint8_t>::max()) range_error(field.key, value, "an unsigned 8-bit integer");
            return static_cast<std::uint8_t>(v);
        }
        case FieldKind::whole:
            return read_unsigned(field.key, value, "an unsigned 64-bit integer");
        case FieldKind::number:
            // Whole numbers are accepted too: 1 reads as 1.0.
            if (!value.is_number()) type_error(field.key, value, "a floating-point number");
            return value.get<double>();
        case FieldKind::text:
            if (!value.is_string()) type_error(field.key, value, "a string");
            return std::string_view(value.get_ref<const std::string&>());
    }
    // Reached only if `kind` holds something outside the enumeration.
    std::abort();
}

// Null means the key is absent; a key whose value is JSON null gives a pointer to that value, and
// callers rely on the difference. The pointer is into `object` and lives no longer than it.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The parser's own text ("parse error at line 1, column 2: ...") as the message.
Json parse_keep_last(std::string_view text) {
    try {
        return parse_json_checked(text, {});
    } catch (const Error& e) {
        throw Error(e.causes().empty() ? e.message() : e.causes().front());
    }
}

// Stops at the maximum where the product would wrap to a small timeout: 18446744073709551 seconds
// is the last value that is multiplied, and one more gives the maximum.
std::uint64_t saturating_times_1000(std::uint64_t secs) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return secs > max / 1000 ? max : secs * 1000;
}

}  // namespace

// The strict reader: it walks the table in order, and the first row that fails decides the error.
// A JSON null counts as absent only for a nullable row; for a required or optional one it goes on
// to read_value and is a type error.
SettingsWire SettingsWire::from_json(Json object) {
    if (!object.is_object()) throw Error("invalid type: " + describe(object) + ", expected a settings object");
    SettingsWire w;
    for (const SettingField& field : setting_fields()) {
        const Json* value = find(object, field.key);
        switch (field.read) {
            case FieldRead::required:
                if (!value) throw Error("missing field `" + std::string(field.key) + "`");
                break;
            case FieldRead::nullable:
                if (value && value->is_null()) value = nullptr;
                break;
            case FieldRead::optional:
                break;
            // Whatever the document holds under this key is ignored, without even a type check.
            case FieldRead::fixed:
                value = nullptr;
                break;
        }
        // read_value also runs for retired keys, so their types are checked here, before
        // Settings::from takes them straight out of the document.
        assign_field(field, w.found, value ? read_value(field, *value) : field.fallback);
    }
    // Moved only after the loop, since `value` and the text views point into `object`. The
    // document is kept because `found` no longer shows whether a value was given or is the
    // default.
    w.document = std::move(object);
    return w;
}

// No defaults are filled in first, so a missing required key is an error here, unlike in
// Settings::from_json_text.
SettingsWire SettingsWire::from_json_text(std::string_view text) {
    return from_json(parse_keep_last(text));
}

bool SettingsWire::unset(std::string_view key) const {
    const Json* value = find(document, key);
    return !value || value->is_null();
}

// Starts from the values as read and replaces those that an older document expresses differently.
// It asks `unset`, not the value, whether a key was given, so a setting written out with its
// default value is left alone.
Settings Settings::from(const SettingsWire& w) {
    namespace dp = default_prompts;
    Settings s = w.found;

    // Earlier versions kept corrections in a dictionary text of their own.
    if (!w.unset("dictionary")) {
        const auto& dictionary = w.document.at("dictionary").get_ref<const std::string&>();
        std::string block = std::string(legacy_dictionary_heading) + dictionary;
        // The ends_with test keeps a document that holds both the dictionary and the merged prompt
        // from gaining the block again at each read. An empty dictionary adds nothing, not even
        // the heading.
        if (!dictionary.empty() && !s.correction_prompt.ends_with(block)) s.correction_prompt += block;
    }
    // Only an exact match is replaced; a text the user has edited stays.
    if (s.screen_vocabulary_prompt == dp::earlier_screen_vocabulary_prompt)
        s.screen_vocabulary_prompt = dp::screen_vocabulary_prompt;
    if (matches_prompt_hash(s.execution_prompt, outdated_execution_prompts)) s.execution_prompt = dp::execution_prompt;
    if (matches_prompt_hash(s.review_system_prompt, outdated_review_system_prompts))
        s.review_system_prompt = dp::review_system_prompt;
    if (matches_prompt_hash(s.review_contract_prompt, outdated_review_contract_prompts))
        s.review_contract_prompt = dp::review_contract_prompt;

    // Voice actions once shared the correction's model, reasoning and
    // timeout, the last in seconds.
    if (w.unset("execution_model")) s.execution_model = s.llm_model;
    if (w.unset("execution_reasoning")) s.execution_reasoning = s.correction_reasoning;
    std::optional<std::uint64_t> legacy_secs;
    if (!w.unset("llm_timeout_secs")) legacy_secs = w.document.at("llm_timeout_secs").get<std::uint64_t>();
    // A given newer key wins over the old one. With `llm_timeout_secs` 30 and neither newer key,
    // voice actions get 30 seconds and the correction 30000 ms; with none of the three, 60 seconds
    // and 60000 ms.
    if (w.unset("execution_timeout_secs")) s.execution_timeout_secs = legacy_secs.value_or(60);
    if (w.unset("llm_timeout_ms")) s.llm_timeout_ms = legacy_secs ? saturating_times_1000(*legacy_secs) : 60000;
    return s;
}

Settings Settings::from_json(const Json& document) {
    if (!document.is_object()) throw Error("settings must be an object");

    // Starting from the defaults lets a partial document pass the strict reader, which refuses
    // missing required keys.
    Json filled = default_settings_document();
    auto has = [&](const char* key) { return document.contains(key); };
    // A document from before first-run setup existed belongs to a set-up user.
    if (!has("onboarding_completed")) filled["onboarding_completed"] = true;
    // Leave legacy-derived values to the conversion instead of the defaults.
    if (has("llm_timeout_secs") && !has("llm_timeout_ms")) filled.erase("llm_timeout_ms");
    // With `llm_model` given and `execution_model` not, the default would look like a choice and
    // hide the value to be inherited; erased, it is unset, and Settings::from copies `llm_model`.
    // When both are missing, the defaults stay.
    if (has("llm_model") && !has("execution_model")) filled.erase("execution_model");
    if (has("correction_reasoning") && !has("execution_reasoning")) filled.erase("execution_reasoning");
    if (has("llm_timeout_secs") && !has("execution_timeout_secs")) filled.erase("execution_timeout_secs");
    // Goes last, so the document's values win. It cannot bring back an erased key, since those
    // were erased for being absent from the document. A null is copied too and replaces the
    // default.
    for (const auto& [key, value] : document.items()) filled[key] = value;

    return from(SettingsWire::from_json(std::move(filled)));
}

Settings Settings::from_json_text(std::string_view text) {
    return from_json(parse_keep_last(text));
}

// The text is trimmed before hashing, so blank space around a stored prompt does not matter; the
// digests must be of trimmed text, in the hex form that sha256_hex returns.
bool matches_prompt_hash(std::string_view text, std::span<const std::string_view> digests) {
    if (digests.empty()) return false;
    std::string digest = sha256_hex(unicode::trim(text));
    for (std::string_view d : digests) {
        if (d == digest) return true;
    }
    return false;
}

}  // namespace kivo::config

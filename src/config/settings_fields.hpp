#pragma once
// The settings table: one row for every key of a settings document that the
// reader reads, in the order it reads them. The 56 documented settings come
// in their published order, with the two hidden fields and the two keys of
// earlier versions that are still read between them. The published form, the
// revision, the reader, the defaults, the help and validation all walk these
// rows; what a row cannot say (a value derived from another, a text of
// earlier versions replaced) is the reader's conversion (settings_read.cpp).
//
// A new setting is its member in Settings and its row in settings_fields.cpp
// (key, default, rule, help), placed where it belongs in the published form;
// a prompt's default text goes in default_prompts.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "config/settings.hpp"

namespace kivo::config {

// How a value is written in the document.
enum class FieldKind {
    flag,    // true or false
    small,   // a whole number up to 255
    whole,   // a whole number of 64 bits
    number,  // a floating-point number
    text,
};

enum class FieldRole {
    published,  // a documented key: written, compared, revised and explained
    hidden,     // carried with the record and read when present, never written
    retired,    // an earlier version's key: its type is checked and the conversion reads it
};

enum class FieldRead {
    required,  // must be present (the lenient reader fills it from the defaults)
    nullable,  // absent or null: the default, or what the conversion derives
    optional,  // absent: the default; present, it must have its type
    fixed,     // never read: always the default
};

// Text of at most `max_bytes`, not blank unless `allow_empty`, no NUL, and no
// control characters unless `multiline`. Refused as "<label> is invalid".
struct TextRule {
    std::string_view label;
    std::size_t max_bytes;
    bool multiline = false;
    bool allow_empty = false;
};
// A number from `low` to `high`, both included (a floating-point one finite).
struct RangeRule {
    std::uint64_t low;
    std::uint64_t high;
    std::string_view fault;
};
// One of a few words.
struct ChoiceRule {
    std::span<const std::string_view> choices;
    std::string_view fault;
};
// A text with a form of its own (a path, a word, a list).
struct FormRule {
    bool (*accepts)(std::string_view);
    std::string_view fault;
};
// A switch that must stay off.
struct OffRule {
    std::string_view fault;
};
using FieldRule = std::variant<std::monostate, TextRule, RangeRule, ChoiceRule, FormRule, OffRule>;

// The member a row reads into and writes from; none for a retired key.
using FieldMember = std::variant<std::monostate, bool Settings::*, std::uint8_t Settings::*,
                                 std::uint64_t Settings::*, double Settings::*, std::string Settings::*>;
// A value of one of the kinds above.
using FieldValue = std::variant<bool, std::uint8_t, std::uint64_t, double, std::string_view>;

struct SettingField {
    std::string_view key;
    FieldKind kind;
    FieldRole role;
    FieldRead read;
    FieldMember member;
    FieldValue fallback;  // the default
    FieldRule rule;
    std::string_view help;  // published keys only

    bool published() const { return role == FieldRole::published; }
};

// Every row, in reading order.
std::span<const SettingField> setting_fields();
// The row of `key`, which must be in the table.
const SettingField& setting_field(std::string_view key);
// The rows with a rule, in the order validation checks them.
std::span<const SettingField* const> fields_in_check_order();
// The published rows in the order of the embedded default document.
std::span<const SettingField* const> fields_in_default_document_order();

// Calls f(value) with the field's member in `settings` as its own type;
// nothing for a retired key.
template <class S, class F>
void visit_field(const SettingField& field, S& settings, F&& f) {
    std::visit(
        [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), std::monostate>) f(settings.*member);
        },
        field.member);
}

// The published keys with their defaults, as the lenient reader starts from.
const Json& default_settings_document();

// Stores `value`, which has the field's kind, in the field's member.
void assign_field(const SettingField& field, Settings& settings, const FieldValue& value);

// The forms the table's rules refer to (settings_validate.cpp).
bool is_notes_file_path(std::string_view path);
bool is_trigger_word(std::string_view trigger);
bool is_language_hint_list(std::string_view hints);

}  // namespace kivo::config

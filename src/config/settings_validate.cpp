// The single gate every settings value passes before it is used or saved:
// the rules of the settings table, checked in the table's check order.

#include <algorithm>
#include <cmath>
#include <set>

#include "config/settings.hpp"
#include "config/settings_fields.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::config {

namespace {

void require(bool ok, std::string_view fault) {
    if (!ok) throw Error(std::string(fault));
}

bool in_range(const SettingField& field, const Settings& settings, const RangeRule& range) {
    bool ok = false;
    visit_field(field, settings, [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, double>)
            ok = std::isfinite(value) && value >= static_cast<double>(range.low) &&
                 value <= static_cast<double>(range.high);
        else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint64_t>)
            ok = value >= range.low && value <= range.high;
    });
    return ok;
}

const std::string& text_of(const SettingField& field, const Settings& settings) {
    return settings.*std::get<std::string Settings::*>(field.member);
}

void check(const SettingField& field, const Settings& settings) {
    if (const auto* rule = std::get_if<TextRule>(&field.rule)) {
        validate_text_with_empty(rule->label, text_of(field, settings), rule->max_bytes, rule->multiline,
                                 rule->allow_empty);
    } else if (const auto* rule = std::get_if<RangeRule>(&field.rule)) {
        require(in_range(field, settings, *rule), rule->fault);
    } else if (const auto* rule = std::get_if<ChoiceRule>(&field.rule)) {
        const std::string& value = text_of(field, settings);
        require(std::find(rule->choices.begin(), rule->choices.end(), value) != rule->choices.end(), rule->fault);
    } else if (const auto* rule = std::get_if<FormRule>(&field.rule)) {
        require(rule->accepts(text_of(field, settings)), rule->fault);
    } else if (const auto* rule = std::get_if<OffRule>(&field.rule)) {
        require(!(settings.*std::get<bool Settings::*>(field.member)), rule->fault);
    }
}

}  // namespace

bool is_notes_file_path(std::string_view path) {
    if (path.size() > 4096) return false;
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
    return path.starts_with("~/") || path.starts_with('/');
}

bool is_trigger_word(std::string_view trigger) {
    if (trigger.empty()) return true;
    if (trigger.size() > 80) return false;
    for (char32_t c : unicode::decode(trigger)) {
        if (!unicode::is_alphabetic(c)) return false;
    }
    return true;
}

bool is_language_hint_list(std::string_view hints) {
    auto list = soniox_language_hint_list(hints);
    if (list.size() > 20) return false;
    std::set<std::string_view> seen;
    for (const std::string& hint : list) {
        if (hint.size() < 2 || hint.size() > 16) return false;
        for (char c : hint)
            if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
        if (!seen.insert(hint).second) return false;
    }
    return true;
}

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
    require(is_language_hint_list(hints), std::get<FormRule>(setting_field("soniox_language_hints").rule).fault);
}

void Settings::validate() const {
    for (const SettingField* field : fields_in_check_order()) check(*field, *this);
}

}  // namespace kivo::config

#include "shortcuts/chord.hpp"

#include <array>
#include <vector>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "shortcuts/names.hpp"

namespace kivo::shortcuts {

namespace {

// Hyprland's modifier bits, in canonical order.
struct Modifier {
    const char* name;
    std::uint64_t bit;
};
constexpr std::array<Modifier, 5> kModifiers{{{"CTRL", 4}, {"ALT", 8}, {"SHIFT", 1}, {"SUPER", 64}, {"MOD3", 32}}};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_key(const std::string& key) {
    if (key == "SPACE") return true;
    if (key.size() == 1) return ascii_alnum(key[0]);
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        for (std::size_t i = 1; i < key.size(); ++i)
            if (key[i] < '0' || key[i] > '9') return false;
        if (key[1] == '0') return false;
        int n = std::stoi(key.substr(1));
        return n >= 1 && n <= 11;
    }
    return false;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

// The key code Hyprland reports for the key on a US QWERTY keyboard.
std::optional<std::uint64_t> key_code(const std::string& key) {
    if (key == "SPACE") return 65;
    if (key == "F11") return 95;
    if (key.size() >= 2 && key[0] == 'F') return 66 + std::stoi(key.substr(1));
    if (key.size() != 1) return std::nullopt;
    char c = key[0];
    if (c == '0') return 19;
    if (c >= '1' && c <= '9') return 10 + (c - '1');
    for (auto [row, first] : {std::pair{"QWERTYUIOP", 24}, {"ASDFGHJKL", 38}, {"ZXCVBNM", 52}}) {
        std::string_view letters(row);
        if (auto at = letters.find(c); at != std::string_view::npos) return first + at;
    }
    return std::nullopt;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

}  // namespace

std::string normalize(std::string_view chord) {
    if (chord.empty()) return {};
    auto parts = split(chord, "+");
    for (auto& part : parts) {
        part = unicode::trim(part);
        for (char& c : part) c = ascii_upper(c);
    }
    if (parts.size() < 2 || parts.size() > 6) throw Error("Choose at least one modifier and a key");
    const std::string key = parts.back();
    parts.pop_back();
    if (!valid_key(key)) throw Error("Use a letter, digit, Space, or F1–F11; F12 is reserved for recovery");

    std::string out;
    std::size_t known = 0;
    for (const auto& modifier : kModifiers) {
        auto n = std::count(parts.begin(), parts.end(), modifier.name);
        if (n >= 2) throw Error("Duplicate modifier");
        if (n == 1) {
            out += modifier.name;
            out += " + ";
            ++known;
        }
    }
    if (known < parts.size()) throw Error("Unknown modifier");
    return out + key;
}

void check_different(std::string_view dictation, std::string_view execution) {
    if (!dictation.empty() && dictation == execution)
        throw Error("Dictation and voice actions need different shortcuts");
}

std::pair<std::string, std::string> checked_chords(std::string_view dictation, std::string_view execution) {
    auto pair = std::make_pair(normalize(dictation), normalize(execution));
    check_different(pair.first, pair.second);
    return pair;
}

OrderedJson ShortcutConflict::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["chord"] = chord;
    out["description"] = description;
    return out;
}

std::optional<ShortcutConflict> conflict_for(const Json& binds, std::string_view chord) {
    if (chord.empty() || !binds.is_array()) return std::nullopt;
    auto parts = split(chord, " + ");
    const std::string key = parts.back();
    parts.pop_back();
    std::uint64_t mask = 0;
    for (const auto& part : parts)
        for (const auto& modifier : kModifiers)
            if (part == modifier.name) mask += modifier.bit;
    const auto code = key_code(key);

    for (const auto& bind : binds) {
        if (!bind.is_object()) continue;
        if (auto submap = bind.find("submap"); submap != bind.end() && submap->is_string() &&
                                               !submap->get_ref<const std::string&>().empty())
            continue;
        bool key_matches = false;
        if (auto k = bind.find("key"); k != bind.end() && k->is_string())
            key_matches = equal_ignoring_ascii_case(k->get_ref<const std::string&>(), key);
        if (!key_matches)
            if (auto k = bind.find("keycode"); k != bind.end())
                key_matches = code && json_to_u64(*k) == code;
        bool mods_match = false;
        if (auto m = bind.find("modmask"); m != bind.end()) mods_match = json_to_u64(*m) == mask;
        if (!mods_match)
            if (auto i = bind.find("ignore_mods"); i != bind.end()) mods_match = *i == true;
        if (!key_matches || !mods_match) continue;

        std::string description;
        if (auto d = bind.find("description"); d != bind.end() && d->is_string()) description = *d;
        if (is_own_bind_description(description)) continue;
        return ShortcutConflict{std::string(chord), description};
    }
    return std::nullopt;
}

}  // namespace kivo::shortcuts

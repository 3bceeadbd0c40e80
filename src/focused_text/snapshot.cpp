/*
 * Turns a provider's line or a JSON value into a Snapshot and checks that its offsets fit its
 * text. read_response and Snapshot::parse both end in parse_checked, which reads the fields and
 * then calls validate(); failures throw, except in from_context, which returns nullopt instead.
 * Cursor and anchor count Unicode characters while strings are indexed in bytes, so the chars_*
 * functions convert through byte_index.
 */
#include "focused_text/snapshot.hpp"

#include <array>
#include <cstdlib>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"

namespace kivo::focused_text {

namespace {

// Declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 13> kKeys = {
    "schema_version", "focused", "valid",     "program",          "frontend", "text",     "cursor",
    "anchor",         "selection", "timestamp_ms", "focus_generation", "revision", "sensitive"};

// Text never has more characters than bytes, so limiting n to the byte size loses nothing and
// keeps the cast in range. For "aé b" and n = 2 the result is 3.
std::size_t byte_index(std::string_view text, std::uint64_t n) {
    return unicode::truncate_scalars(text, n > text.size() ? text.size() : static_cast<std::size_t>(n)).size();
}

std::optional<std::string> validation_error(const Snapshot& s) {
    if (s.schema_version != 1) return "unsupported focused-text schema version";
    auto n = unicode::scalar_count(s.text);
    // Must precede the selection test: byte_index clamps, so with text "abc", both offsets at 9
    // and an empty selection, that test alone would pass. An offset equal to the length is valid
    // and means the end of the text.
    if (s.cursor > n || s.anchor > n) return "focused-text offset is outside its text";
    if (chars_between(s.text, s.start(), s.end()) != s.selection)
        return "focused-text selection does not match cursor and anchor";
    return std::nullopt;
}

Snapshot read_record(const Json& value) {
    Json object;
    if (value.is_array()) {
        if (value.size() != kKeys.size())
            throw Error("invalid length " + std::to_string(value.size()) + ", expected an array of 13 values");
        object = Json::object();
        // Values get their names by position, so reordering kKeys would change the meaning of the
        // array form. Both forms then share the same field checks.
        for (std::size_t i = 0; i < kKeys.size(); ++i) object[std::string(kKeys[i])] = value[i];
    } else {
        fields::expect_object(value, "a snapshot object or array");
    }
    const Json& o = value.is_array() ? object : value;
    Snapshot s;
    s.schema_version = fields::required_u32(o, "schema_version");
    s.focused = fields::required_bool(o, "focused");
    s.valid = fields::required_bool(o, "valid");
    s.program = fields::required_string(o, "program");
    s.frontend = fields::required_string(o, "frontend");
    s.text = fields::required_string(o, "text");
    s.cursor = fields::required_u64(o, "cursor");
    s.anchor = fields::required_u64(o, "anchor");
    s.selection = fields::required_string(o, "selection");
    s.timestamp_ms = fields::required_i64(o, "timestamp_ms");
    s.focus_generation = fields::required_u64(o, "focus_generation");
    s.revision = fields::required_u64(o, "revision");
    s.sensitive = fields::required_bool(o, "sensitive");
    return s;
}

Snapshot parse_checked(const Json& value, const std::optional<std::string>& duplicate) {
    Snapshot s;
    try {
        // Thrown inside the try so that it gets the same prefix as a faulty field, and before any
        // field is read.
        if (duplicate) throw Error("duplicate field `" + *duplicate + "`");
        s = read_record(value);
    } catch (const Error& e) {
        throw Error("invalid focused-text snapshot: " + e.message());
    }
    // Outside the try on purpose: the messages of validate() go out without the prefix.
    s.validate();
    return s;
}

}  // namespace

Snapshot Snapshot::parse(const Json& value) { return parse_checked(value, std::nullopt); }

std::optional<Snapshot> Snapshot::from_context(const Json& context) {
    // Accepts either an object that holds the snapshot under "focused_text" or the snapshot
    // itself, in object or array form.
    const Json* value = &context;
    if (context.is_object())
        if (auto it = context.find("focused_text"); it != context.end()) value = &*it;
    try {
        auto s = parse(*value);
        if (s.is_usable()) return s;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void Snapshot::validate() const {
    if (auto e = validation_error(*this)) throw Error(*e);
}

// Validates again on each call, because the fields are open to change after parsing. The cost
// grows with the text, so keep the result when it is needed repeatedly.
bool Snapshot::is_usable() const { return focused && valid && !sensitive && !validation_error(*this); }

// Writes the object form, which read_record accepts back.
Json Snapshot::to_json() const {
    return Json{{"schema_version", schema_version},
                {"focused", focused},
                {"valid", valid},
                {"program", program},
                {"frontend", frontend},
                {"text", text},
                {"cursor", cursor},
                {"anchor", anchor},
                {"selection", selection},
                {"timestamp_ms", timestamp_ms},
                {"focus_generation", focus_generation},
                {"revision", revision},
                {"sensitive", sensitive}};
}

Snapshot read_response(std::string_view line) {
    // Removes one line feed at most, so a line holding nothing else counts as no response.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.empty()) throw Error("focused-text response unavailable");
    // A key of the record given twice is the record's fault, not the line's:
    // note the first one and let the record reader refuse it.
    std::optional<std::string> duplicate;
    std::array<bool, kKeys.size()> seen{};
    auto note = [&](int depth, const std::string& key) {
        if (depth != 1 || duplicate) return;
        // Only the keys in kKeys are tracked; a repeat of some other key is not noted.
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] != key) continue;
            if (seen[i]) duplicate = key;
            seen[i] = true;
        }
    };
    Json value;
    try {
        value = parse_json_checked(line, note);
    } catch (const Error&) {
        // Replaces the parser's own message with a fixed one. Faults of the record come from
        // parse_checked after this block and keep their text.
        throw Error("invalid focused-text response");
    }
    return parse_checked(value, duplicate);
}

std::string socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    // The test for "/" also rejects an empty value, whose first character is the terminator, so
    // path.back() below has a character to read.
    if (!dir || dir[0] != '/') throw Error("focused-text runtime directory unavailable");
    std::string path(dir);
    if (path.back() != '/') path += '/';
    return path + "kivo-focused-text.sock";
}

std::string chars_before(std::string_view text, std::uint64_t n) {
    return std::string(text.substr(0, byte_index(text, n)));
}

std::string chars_after(std::string_view text, std::uint64_t n) {
    return std::string(text.substr(byte_index(text, n)));
}

// For "größe" from 2 to 4 the byte offsets are 2 and 6, giving "öß". A start at or past the end
// gives an empty string instead of a wrapped length.
std::string chars_between(std::string_view text, std::uint64_t start, std::uint64_t end) {
    auto from = byte_index(text, start);
    auto to = byte_index(text, end);
    return to > from ? std::string(text.substr(from, to - from)) : std::string();
}

}  // namespace kivo::focused_text

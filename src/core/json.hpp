#pragma once
// JSON reading and writing shared by every module.
//
// `Json` keeps object members sorted by key in byte order (settings.json, stored
// documents); `OrderedJson` keeps declared order (records written field by field).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this fail every parse below with the
// reader's usual invalid-document error. No real document comes near it, and
// copying, comparing and writing a value are recursive: a value nested a
// hundred thousand levels would run them out of stack.
inline constexpr int kMaxJsonDepth = 128;

enum class DuplicateKeys {
    Refuse,    // a repeated member name in any object fails the parse
    KeepLast,  // the last occurrence wins
};

// Parses `text`; throws kivo::Error("invalid JSON") with the parser's text as
// cause, or "duplicate JSON key" (cause: the key) under Refuse.
Json parse_json(std::string_view text, DuplicateKeys duplicates);

// Called with every member name and the depth of its object (1 for the
// outermost value); throwing refuses the document and the exception passes
// through the parse unchanged.
using JsonKeyCheck = std::function<void(int depth, const std::string& key)>;

// The parse under every reader here: repeated member names keep the last
// value unless `check` refuses them. Throws kivo::Error("invalid JSON") whose
// one cause is the parser's own text ("parse error at line 1, column 2: ...",
// without the library's bracketed tag) or "nesting deeper than 128 levels".
Json parse_json_checked(std::string_view text, const JsonKeyCheck& check);
OrderedJson parse_ordered_json(std::string_view text, DuplicateKeys duplicates);

// Same, without throwing.
std::optional<Json> try_parse_json(std::string_view text, DuplicateKeys duplicates);

// Compact and pretty (two-space) writers. Invalid UTF-8 in strings is replaced
// by U+FFFD instead of throwing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Appends `text` as a JSON string the way the writers above quote it: the two
// quoting escapes, short escapes for the usual controls, \u00xx for the rest;
// every other byte as it is (the caller sees to valid UTF-8).
void append_json_string(std::string& out, std::string_view text);

// Integer readers that refuse fractions (2.0 included), negatives and
// non-numbers; nullopt when refused or out of range.
std::optional<std::uint64_t> json_to_u64(const Json& value);
std::optional<std::uint32_t> json_to_u32(const Json& value);
std::optional<std::uint8_t> json_to_u8(const Json& value);
std::optional<std::uint64_t> json_to_u64(const OrderedJson& value);
// A whole number (fractions refused) within the signed 64-bit range.
std::optional<std::int64_t> json_to_i64(const Json& value);

}  // namespace kivo

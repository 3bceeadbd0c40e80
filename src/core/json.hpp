#pragma once
// JSON reading and writing shared by every module.
//
// `Json` keeps object members sorted by key in byte order (settings.json, stored
// documents); `OrderedJson` keeps declared order (records written field by field).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys {
    Refuse,    // a repeated member name in any object fails the parse
    KeepLast,  // the last occurrence wins
};

// Parses `text`; throws kivo::Error("invalid JSON") with the parser's text as
// cause, or "duplicate JSON key" (cause: the key) under Refuse.
Json parse_json(std::string_view text, DuplicateKeys duplicates);
OrderedJson parse_ordered_json(std::string_view text, DuplicateKeys duplicates);

// Same, without throwing.
std::optional<Json> try_parse_json(std::string_view text, DuplicateKeys duplicates);

// Compact and pretty (two-space) writers. Invalid UTF-8 in strings is replaced
// by U+FFFD instead of throwing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Integer readers that refuse fractions (2.0 included), negatives and
// non-numbers; nullopt when refused or out of range.
std::optional<std::uint64_t> json_to_u64(const Json& value);
std::optional<std::uint32_t> json_to_u32(const Json& value);
std::optional<std::uint8_t> json_to_u8(const Json& value);
std::optional<std::uint64_t> json_to_u64(const OrderedJson& value);

}  // namespace kivo

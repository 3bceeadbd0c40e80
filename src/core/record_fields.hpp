#pragma once
// Typed member reads shared by the readers of stored records. Every failure
// throws kivo::Error naming the member: "missing field `id`",
// "invalid type for field `duration_ms`, expected u64".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::fields {

// Parses one JSON value; a member name repeated in the outermost object, or in
// an object held directly by one of its `nested_records` members (records of
// their own, read field by field), fails with "duplicate field `<name>`".
// Other nested objects are opaque documents and keep their last member.
Json parse_record_text(std::string_view text, std::initializer_list<std::string_view> nested_records = {});

// Throws "invalid type: <kind>, expected <expectation>" unless `value` is an object.
void expect_object(const Json& value, std::string_view expectation);

const Json* find(const Json& object, std::string_view key);

std::string required_string(const Json& object, std::string_view key);
std::string string_or_empty(const Json& object, std::string_view key);
std::optional<std::string> optional_string(const Json& object, std::string_view key);

std::uint64_t required_u64(const Json& object, std::string_view key);
std::uint64_t u64_or(const Json& object, std::string_view key, std::uint64_t fallback);
std::uint32_t u32_or(const Json& object, std::string_view key, std::uint32_t fallback);
std::optional<std::uint64_t> optional_u64(const Json& object, std::string_view key);

std::uint32_t required_u32(const Json& object, std::string_view key);
std::int64_t required_i64(const Json& object, std::string_view key);

// Any JSON number.
double required_f64(const Json& object, std::string_view key);
std::optional<double> optional_f64(const Json& object, std::string_view key);

bool required_bool(const Json& object, std::string_view key);
bool bool_or(const Json& object, std::string_view key, bool fallback);

// Missing or null: nullopt; any other value is kept as it is.
std::optional<Json> optional_json(const Json& object, std::string_view key);

std::string_view kind_name(const Json& value);

}  // namespace kivo::fields

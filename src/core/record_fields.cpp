/*
 * Reads typed members out of parsed JSON objects, turning each mismatch into an Error that names
 * the member. The readers share find and differ in what absence means: the required forms throw,
 * the forms with a fallback use it, and the optional forms give nullopt. Null counts as absent for
 * the optional forms alone; the others pass it on to their type check. parse_record_text comes
 * first for raw text, since a repeated name can be noticed only while parsing, and expect_object
 * then tells a wrong kind of value from an object that lacks members.
 */
#include "core/record_fields.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/error.hpp"

namespace kivo::fields {

namespace {

// Carries the repeated name out of the parser's callback to parse_record_text, which rethrows it
// as an Error.
struct DuplicateField {
    std::string key;
};

[[noreturn]] void missing(std::string_view key) {
    throw Error("missing field `" + std::string(key) + "`");
}

// A true under `id` read by required_string gives "invalid type for field `id`: boolean, expected
// a string".
[[noreturn]] void invalid(std::string_view key, const Json& value, std::string_view expected) {
    throw Error("invalid type for field `" + std::string(key) + "`: " + std::string(kind_name(value)) +
                ", expected " + std::string(expected));
}

}  // namespace

std::string_view kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::number_integer:
            // The parser stores non-negative integers as unsigned, but a Json built from a signed
            // C++ value can hold one here, hence the look at the sign.
            return value.get<std::int64_t>() < 0 ? "negative integer" : "integer";
        case Json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

Json parse_record_text(std::string_view text, std::initializer_list<std::string_view> nested_records) {
    // Keys at depth 2 belong to the value of the outermost member named last
    // (a value inside an array sits deeper), so the set of a nested record
    // starts afresh at each outermost key.
    std::set<std::string> seen, seen_nested;
    bool in_nested_record = false;
    auto guard = [&](int depth, const std::string& key) {
        // With nested_records {"meta"}, the text {"meta":{"x":1,"x":2}} throws at the second x,
        // while the same object under an unlisted name passes.
        if (depth == 1) {
            if (!seen.insert(key).second) throw DuplicateField{key};
            in_nested_record = std::find(nested_records.begin(), nested_records.end(), key) != nested_records.end();
            // Without this, {"a":{"x":1},"b":{"x":2}} with both names listed would fail on the x
            // of b.
            seen_nested.clear();
        } else if (depth == 2 && in_nested_record && !seen_nested.insert(key).second) {
            throw DuplicateField{key};
        }
    };
    try {
        return parse_json_checked(text, guard);
    } catch (const DuplicateField& d) {
        throw Error("duplicate field `" + d.key + "`");
    }
}

void expect_object(const Json& value, std::string_view expectation) {
    if (!value.is_object()) {
        throw Error("invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(expectation));
    }
}

// The pointer leads into `object`, so it is good only while that object lives and is not changed.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string required_string(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    if (!v->is_string()) invalid(key, *v, "a string");
    return v->get<std::string>();
}

// Empty stands for an absent member; an explicit null throws like any other value that is not a
// string.
std::string string_or_empty(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) return {};
    if (!v->is_string()) invalid(key, *v, "a string");
    return v->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) invalid(key, *v, "a string");
    return v->get<std::string>();
}

namespace {
// Shared by the u64 readers, so that whatever json_to_u64 declines is reported in the same words,
// with the kind found and "u64" as the kind expected.
std::uint64_t to_u64(std::string_view key, const Json& v) {
    auto n = json_to_u64(v);
    if (!n) invalid(key, v, "u64");
    return *n;
}
}  // namespace

std::uint64_t required_u64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    return to_u64(key, *v);
}

// The fallback covers an absent member and nothing else: a value that is present but does not
// convert throws, so a damaged record is not read as a default.
std::uint64_t u64_or(const Json& object, std::string_view key, std::uint64_t fallback) {
    const Json* v = find(object, key);
    return v ? to_u64(key, *v) : fallback;
}

std::uint32_t u32_or(const Json& object, std::string_view key, std::uint32_t fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    auto n = json_to_u32(*v);
    if (!n) invalid(key, *v, "u32");
    return *n;
}

std::optional<std::uint64_t> optional_u64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::nullopt;
    return to_u64(key, *v);
}

std::uint32_t required_u32(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    auto n = json_to_u32(*v);
    if (!n) invalid(key, *v, "u32");
    return *n;
}

std::int64_t required_i64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    // is_number_integer is true for unsigned values too, so the second test is what limits this
    // branch to signed storage.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    // Unsigned storage fits up to 9223372036854775807. One more falls through to the error, as
    // does a float, even 5.0.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    invalid(key, *v, "i64");
}

double required_f64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    if (!v->is_number()) invalid(key, *v, "f64");
    // Integers are accepted and converted, so those beyond 2^53 may be rounded: 9007199254740993
    // reads as 9007199254740992.
    return v->get<double>();
}

std::optional<double> optional_f64(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) invalid(key, *v, "f64");
    return v->get<double>();
}

bool required_bool(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) missing(key);
    // Numbers do not stand in for truth values: a 1 here is refused as "integer, expected a
    // boolean".
    if (!v->is_boolean()) invalid(key, *v, "a boolean");
    return v->get<bool>();
}

bool bool_or(const Json& object, std::string_view key, bool fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) invalid(key, *v, "a boolean");
    return v->get<bool>();
}

std::optional<Json> optional_json(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || v->is_null()) return std::nullopt;
    // Returns a copy, which stays valid after the record it came from is gone.
    return *v;
}


}  // namespace kivo::fields

#pragma once
// The focused text field as the focused-text provider reports it: one JSON
// line per connection to $XDG_RUNTIME_DIR/kivo-focused-text.sock.
//
// Positions count Unicode scalar values, never bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::focused_text {

// The largest provider line, newline included.
inline constexpr std::size_t kMaxResponseBytes = 65536;

struct Snapshot {
    std::uint32_t schema_version = 1;
    bool focused = false;
    bool valid = false;
    std::string program;   // "md.obsidian.Obsidian" gets the task-item rewrite
    std::string frontend;
    std::string text;
    std::uint64_t cursor = 0;
    std::uint64_t anchor = 0;  // equals cursor when nothing is selected
    std::string selection;
    std::int64_t timestamp_ms = 0;
    std::uint64_t focus_generation = 0;
    std::uint64_t revision = 0;
    bool sensitive = false;

    // Reads an object with the 13 keys (others ignored) or an array of the 13
    // values in declaration order, then validates it. A reader fault throws
    // "invalid focused-text snapshot: <detail>" ("missing field `selection`");
    // a validation fault throws the validation message.
    static Snapshot parse(const Json& value);

    // The snapshot in a context report (its "focused_text" member, or the
    // value itself) when it parses and is usable; faults give nullopt.
    static std::optional<Snapshot> from_context(const Json& context);

    // Throws, in this order: "unsupported focused-text schema version",
    // "focused-text offset is outside its text",
    // "focused-text selection does not match cursor and anchor".
    void validate() const;

    // Focused, valid, not sensitive and passing validate(). Anything else is
    // treated as if there were no snapshot.
    bool is_usable() const;

    std::uint64_t start() const { return cursor < anchor ? cursor : anchor; }
    std::uint64_t end() const { return cursor < anchor ? anchor : cursor; }

    // The 13 keys, sorted.
    Json to_json() const;

    bool operator==(const Snapshot&) const = default;
};

// Reads one provider line (newline included or not): the JSON value, then the
// record. Throws "focused-text response unavailable" for an empty line,
// "invalid focused-text response" for anything that is not one JSON value,
// and the faults of Snapshot::parse; a key of the record given twice is a
// reader fault ("duplicate field `cursor`").
Snapshot read_response(std::string_view line);

// $XDG_RUNTIME_DIR/kivo-focused-text.sock; the variable must be an absolute
// path, else "focused-text runtime directory unavailable".
std::string socket_path();

// Slices at scalar positions, clamped at the end of the text.
std::string chars_before(std::string_view text, std::uint64_t n);
std::string chars_after(std::string_view text, std::uint64_t n);
std::string chars_between(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace kivo::focused_text

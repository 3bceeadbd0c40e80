#pragma once
// The line around the caret: list markers, headings, indentation, and whether
// a dictated sentence should keep its final period there (list items in many
// notes carry none, headings never do). Pure functions of the snapshot.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::focused_text {

// The marker word of numbered items ("1. ", "2) ", "٣. ").
inline constexpr std::string_view kOrderedMarker = "ordered";

struct PeriodPolicy {
    bool remove = false;
    std::string reason;
    std::string current_line_prefix;
    std::optional<std::string> reference_line;
    std::optional<std::string> reference_direction;  // "previous", "next" or "parent"
    std::optional<std::string> marker;

    // The six keys, sorted; absent values are null.
    Json to_json() const;
    bool operator==(const PeriodPolicy&) const = default;
};

// The text between the last line feed before the caret (or the selection's
// start) and the caret.
std::string current_line_prefix(const Snapshot& snapshot);

// Obsidian shows a task item as four U+FFFC and a space; this reads such a
// line as "- [ ] " plus the rest so the list rules apply. Other programs'
// lines come back unchanged.
std::string markdown_list_line(const Snapshot& snapshot, std::string_view line);

// "- ", "* ", "+ ", "• ", "– ", "— " or "ordered" after leading white space.
std::optional<std::string> bullet_marker(std::string_view line);

// The marker when the line is nothing but one (task markers included).
std::optional<std::string> empty_list_prefix(std::string_view line);

// White-space characters at the start of the line (a tab counts as one).
std::size_t leading_whitespace_chars(std::string_view line);

PeriodPolicy terminal_period_policy(const Snapshot& snapshot);

// Judges one candidate line: a non-empty item with `marker` fills the policy
// from its ending and returns true; anything else leaves it and returns false.
bool apply_list_period_style(PeriodPolicy& policy, std::string_view line, std::string_view marker,
                             std::string_view direction);

}  // namespace kivo::focused_text

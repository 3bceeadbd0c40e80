/*
 * Splits the snapshot's text into lines and derives from those around the caret whether a final
 * period belongs there. terminal_period_policy rules out the cases that need no neighbour first,
 * then looks for a list item with the same marker and depth above, below, and finally at the
 * parent. Each candidate goes to apply_list_period_style, which writes to the policy only if it
 * can decide. Lines pass through markdown_list_line before any marker test, so Obsidian tasks and
 * plain Markdown follow the same rules.
 */
#include "focused_text/lines.hpp"

#include <array>
#include <vector>

#include "core/unicode.hpp"

namespace kivo::focused_text {

namespace {

constexpr std::string_view kObsidian = "md.obsidian.Obsidian";
// Four U+FFFC OBJECT REPLACEMENT CHARACTERs and a space.
constexpr std::string_view kObsidianTask = "\xEF\xBF\xBC\xEF\xBF\xBC\xEF\xBF\xBC\xEF\xBF\xBC ";
// The space is part of each marker, so "-5" or a bare "-" is not a list item.
constexpr std::array<std::string_view, 3> kAsciiBullets = {"- ", "* ", "+ "};
constexpr std::array<std::string_view, 3> kWideBullets = {"\u2022 ", "\u2013 ", "\u2014 "};
// Only empty_list_prefix uses these. bullet_marker reports a task as plain "- " or "* ", so tasks
// and simple bullets count as the same kind of neighbour.
constexpr std::array<std::string_view, 6> kTaskMarkers = {"- [ ] ", "- [x] ", "- [X] ",
                                                          "* [ ] ", "* [x] ", "* [X] "};

// The byte length of the leading white space.
std::size_t leading_whitespace_bytes(std::string_view line) {
    // White space is counted in characters and then converted to bytes, as the two can differ: one
    // no-break space counts 1 but takes 2 bytes.
    auto chars = unicode::decode(line);
    std::size_t n = 0;
    while (n < chars.size() && unicode::is_white_space(chars[n])) ++n;
    return unicode::truncate_scalars(line, n).size();
}

// The view points into the caller's text, which must outlive it.
std::string_view without_leading_whitespace(std::string_view line) {
    return line.substr(leading_whitespace_bytes(line));
}

// The bytes of "<numeric characters>. " or "<numeric characters>) " at the
// start of `text`, or 0. `min_digits` is 1 for a marker, 0 where a bare ". "
// still counts.
std::size_t ordered_prefix_bytes(std::string_view text, std::size_t min_digits) {
    auto chars = unicode::decode(text);
    std::size_t n = 0;
    while (n < chars.size() && unicode::is_numeric(chars[n])) ++n;
    // The length test comes first and protects the reads of chars[n] and chars[n + 1]. For "12.
    // Milk" n is 2 and the prefix is 4 bytes; for "٣. " n is 1 and the prefix is also 4 bytes,
    // because the digit takes two.
    if (n < min_digits || n + 1 >= chars.size() || (chars[n] != U'.' && chars[n] != U')') || chars[n + 1] != U' ')
        return 0;
    return unicode::truncate_scalars(text, n + 2).size();
}

// Gives one more line than there are line feeds, so an empty text or a final line feed yields an
// empty last line. terminal_period_policy depends on this when it uses a count of line feeds as an
// index.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// Characters that may stand behind the real ending: an item that closes with `go."` still counts
// as ending in a period.
bool is_closer(char32_t c) {
    return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u2019' || c == U'\u201D';
}

// Leaves the marker and both reference fields unset, so they appear as null in to_json().
PeriodPolicy decided(std::string reason, bool remove, std::string prefix) {
    PeriodPolicy p;
    p.remove = remove;
    p.reason = std::move(reason);
    p.current_line_prefix = std::move(prefix);
    return p;
}

}  // namespace

Json PeriodPolicy::to_json() const {
    auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"remove", remove},
                {"reason", reason},
                {"current_line_prefix", current_line_prefix},
                {"reference_line", or_null(reference_line)},
                {"reference_direction", or_null(reference_direction)},
                {"marker", or_null(marker)}};
}

std::string current_line_prefix(const Snapshot& snapshot) {
    auto before = chars_before(snapshot.text, snapshot.start());
    auto lf = before.rfind('\n');
    return lf == std::string::npos ? before : before.substr(lf + 1);
}

std::string markdown_list_line(const Snapshot& snapshot, std::string_view line) {
    if (snapshot.program != kObsidian) return std::string(line);
    auto indent = leading_whitespace_bytes(line);
    auto rest = line.substr(indent);
    if (!rest.starts_with(kObsidianTask)) return std::string(line);
    // The indentation is copied unchanged because the neighbour search compares depths.
    return std::string(line.substr(0, indent)) + "- [ ] " + std::string(rest.substr(kObsidianTask.size()));
}

std::optional<std::string> bullet_marker(std::string_view line) {
    auto rest = without_leading_whitespace(line);
    for (auto m : kAsciiBullets)
        if (rest.starts_with(m)) return std::string(m);
    for (auto m : kWideBullets)
        if (rest.starts_with(m)) return std::string(m);
    // Numbered items share one marker word, so "1. " and "7) " count as the same kind of list.
    if (ordered_prefix_bytes(rest, 1) > 0) return std::string(kOrderedMarker);
    return std::nullopt;
}

// Compares the whole rest of the line, not its start: "- " is an empty item, "- a" is not. The
// trailing space must be there.
std::optional<std::string> empty_list_prefix(std::string_view line) {
    auto rest = without_leading_whitespace(line);
    for (auto m : kAsciiBullets)
        if (rest == m) return std::string(m);
    for (auto m : kWideBullets)
        if (rest == m) return std::string(m);
    for (auto m : kTaskMarkers)
        if (rest == m) return std::string(m);
    // The prefix must cover everything: "1. " has 3 of 3 bytes, "1. a" only 3 of 4.
    if (auto n = ordered_prefix_bytes(rest, 1); n > 0 && n == rest.size()) return std::string(kOrderedMarker);
    return std::nullopt;
}

// A depth for comparing lines, not an offset into the string; leading_whitespace_bytes gives the
// offset.
std::size_t leading_whitespace_chars(std::string_view line) {
    std::size_t n = 0;
    for (char32_t c : unicode::decode(line)) {
        if (!unicode::is_white_space(c)) break;
        ++n;
    }
    return n;
}

bool apply_list_period_style(PeriodPolicy& policy, std::string_view line, std::string_view marker,
                             std::string_view direction) {
    auto rest = without_leading_whitespace(line);
    if (marker == kOrderedMarker) {
        auto n = ordered_prefix_bytes(rest, 0);
        if (n == 0) return false;
        rest.remove_prefix(n);
    } else {
        if (!rest.starts_with(marker)) return false;
        rest.remove_prefix(marker.size());
    }
    auto item = unicode::trim(rest);
    // Drops a checkbox so that the item's own text is judged. An unfilled "- [ ] " leaves "[ ]"
    // and then nothing, and is rejected below.
    if (item.size() > 2 && (item.starts_with("[ ]") || item.starts_with("[x]") || item.starts_with("[X]")))
        item = unicode::trim(std::string_view(item).substr(3));
    // Returns before the policy is touched, so the search can move on to another line with the
    // policy intact.
    if (item.empty()) return false;

    policy.reference_line = std::string(line);
    policy.reference_direction = std::string(direction);
    auto chars = unicode::decode(item);
    std::size_t end = chars.size();
    while (end > 0 && is_closer(chars[end - 1])) --end;
    // An item made up only of closers leaves no character; the null stands in and falls to the
    // last branch.
    char32_t last = end > 0 ? chars[end - 1] : U'\0';
    if (last == U'.') {
        policy.remove = false;
        policy.reason = "neighbor_has_terminal_period";
    } else if (last == U'!' || last == U'?' || last == U'\u2026') {
        policy.remove = false;
        policy.reason = "neighbor_has_other_terminal_punctuation";
    } else {
        policy.remove = true;
        policy.reason = "neighbor_has_no_terminal_punctuation";
    }
    return true;
}

PeriodPolicy terminal_period_policy(const Snapshot& snapshot) {
    if (!snapshot.is_usable()) return decided("unusable_snapshot", false, "");
    auto prefix = current_line_prefix(snapshot);
    auto line = markdown_list_line(snapshot, prefix);

    if (snapshot.selection.find('\n') != std::string::npos) return decided("selection_spans_lines", false, prefix);
    auto after = chars_after(snapshot.text, snapshot.end());
    // Text to the right would put the dictated sentence mid-line, so the period stays. On the last
    // line find() returns npos and substr takes everything.
    if (!unicode::is_blank(std::string_view(after).substr(0, after.find('\n'))))
        return decided("text_after_insertion_on_current_line", false, prefix);

    auto heading = without_leading_whitespace(line);
    auto hashes = heading.find_first_not_of('#');
    // With nothing but hashes the count equals the length, and the test below then refuses the
    // line. "## Plan" is a heading; "#tag" and seven hashes are not.
    if (hashes == std::string_view::npos) hashes = heading.size();
    if (hashes >= 1 && hashes <= 6 && hashes < heading.size()) {
        auto next = unicode::decode(heading.substr(hashes, 4));
        if (!next.empty() && unicode::is_white_space(next.front())) return decided("markdown_heading", true, prefix);
    }

    auto marker = bullet_marker(line);
    if (!marker) return decided("not_a_list_item_or_heading", false, prefix);
    // The answer if no neighbour decides: keep the period.
    PeriodPolicy policy = decided("no_neighboring_list_item", false, prefix);
    policy.marker = *marker;

    auto indent = leading_whitespace_chars(line);
    auto lines = split_lines(snapshot.text);
    for (auto& l : lines) l = markdown_list_line(snapshot, l);
    auto before = chars_before(snapshot.text, snapshot.start());
    std::size_t current = 0;
    // The number of line feeds before the selection is the index of the caret's line in `lines`.
    for (char c : before) current += c == '\n';

    std::optional<std::string> parent;
    // Walks one direction; true once a neighbour decided the policy.
    auto search = [&](bool upwards) {
        const char* direction = upwards ? "previous" : "next";
        for (std::size_t step = 1;; ++step) {
            // Stops at the first or last line, before the index below could leave the vector.
            if (upwards ? step > current : current + step >= lines.size()) return false;
            const auto& n = lines[upwards ? current - step : current + step];
            if (unicode::is_blank(n)) return false;
            auto depth = leading_whitespace_chars(n);
            // Deeper lines are children of a neighbour and are skipped. With "- Milk", "  - whole"
            // and then the caret's "- ", the second line is passed over and "- Milk" decides: no
            // punctuation, so the period goes.
            if (depth > indent) continue;
            // A shallower line ends the list at this depth. Going up it is the parent, remembered
            // only if its marker is the same.
            if (depth < indent) {
                if (upwards && bullet_marker(n) == marker) parent = n;
                return false;
            }
            if (bullet_marker(n) != marker) return false;
            // A false result means an empty item, so the walk continues past it.
            if (apply_list_period_style(policy, n, *marker, direction)) return true;
        }
    };
    // The order sets the priority: an item above wins over one below, and the parent counts only
    // if neither side decided.
    if (search(true) || search(false)) return policy;
    if (parent && apply_list_period_style(policy, *parent, *marker, "parent")) return policy;
    return policy;
}

}  // namespace kivo::focused_text

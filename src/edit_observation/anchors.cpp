#include "edit_observation/anchors.hpp"

#include <algorithm>

namespace kivo::edit_observation {

namespace {

// Positions p in [centre - tolerance, centre + tolerance] at which
// `text[p - before .. p - before + anchor.size()]` equals `anchor`. Only
// these few positions can match, so the cost does not grow with the text.
std::vector<std::size_t> near(std::u32string_view text, std::u32string_view anchor, std::size_t centre,
                              std::size_t before) {
    std::vector<std::size_t> out;
    std::size_t first = centre > kAnchorTolerance ? centre - kAnchorTolerance : 0;
    std::size_t last = centre + kAnchorTolerance;
    for (std::size_t p = std::max(first, before); p <= last; ++p) {
        std::size_t at = p - before;
        if (at + anchor.size() > text.size()) break;
        if (text.substr(at, anchor.size()) == anchor) out.push_back(p);
    }
    return out;
}

}  // namespace

std::vector<std::size_t> left_anchor_candidates(std::u32string_view text, std::u32string_view anchor,
                                                std::size_t start) {
    if (anchor.empty()) return {0};
    return near(text, anchor, start, anchor.size());
}

std::vector<std::size_t> right_anchor_candidates(std::u32string_view text, std::u32string_view anchor,
                                                 std::size_t end) {
    if (anchor.empty()) return {text.size()};
    return near(text, anchor, end, 0);
}

std::vector<std::size_t> locate_insertion(std::u32string_view text, std::u32string_view inserted) {
    std::vector<std::size_t> out;
    const std::size_t m = inserted.size();
    if (m == 0 || m > text.size()) return out;
    // Knuth-Morris-Pratt: linear in both texts whatever they hold. A field may
    // repeat the paste's characters, where a plain search would compare the
    // whole paste again at every position.
    std::vector<std::size_t> border(m, 0);  // longest proper border of inserted[0..=i]
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && inserted[i] != inserted[k]) k = border[k - 1];
        if (inserted[i] == inserted[k]) ++k;
        border[i] = k;
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != inserted[k]) k = border[k - 1];
        if (text[i] == inserted[k]) ++k;
        if (k == m) {
            out.push_back(i + 1 - m);
            k = 0;  // the next search starts after this match: no overlaps
        }
    }
    return out;
}

}  // namespace kivo::edit_observation

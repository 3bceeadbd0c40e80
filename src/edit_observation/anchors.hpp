#pragma once
// Where the pasted dictation stands in a later text of the focused field.
// Texts are sequences of Unicode scalar values and every position counts
// characters, as the focused-text provider does.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kivo::edit_observation {

// How far (in characters) a context anchor may have moved from where the paste
// left it and still count; a distance of exactly this much counts.
inline constexpr std::size_t kAnchorTolerance = 16;

// Every position in `text` just after an occurrence of `anchor` (the text that
// stood before the paste) that ends at most kAnchorTolerance characters from
// `start`, in increasing order; overlapping occurrences each count. An empty
// anchor (the paste began the field) has the single candidate 0.
std::vector<std::size_t> left_anchor_candidates(std::u32string_view text, std::u32string_view anchor,
                                                std::size_t start);

// Every position in `text` where an occurrence of `anchor` (the text that
// stood after the paste) begins at most kAnchorTolerance characters from
// `end`, in increasing order. An empty anchor (the paste ended the field) has
// the single candidate `text.size()`.
std::vector<std::size_t> right_anchor_candidates(std::u32string_view text, std::u32string_view anchor,
                                                 std::size_t end);

// The positions of `inserted` in `text`, left to right; each search resumes
// after the previous match, so matches never overlap. Nothing for an empty
// `inserted`.
std::vector<std::size_t> locate_insertion(std::u32string_view text, std::u32string_view inserted);

}  // namespace kivo::edit_observation

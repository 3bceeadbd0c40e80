#pragma once
// Watching the focused field after a paste to learn how the user corrects the
// pasted words. The observer is a pure state machine: the edit watch feeds it
// one snapshot per poll with the milliseconds elapsed since the watch began,
// and it answers whether to keep polling, or with the correction it saw, or
// why it stopped. It reads no clock and does no I/O.
//
// Every position counts characters (Unicode scalar values), as the
// focused-text provider does; only the size limit of a field counts bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::edit_observation {

// Why an observation ended. The last five are also the refusals of align().
namespace reason {
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kNoPostPasteText = "no_post_paste_text";
inline constexpr std::string_view kUnavailableOrInvalid = "unavailable_or_invalid";
inline constexpr std::string_view kFocusChanged = "focus_changed";
inline constexpr std::string_view kSensitive = "sensitive";
inline constexpr std::string_view kStaleSnapshot = "stale_snapshot";
inline constexpr std::string_view kUndo = "undo";
inline constexpr std::string_view kInconsistentRevision = "inconsistent_revision";
inline constexpr std::string_view kOutsideInsertion = "outside_insertion";
inline constexpr std::string_view kFormattingOnly = "formatting_only";
inline constexpr std::string_view kInsertionOrDeletionOnly = "insertion_or_deletion_only";
inline constexpr std::string_view kPartialBoundaryToken = "partial_boundary_token";
inline constexpr std::string_view kEditTooLarge = "edit_too_large";
}  // namespace reason

// How long the observation lasts, and how long an edit must stay unchanged.
inline constexpr std::uint64_t kObservationMs = 120'000;
inline constexpr std::uint64_t kStableMs = 2'000;
// A field larger than this (in bytes) is not looked at.
inline constexpr std::size_t kMaxFieldBytes = 65'536;
// Longest changed phrase or replacement, and longest excerpt, in characters.
inline constexpr std::size_t kMaxPhraseChars = 120;
inline constexpr std::size_t kMaxExcerptChars = 240;

// Letters, digits, combining diacritics and # ' + - . / : @ _.
bool token(char32_t c);

struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Range&) const = default;
};

// The words of chars[from..to]: runs of token characters cut at `from` and
// `to`, without trailing and then leading ' . :, kept when a letter or digit
// remains.
std::vector<Range> words(std::u32string_view chars, std::size_t from, std::size_t to);

// An observed edit of the pasted dictation.
struct Correction {
    std::string original;           // the changed words as pasted
    std::string replacement;        // what the user wrote instead
    std::string dictation_excerpt;  // the edited dictation around the change
    std::uint64_t focus_generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t elapsed_ms = 0;

    bool operator==(const Correction&) const = default;
};

// A correction, or one of the refusal words of `reason`.
using Alignment = std::variant<Correction, std::string_view>;

struct Pending {
    bool operator==(const Pending&) const = default;
};
struct BaselineObserved {
    bool operator==(const BaselineObserved&) const = default;
};
struct Corrected {
    Correction correction;
    bool operator==(const Corrected&) const = default;
};
struct Finished {
    std::string_view reason;
    bool operator==(const Finished&) const = default;
};
using Poll = std::variant<Pending, BaselineObserved, Corrected, Finished>;

class Observer {
public:
    // Starts from the snapshot taken before the paste; nothing when `inserted`
    // is empty or the snapshot is unfocused or sensitive.
    static std::optional<Observer> start(const focused_text::Snapshot& initial, std::string_view inserted);
    // Starts without a snapshot from before the paste; nothing when `inserted`
    // is empty.
    static std::optional<Observer> without_snapshot(std::string_view inserted);

    // One poll. An absent snapshot (the fetch failed) ends the observation.
    Poll poll(const std::optional<focused_text::Snapshot>& snapshot, std::uint64_t elapsed_ms);

    // A new dictation begins: a pending edit is aligned now. Only a
    // `Corrected` answer matters to the caller.
    Poll finish_on_new_session(std::uint64_t elapsed_ms);

    // The pasted span of the baseline and its pending edited form, in UTF-8.
    std::optional<std::pair<std::string, std::string>> edited_insertion() const;

    // The nine keys, sorted.
    Json diagnostics(std::uint64_t elapsed_ms) const;

    // The text comparisons, on the baseline text B with the paste at
    // [insertion_start, insertion_end). Public so tables can test them.
    static std::u32string normalized_tail(std::u32string_view baseline, std::u32string_view current);
    std::optional<std::u32string> expand_window(std::u32string_view current) const;
    std::optional<std::u32string> local_window_edit(std::u32string_view current) const;
    bool inside_insertion(std::u32string_view window) const;
    Alignment align(std::u32string_view window, std::uint64_t elapsed_ms) const;

    // For tests: places a baseline directly.
    void set_baseline_for_test(const focused_text::Snapshot& baseline, std::size_t insertion_start);

    bool baseline_observed() const { return baseline_observed_; }
    std::optional<std::string_view> completion_reason() const { return completion_reason_; }

private:
    explicit Observer(std::u32string inserted) : inserted_(std::move(inserted)) {}

    std::optional<std::size_t> locate_insertion(const focused_text::Snapshot& snapshot,
                                                std::u32string_view text) const;
    void observe_baseline(const focused_text::Snapshot& snapshot, std::u32string text, std::size_t at,
                          std::uint64_t elapsed_ms);
    std::optional<std::u32string> edited_window(std::u32string_view current) const;
    // Aligns the edited span W[s0..e1] of a window known to be inside the
    // insertion, without building the window.
    Alignment align_span(std::u32string_view span, std::uint64_t elapsed_ms) const;
    Poll finish_pending(std::uint64_t elapsed_ms, std::string_view completion, bool keep_formatting);
    std::size_t after_len() const { return baseline_chars_.size() - insertion_end_; }

    std::u32string inserted_;
    std::optional<focused_text::Snapshot> initial_;
    std::optional<focused_text::Snapshot> baseline_;
    std::u32string baseline_chars_;
    std::vector<Range> baseline_words_;  // the words of the pasted span
    std::size_t insertion_start_ = 0;
    std::size_t insertion_end_ = 0;
    bool baseline_observed_ = false;
    std::optional<std::uint64_t> baseline_ms_;
    std::optional<std::pair<std::u32string, std::uint64_t>> pending_;
    std::uint64_t revision_ = 0;
    std::int64_t timestamp_ms_ = 0;
    std::optional<std::string_view> completion_reason_;
};

}  // namespace kivo::edit_observation

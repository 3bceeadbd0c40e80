#include "edit_observation/observer.hpp"

#include <algorithm>
#include <cstring>

#include "core/unicode.hpp"
#include "edit_observation/anchors.hpp"

namespace kivo::edit_observation {

namespace {

// How many characters a window may lack at either outer end of the baseline,
// and how long the context beside the paste is that locates it.
constexpr std::size_t kShift = 16;
// A located paste's end may lie this far before the caret.
constexpr std::size_t kCaretSlack = 8;
// An editor may add this much trailing white space without it being an edit.
constexpr std::size_t kTrailingSlack = 8;
// Characters outside the paste that may differ in a local window.
constexpr std::size_t kOutsideSlack = 32;

bool trimmable(char32_t c) { return c == U'\'' || c == U'.' || c == U':'; }

// Most fields are mostly ASCII; the property lookup is kept for the rest.
bool alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return unicode::is_alphanumeric(c);
}

std::size_t trailing_white_space(std::u32string_view text) {
    std::size_t n = 0;
    while (n < text.size() && unicode::is_white_space(text[text.size() - 1 - n])) ++n;
    return n;
}

// Equal characters at the ends (or starts) of two texts. Long runs are
// compared a block at a time: around a paste in a repetitive field every
// anchor agrees with the baseline for thousands of characters.
constexpr std::size_t kBlock = 64;

std::size_t common_suffix(std::u32string_view x, std::u32string_view y) {
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t k = 0;
    while (n - k >= kBlock &&
           std::memcmp(x.data() + x.size() - k - kBlock, y.data() + y.size() - k - kBlock, kBlock * sizeof(char32_t)) == 0)
        k += kBlock;
    while (k < n && x[x.size() - 1 - k] == y[y.size() - 1 - k]) ++k;
    return k;
}

std::size_t common_prefix(std::u32string_view x, std::u32string_view y) {
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t k = 0;
    while (n - k >= kBlock && std::memcmp(x.data() + k, y.data() + k, kBlock * sizeof(char32_t)) == 0) k += kBlock;
    while (k < n && x[k] == y[k]) ++k;
    return k;
}

std::string utf8(std::u32string_view chars) { return unicode::encode(chars); }

bool same_focus(const focused_text::Snapshot& a, const focused_text::Snapshot& b) {
    return a.focus_generation == b.focus_generation && a.program == b.program && a.frontend == b.frontend;
}

bool same_word(std::u32string_view a, Range ra, std::u32string_view b, Range rb) {
    return a.substr(ra.start, ra.end - ra.start) == b.substr(rb.start, rb.end - rb.start);
}

}  // namespace

bool token(char32_t c) {
    switch (c) {
    case U'#': case U'\'': case U'+': case U'-': case U'.': case U'/': case U':': case U'@': case U'_':
        return true;
    default:
        break;
    }
    if (c >= 0x300 && c <= 0x36F) return true;
    return alphanumeric(c);
}

std::vector<Range> words(std::u32string_view chars, std::size_t from, std::size_t to) {
    std::vector<Range> out;
    to = std::min(to, chars.size());
    std::size_t i = from;
    while (i < to) {
        if (!token(chars[i])) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < to && token(chars[run_end])) ++run_end;
        std::size_t start = i, end = run_end;
        while (end > start && trimmable(chars[end - 1])) --end;
        while (start < end && trimmable(chars[start])) ++start;
        bool has_alnum = false;
        for (std::size_t k = start; k < end && !has_alnum; ++k) has_alnum = alphanumeric(chars[k]);
        if (has_alnum) out.push_back({start, end});
        i = run_end;
    }
    return out;
}

std::optional<Observer> Observer::start(const focused_text::Snapshot& initial, std::string_view inserted) {
    if (inserted.empty() || !initial.focused || initial.sensitive) return std::nullopt;
    Observer o(unicode::decode(inserted));
    o.initial_ = initial;
    o.revision_ = initial.revision;
    o.timestamp_ms_ = initial.timestamp_ms;
    return o;
}

std::optional<Observer> Observer::without_snapshot(std::string_view inserted) {
    if (inserted.empty()) return std::nullopt;
    return Observer(unicode::decode(inserted));
}

std::optional<std::size_t> Observer::locate_insertion(const focused_text::Snapshot& snapshot,
                                                      std::u32string_view text) const {
    const auto found = edit_observation::locate_insertion(text, inserted_);
    if (found.size() == 1) return found.front();
    if (found.empty()) return std::nullopt;
    if (initial_) {
        const std::uint64_t caret = initial_->start();
        for (std::size_t q : found) {
            const std::uint64_t distance = q > caret ? q - caret : caret - q;
            if (distance <= kShift) return q;
        }
    }
    for (std::size_t q : found) {
        const std::uint64_t end = q + inserted_.size();
        if (end <= snapshot.cursor && snapshot.cursor - end <= kCaretSlack) return q;
    }
    return std::nullopt;
}

void Observer::observe_baseline(const focused_text::Snapshot& snapshot, std::u32string text, std::size_t at,
                                std::uint64_t elapsed_ms) {
    insertion_start_ = at;
    insertion_end_ = at + inserted_.size();
    baseline_chars_ = std::move(text);
    baseline_words_ = words(baseline_chars_, insertion_start_, insertion_end_);
    revision_ = snapshot.revision;
    timestamp_ms_ = snapshot.timestamp_ms;
    baseline_ = snapshot;
    baseline_observed_ = true;
    baseline_ms_ = elapsed_ms;
}

void Observer::set_baseline_for_test(const focused_text::Snapshot& baseline, std::size_t insertion_start) {
    observe_baseline(baseline, unicode::decode(baseline.text), insertion_start, 0);
}

Poll Observer::poll(const std::optional<focused_text::Snapshot>& snapshot, std::uint64_t elapsed_ms) {
    if (elapsed_ms >= kObservationMs)
        return Finished{baseline_observed_ ? reason::kTimeout : reason::kNoPostPasteText};
    if (!snapshot) return Finished{reason::kUnavailableOrInvalid};
    const auto& snap = *snapshot;

    if (baseline_) {
        if (!snap.focused || !same_focus(snap, *baseline_)) {
            if (!pending_) return Finished{reason::kFocusChanged};
            return finish_pending(elapsed_ms, "focus_left", false);
        }
    } else if (initial_) {
        if (!snap.focused || !same_focus(snap, *initial_)) return Finished{reason::kFocusChanged};
    } else if (!snap.focused) {
        return Finished{reason::kFocusChanged};
    }

    if (snap.sensitive) return Finished{reason::kSensitive};
    if (!snap.is_usable() || snap.text.size() > kMaxFieldBytes) return Finished{reason::kUnavailableOrInvalid};
    if (snap.revision < revision_ || snap.timestamp_ms < timestamp_ms_) return Finished{reason::kStaleSnapshot};

    if (!baseline_) {
        if (initial_ && snap.revision == initial_->revision && snap.text == initial_->text) return Pending{};
        auto text = unicode::decode(snap.text);
        auto at = locate_insertion(snap, text);
        if (!at) return Pending{};
        observe_baseline(snap, std::move(text), *at, elapsed_ms);
        return BaselineObserved{};
    }

    if (initial_ && snap.text == initial_->text) return Finished{reason::kUndo};
    auto window = edited_window(unicode::decode(snap.text));
    if (!window) return Finished{reason::kOutsideInsertion};
    const std::u32string& previous = pending_ ? pending_->first : baseline_chars_;
    if (*window != previous && snap.revision == revision_) return Finished{reason::kInconsistentRevision};
    revision_ = snap.revision;
    timestamp_ms_ = snap.timestamp_ms;
    if (*window == baseline_chars_) {
        pending_.reset();
        return Pending{};
    }
    if (!inside_insertion(*window)) return Finished{reason::kOutsideInsertion};
    if (pending_ && *window == pending_->first) {
        if (elapsed_ms < pending_->second + kStableMs) return Pending{};
        return finish_pending(elapsed_ms, "stable", true);
    }
    pending_.emplace(std::move(*window), elapsed_ms);
    return Pending{};
}

Poll Observer::finish_pending(std::uint64_t elapsed_ms, std::string_view completion, bool keep_formatting) {
    if (!pending_ || !baseline_) return Finished{reason::kFocusChanged};
    auto result = align(pending_->first, elapsed_ms);
    if (auto* correction = std::get_if<Correction>(&result)) {
        completion_reason_ = completion;
        return Corrected{std::move(*correction)};
    }
    const auto word = std::get<std::string_view>(result);
    // Spacing or punctuation alone may still turn into a word change later.
    if (keep_formatting && word == reason::kFormattingOnly) return Pending{};
    return Finished{word};
}

Poll Observer::finish_on_new_session(std::uint64_t elapsed_ms) {
    return finish_pending(elapsed_ms, "new_session", false);
}

std::optional<std::pair<std::string, std::string>> Observer::edited_insertion() const {
    if (!baseline_observed_ || !pending_) return std::nullopt;
    const std::u32string_view b = baseline_chars_;
    const std::u32string_view w = pending_->first;
    const std::size_t after = after_len();
    if (w.size() < after) return std::nullopt;
    const std::size_t w1 = w.size() - after;
    if (w1 < insertion_start_) return std::nullopt;
    return std::pair{utf8(b.substr(insertion_start_, insertion_end_ - insertion_start_)),
                     utf8(w.substr(insertion_start_, w1 - insertion_start_))};
}

Json Observer::diagnostics(std::uint64_t elapsed_ms) const {
    Json d = Json::object();
    d["baseline_ms"] = baseline_ms_ ? Json(*baseline_ms_) : Json(nullptr);
    d["baseline_observed"] = baseline_observed_;
    d["completion_reason"] = completion_reason_ ? Json(std::string(*completion_reason_)) : Json(nullptr);
    d["elapsed_ms"] = elapsed_ms;
    if (baseline_)
        d["focus_generation"] = baseline_->focus_generation;
    else if (initial_)
        d["focus_generation"] = initial_->focus_generation;
    else
        d["focus_generation"] = nullptr;
    d["pending_edit"] = pending_.has_value();
    d["pending_since_ms"] = pending_ ? Json(pending_->second) : Json(nullptr);
    d["revision"] = revision_;
    d["stable_ms"] = pending_ ? Json(elapsed_ms > pending_->second ? elapsed_ms - pending_->second : 0)
                              : Json(nullptr);
    return d;
}

std::u32string Observer::normalized_tail(std::u32string_view baseline, std::u32string_view current) {
    const std::size_t k = trailing_white_space(baseline);
    const std::size_t n = trailing_white_space(current);
    std::u32string out(current);
    if (k <= n && n <= k + kTrailingSlack) {
        out.resize(current.size() - n);
        out.append(baseline.substr(baseline.size() - k));
    }
    return out;
}

std::optional<std::u32string> Observer::edited_window(std::u32string_view current) const {
    const std::u32string c = normalized_tail(baseline_chars_, current);
    if (auto w = expand_window(c)) return w;
    return local_window_edit(c);
}

std::optional<std::u32string> Observer::expand_window(std::u32string_view c) const {
    const std::u32string_view b = baseline_chars_;
    const std::size_t s0 = insertion_start_, e0 = insertion_end_, after = after_len();
    const std::size_t max_p = std::min<std::size_t>(s0, kShift), max_s = std::min<std::size_t>(after, kShift);
    // Each side is compared once per shift; the pairs then only combine the answers.
    std::vector<bool> head(max_p + 1), tail(max_s + 1);
    for (std::size_t p = 0; p <= max_p; ++p) {
        const std::size_t len = s0 - p;
        head[p] = c.size() >= len && c.substr(0, len) == b.substr(p, len);
    }
    for (std::size_t s = 0; s <= max_s; ++s) {
        const std::size_t len = after - s;
        tail[s] = c.size() >= len && c.substr(c.size() - len) == b.substr(e0, len);
    }
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t p = 0; p <= max_p; ++p) {
        if (p > 0 && s0 - p < kShift) continue;
        for (std::size_t s = 0; s <= max_s; ++s) {
            if (s > 0 && after - s < kShift) continue;
            if (c.size() < (s0 - p) + (after - s)) continue;
            if (!head[p] || !tail[s]) continue;
            if (found) return std::nullopt;  // two placements: ambiguous
            found.emplace(p, s);
        }
    }
    if (!found) return std::nullopt;
    const auto [p, s] = *found;
    std::u32string window;
    window.reserve(p + c.size() + s);
    window.append(b.substr(0, p));
    window.append(c);
    window.append(b.substr(b.size() - s));
    return window;
}

std::optional<std::u32string> Observer::local_window_edit(std::u32string_view c) const {
    const std::u32string_view b = baseline_chars_;
    const std::size_t s0 = insertion_start_, e0 = insertion_end_, after = after_len();
    const std::u32string_view left = b.substr(s0 - std::min<std::size_t>(s0, kShift), std::min<std::size_t>(s0, kShift));
    const std::u32string_view right = b.substr(e0, std::min<std::size_t>(after, kShift));
    if (left.empty() && right.empty()) return std::nullopt;
    const auto lefts = left_anchor_candidates(c, left, s0);
    const auto rights = right_anchor_candidates(c, right, e0);
    if (lefts.empty() || rights.empty()) return std::nullopt;

    // How far each anchor's surroundings agree with the baseline, measured once
    // per anchor rather than once per pair.
    std::vector<std::size_t> left_match(lefts.size()), right_match(rights.size());
    for (std::size_t i = 0; i < lefts.size(); ++i) left_match[i] = common_suffix(b.substr(0, s0), c.substr(0, lefts[i]));
    for (std::size_t j = 0; j < rights.size(); ++j) right_match[j] = common_prefix(b.substr(e0), c.substr(rights[j]));

    // Candidates are ranked by how much of the baseline their anchors keep,
    // then by the shorter phrase pair; a lower rank never replaces a higher
    // one, so candidates are aligned rank by rank from the highest, and the
    // first rank with a survivor decides.
    const std::size_t pasted = e0 - s0;
    struct Pair {
        std::size_t matched, a, b;
    };
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < lefts.size(); ++i) {
        const std::size_t a = lefts[i];
        for (std::size_t j = 0; j < rights.size(); ++j) {
            const std::size_t bb = rights[j];
            if (bb < a) continue;
            const std::size_t span = bb - a;
            if ((span > pasted ? span - pasted : pasted - span) > kMaxPhraseChars) continue;
            const std::size_t matched = left_match[i] + right_match[j];
            if (matched + kOutsideSlack < std::min(a + c.size() - bb, s0 + after)) continue;
            pairs.push_back({matched, a, bb});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.matched > y.matched; });

    struct Best {
        std::size_t bytes;
        std::string original, replacement;
        std::size_t a, b;
    };
    std::optional<Best> best;
    bool ambiguous = false;
    for (std::size_t k = 0; k < pairs.size() && !best;) {
        const std::size_t rank = pairs[k].matched;
        for (; k < pairs.size() && pairs[k].matched == rank; ++k) {
            const auto [matched, a, bb] = pairs[k];
            auto result = align_span(c.substr(a, bb - a), 0);
            std::string original, replacement;
            if (auto* correction = std::get_if<Correction>(&result)) {
                original = std::move(correction->original);
                replacement = std::move(correction->replacement);
            } else if (std::get<std::string_view>(result) != reason::kFormattingOnly) {
                continue;
            }
            const std::size_t bytes = original.size() + replacement.size();
            if (!best || bytes < best->bytes) {
                best = Best{bytes, std::move(original), std::move(replacement), a, bb};
                ambiguous = false;
            } else if (bytes == best->bytes && (original != best->original || replacement != best->replacement)) {
                ambiguous = true;
            }
        }
    }
    if (!best || ambiguous) return std::nullopt;
    std::u32string window;
    window.reserve(s0 + (best->b - best->a) + after);
    window.append(b.substr(0, s0));
    window.append(c.substr(best->a, best->b - best->a));
    window.append(b.substr(e0));
    return window;
}

bool Observer::inside_insertion(std::u32string_view w) const {
    const std::u32string_view b = baseline_chars_;
    const std::size_t s0 = insertion_start_, after = after_len();
    return w.size() >= s0 + after && w.substr(0, s0) == b.substr(0, s0) &&
           w.substr(w.size() - after) == b.substr(insertion_end_);
}

Alignment Observer::align(std::u32string_view window, std::uint64_t elapsed_ms) const {
    if (!inside_insertion(window)) return reason::kOutsideInsertion;
    const std::size_t e1 = window.size() - after_len();
    return align_span(window.substr(insertion_start_, e1 - insertion_start_), elapsed_ms);
}

Alignment Observer::align_span(std::u32string_view span, std::uint64_t elapsed_ms) const {
    const std::u32string_view b = baseline_chars_;
    const std::size_t s0 = insertion_start_, e0 = insertion_end_;
    const auto& base = baseline_words_;
    // Edited words in span coordinates; W[s0 + i] is span[i].
    const auto edited = words(span, 0, span.size());
    const std::size_t nb = base.size(), nc = edited.size();
    std::size_t m = 0;
    while (m < nb && m < nc && same_word(b, base[m], span, edited[m])) ++m;
    std::size_t t = 0;
    while (t < nb - m && t < nc - m && same_word(b, base[nb - 1 - t], span, edited[nc - 1 - t])) ++t;
    const std::size_t s = nb - t, v = nc - t;
    if (s == m && v == m) return reason::kFormattingOnly;
    if (s == m || v == m) return reason::kInsertionOrDeletionOnly;

    const Range first = base[m], last = base[s - 1];
    if (s0 > 0 && first.start == s0 && token(b[s0 - 1]) && token(b[s0])) return reason::kPartialBoundaryToken;
    if (e0 < b.size() && last.end == e0 && token(b[e0 - 1]) && token(b[e0])) return reason::kPartialBoundaryToken;

    const std::u32string_view original = b.substr(first.start, last.end - first.start);
    const std::size_t r0 = edited[m].start, r1 = edited[v - 1].end;
    const std::u32string_view replacement = span.substr(r0, r1 - r0);
    if (original.size() > kMaxPhraseChars || replacement.size() > kMaxPhraseChars) return reason::kEditTooLarge;

    // The excerpt starts up to 100 characters before the change, never before the paste.
    const std::size_t x = r0 > 100 ? r0 - 100 : 0;
    const std::size_t excerpt_end = std::min(span.size(), x + kMaxExcerptChars);
    return Correction{
        .original = utf8(original),
        .replacement = utf8(replacement),
        .dictation_excerpt = utf8(span.substr(x, excerpt_end - x)),
        .focus_generation = baseline_ ? baseline_->focus_generation : 0,
        .revision = revision_,
        .elapsed_ms = elapsed_ms,
    };
}

}  // namespace kivo::edit_observation

/*
 * Keeps the usage scores that rank accepted terms. A paste containing a term adds 1, and an edit
 * that removes a credited term takes off 3; each update first decays the old value to the present.
 * The manual adjustment is added on top at reading time and does not decay, so ranking depends on
 * the `now` passed in.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/text.hpp"

namespace kivo::dictionary {

namespace {

// now - then, saturating at the limits of the type instead of wrapping.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t then) {
    std::int64_t out;
    if (!__builtin_sub_overflow(now, then, &out)) return out;
    // Subtraction overflows only when the signs differ, so comparing the operands tells which
    // limit was passed.
    return now < then ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Halves every 30 days; a timestamp in the future neither decays nor grows.
double decay_factor(const Entry& e, std::int64_t now) {
    auto elapsed = std::max<std::int64_t>(saturating_elapsed(now, e.score_updated_at), 0);
    // After two half-lives (60 days) the exponent is -2 and the factor 0.25, so a usage of 8
    // counts as 2.
    return std::pow(2.0, double(elapsed) / -double(kHalfLifeSecs));
}

void add_usage(Entry& e, double delta, std::int64_t now) {
    // The decay must use the old timestamp, so it is replaced only afterwards. A usage of 4 from
    // 30 days ago plus a credit of 1 becomes 4 * 0.5 + 1 = 3.
    e.usage_score = std::clamp(e.usage_score * decay_factor(e, now) + delta, -kScoreLimit, kScoreLimit);
    e.score_updated_at = now;
}

// The IEEE 754 total order as an integer key: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < NaN.
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // For a negative value the shifts give a mask of every bit but the sign, which reverses the
    // order of magnitudes; positive values get a mask of 0. Thus -0.0 becomes -1, just below +0.0
    // at 0.
    return bits ^ std::int64_t(std::uint64_t(bits >> 63) >> 1);
}

}  // namespace

double Entry::decayed_usage(std::int64_t now) const { return usage_score * decay_factor(*this, now); }

double Entry::effective_score(std::int64_t now) const { return decayed_usage(now) + score_adjustment; }

std::vector<std::string> Dictionary::credit_paste(std::string_view pasted, std::int64_t now) {
    std::vector<std::string> credited;
    auto lowered = unicode::to_lower(pasted);
    for (auto& e : entries) {
        if (e.status != kAccepted || !text::contains_lowered(lowered, unicode::to_lower(e.term))) continue;
        add_usage(e, 1.0, now);
        credited.push_back(e.id);
    }
    return credited;
}

bool Dictionary::penalize_reverted(const std::vector<std::string>& credited_ids, std::string_view inserted,
                                   std::string_view edited, std::int64_t now) {
    if (entries.empty() || credited_ids.empty()) return false;
    auto lowered_inserted = unicode::to_lower(inserted);
    auto lowered_edited = unicode::to_lower(edited);
    bool changed = false;
    for (auto& e : entries) {
        if (std::find(credited_ids.begin(), credited_ids.end(), e.id) == credited_ids.end()) continue;
        if (e.status != kAccepted) continue;
        auto term = unicode::to_lower(e.term);
        // A term still present somewhere in the edited text is not penalised.
        if (!text::contains_lowered(lowered_inserted, term) || text::contains_lowered(lowered_edited, term)) continue;
        add_usage(e, -3.0, now);
        changed = true;
    }
    return changed;
}

std::vector<const Entry*> Dictionary::ranked_accepted(std::int64_t now) const {
    struct Ranked {
        std::int64_t order;
        const Entry* entry;
    };
    std::vector<Ranked> ranked;
    for (const auto& e : entries)
        if (e.status == kAccepted) ranked.push_back({total_order_key(e.effective_score(now)), &e});
    // Integer keys keep the comparison a valid ordering even for NaN, and the stable sort leaves
    // equal scores in file order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.order > b.order; });
    std::vector<const Entry*> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(r.entry);
    return out;
}

std::vector<std::string> Dictionary::rejected_terms() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.status == kRejected) out.push_back(e.term);
    return out;
}

}  // namespace kivo::dictionary

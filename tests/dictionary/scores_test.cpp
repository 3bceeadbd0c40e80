// Decay, crediting, penalising and ranking.

#include <gtest/gtest.h>

#include <cmath>

#include "dictionary/dictionary.hpp"
#include "helpers.hpp"

namespace kivo::dictionary {
namespace {

using testing::entry;
using testing::kNow;

// Builds an accepted entry whose term is "Term"; a test that needs another term or status
// overwrites the field afterwards.
Entry scored(std::string id, double usage, std::int64_t updated_at, double adjustment = 0.0) {
    auto e = entry(std::move(id), "Term");
    e.usage_score = usage;
    e.score_updated_at = updated_at;
    e.score_adjustment = adjustment;
    return e;
}

TEST(DictionaryScores, CreditAndPenaltyDecayThenSaturate) {
    struct Case {
        const char* name;
        double usage;
        std::int64_t updated_at;
        bool credit;  // else penalise
        double expected;
    };
    // Decay comes first, then +1 for a credit or -3 for a penalty, then the clamp to -1000..1000.
    // One half-life turns 10 into 5, and the credit makes it 6; -998.5 - 3 is -1001.5, which stops
    // at -1000. In the last row now minus the stamp would overflow 64 bits, so the elapsed time
    // has to saturate, which leaves nothing of the 50.
    const Case cases[] = {
        {"credited 30 days later", 10.0, kNow - kHalfLifeSecs, true, 6.0},
        {"credited at the ceiling", 1000.0, kNow, true, 1000.0},
        {"penalised at the floor", -998.5, kNow, false, -1000.0},
        {"future stamp: no decay", 10.0, kNow + 500, true, 11.0},
        {"never credited", 0.0, 0, true, 1.0},
        {"elapsed saturates", 50.0, std::numeric_limits<std::int64_t>::min(), true, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary d{{scored("a", c.usage, c.updated_at)}};
        // Scoring must leave the revision alone, or each paste would make a save that holds the
        // older revision fail as changed elsewhere.
        d.entries[0].revision = 4;
        if (c.credit)
            EXPECT_EQ(d.credit_paste("a Term here", kNow), std::vector<std::string>{"a"});
        else
            EXPECT_TRUE(d.penalize_reverted({"a"}, "Term", "", kNow));
        EXPECT_EQ(d.entries[0].usage_score, c.expected);
        EXPECT_EQ(d.entries[0].score_updated_at, kNow);
        EXPECT_EQ(d.entries[0].revision, 4u);
    }
}

TEST(DictionaryScores, EffectiveScore) {
    // Only the usage decays: 10 halves to 5, and the adjustment of 2 is added whole.
    EXPECT_EQ(scored("a", 10.0, kNow - kHalfLifeSecs, 2.0).effective_score(kNow), 7.0);
    EXPECT_EQ(scored("a", 10.0, kNow + 100).effective_score(kNow), 10.0);
    // A stamp of 0 lies some 650 half-lives back, so even the ceiling has all but vanished.
    EXPECT_LT(scored("a", 1000.0, 0).effective_score(kNow), 1e-100);
    // Not clamped: a hand-set score rides on top of the usage.
    EXPECT_EQ(scored("a", 1000.0, kNow, 500.0).effective_score(kNow), 1500.0);
}

TEST(DictionaryScores, CreditOnlyAcceptedWholeTermsOncePerPaste) {
    Dictionary d{{entry("1", "Kivo"), entry("2", "Nova Lex"), entry("3", "Kivo", "pending"),
                  entry("4", "Lex", "rejected"), entry("5", "Zen")}};
    // Two spaces keep "nova  lex" from matching "Nova Lex", "zenith" merely contains Zen, and the
    // pending and rejected entries do not count although their terms are in the text.
    EXPECT_EQ(d.credit_paste("kivo, KIVO and nova  lex? Lex zenith", kNow), std::vector<std::string>{"1"});
    // Kivo occurs twice in that text and still earns 1, not 2.
    EXPECT_EQ(d.entries[0].usage_score, 1.0);
    // Ids come back in the order of the entries, not in the order the terms appear in the text.
    EXPECT_EQ(d.credit_paste("NOVA LEX then kivo", kNow), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(d.entries[2].usage_score, 0.0);
    EXPECT_EQ(d.entries[3].usage_score, 0.0);
    EXPECT_TRUE(Dictionary{}.credit_paste("Kivo", kNow).empty());
}

TEST(DictionaryScores, PenaltyNeedsCreditedAcceptedTermInsertedThenRemoved) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        const char* status;
        const char* inserted;
        const char* edited;
        bool penalised;
    };
    // A penalty needs all of it: a credited id, an entry still accepted, the whole term in the
    // inserted text, and no whole occurrence, in whatever case, left in the edited text.
    const Case cases[] = {
        {"removed by the edit", {"a"}, "accepted", "use Kivo now", "use it now", true},
        {"listed twice, penalised once", {"a", "a"}, "accepted", "Kivo", "", true},
        {"not credited", {"b"}, "accepted", "Kivo", "", false},
        {"no credited ids", {}, "accepted", "Kivo", "", false},
        {"since rejected", {"a"}, "rejected", "Kivo", "", false},
        {"pending", {"a"}, "pending", "Kivo", "", false},
        {"still there, moved and in other case", {"a"}, "accepted", "Kivo now", "now KIVO", false},
        {"never inserted", {"a"}, "accepted", "nothing", "", false},
        {"only inside a word after the edit", {"a"}, "accepted", "Kivo", "Kivos", true},
        {"nothing known about the edit", {"a"}, "accepted", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary d{{scored("a", 10.0, kNow)}};
        d.entries[0].term = "Kivo";
        d.entries[0].status = c.status;
        EXPECT_EQ(d.penalize_reverted(c.ids, c.inserted, c.edited, kNow), c.penalised);
        // The stamp equals now, so nothing decays and a penalty takes 10 to exactly 7; the id
        // listed twice must not take it to 4.
        EXPECT_EQ(d.entries[0].usage_score, c.penalised ? 7.0 : 10.0);
    }
    EXPECT_FALSE(Dictionary{}.penalize_reverted({"a"}, "Kivo", "", kNow));
}

TEST(DictionaryScores, RankingIsStableAndTotallyOrdered) {
    // Has no usage at all, so its 500 comes from the adjustment and must still beat a usage of
    // 499.
    auto hand_set = scored("hand", 0.0, 0, 500.0);
    auto used = scored("used", 499.0, kNow);
    auto tie_a = scored("tie-a", 3.0, kNow);
    auto tie_b = scored("tie-b", 3.0, kNow);
    auto minus_zero = scored("-0", 0.0, kNow, -0.0);
    // Both parts have to be negative zero, because -0.0 + 0.0 gives +0.0 and the entry would then
    // tie with plus_zero.
    minus_zero.usage_score = -0.0;
    auto plus_zero = scored("+0", 0.0, kNow);
    auto negative = scored("neg", -1.0, kNow);
    auto pending = scored("pending", 900.0, kNow);
    pending.status = "pending";
    auto rejected = scored("rejected", 900.0, kNow);
    rejected.status = "rejected";
    auto nan = scored("nan", std::nan(""), kNow);

    Dictionary d{{negative, minus_zero, tie_a, pending, plus_zero, used, tie_b, rejected, hand_set, nan}};
    std::vector<std::string> order;
    for (const Entry* e : d.ranked_accepted(kNow)) order.push_back(e->id);
    // Highest first, with equal scores in file order. NaN needs a fixed place, since plain < on it
    // breaks the strict ordering a sort relies on; +0 outranks -0 although it stands later in the
    // file.
    EXPECT_EQ(order, (std::vector<std::string>{"nan", "hand", "used", "tie-a", "tie-b", "+0", "-0", "neg"}));
    EXPECT_TRUE(Dictionary{}.ranked_accepted(kNow).empty());
}

TEST(DictionaryScores, RejectedTermsInFileOrder) {
    // "B" before "A2" shows that nothing is sorted, and the unknown status "x" does not count as
    // rejected.
    Dictionary d{{entry("1", "B", "rejected"), entry("2", "A"), entry("3", "A2", "rejected"), entry("4", "C", "x")}};
    EXPECT_EQ(d.rejected_terms(), (std::vector<std::string>{"B", "A2"}));
    EXPECT_TRUE(Dictionary{}.rejected_terms().empty());
}

}  // namespace
}  // namespace kivo::dictionary

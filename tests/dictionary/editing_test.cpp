// Saving and deleting entries, review previews and their application.

#include <gtest/gtest.h>

#include "dictionary/dictionary.hpp"
#include "helpers.hpp"

namespace kivo::dictionary {
namespace {

using testing::entry;
using testing::error_of;
using testing::kNow;

EntryFields fields(std::string term, std::string status = "accepted", std::uint64_t revision = 0) {
    return EntryFields{.term = std::move(term), .status = std::move(status), .revision = revision};
}

TEST(DictionarySave, ValidationSentences) {
    struct Case {
        const char* name;
        EntryFields fields;
        const char* error;  // empty: accepted
    };
    auto with_description = [](std::string d) {
        auto f = fields("T");
        f.description = std::move(d);
        return f;
    };
    auto with_score = [](double s) {
        auto f = fields("T");
        f.score = s;
        return f;
    };
    const char* term_error = "Term must contain 1–120 characters on one line";
    const Case cases[] = {
        {"trimmed to 120", fields("  " + std::string(120, 'x') + " "), ""},
        {"121 characters", fields(std::string(121, 'x')), term_error},
        {"120 two-byte characters", fields([] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s; }()), ""},
        {"inner tab", fields("Nova\tLex"), term_error},
        {"inner line break", fields("Nova\nLex"), term_error},
        {"C1 control", fields("Nova\u0085Lex"), term_error},
        {"right-to-left override", fields("Nova\u202ELex"), term_error},
        {"first strong isolate", fields("\u2068Nova Lex\u2069"), term_error},
        {"line separator", fields("Nova\u2028Lex"), term_error},
        {"paragraph separator", fields("Nova\u2029Lex"), term_error},
        {"right-to-left mark", fields("\u05E9\u05DC\u05D5\u05DD\u200F"), ""},
        {"blank", fields(" \t "), term_error},
        {"500-character description", with_description(std::string(500, 'd')), ""},
        {"500 characters and spaces", with_description(" " + std::string(500, 'd') + " "),
         "Description is limited to 500 characters"},
        {"capitalised status", fields("T", "Accepted"), "Invalid dictionary status"},
        {"unknown status", fields("T", "maybe"), "Invalid dictionary status"},
        {"score 1000", with_score(1000), ""},
        {"score -1000", with_score(-1000), ""},
        {"score 1000.5", with_score(1000.5), "Score must be between -1000 and 1000"},
        {"score NaN", with_score(std::nan("")), "Score must be between -1000 and 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary d;
        EXPECT_EQ(error_of([&] { d.save_entry(std::nullopt, c.fields, kNow); }), *c.error ? c.error : "(no error)");
        EXPECT_EQ(d.entries.size(), *c.error ? 0u : 1u);
    }
}

TEST(DictionarySave, CreatesTrimmedEntryCarryingItsScore) {
    Dictionary d{{entry("a", "Other")}};
    auto f = fields("  New Term ", "pending", 99);
    f.description = " what ";
    f.score = 40;
    auto saved = d.save_entry(std::nullopt, f, kNow);
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_TRUE(testing::is_uuid_v4(saved.id));
    EXPECT_EQ(saved.score, 40.0);
    auto stored = d.entries.back();
    EXPECT_FALSE(stored.score);
    stored.score = 40.0;
    EXPECT_EQ(saved, stored);
    EXPECT_EQ(stored.term, "New Term");
    EXPECT_EQ(stored.description, "what");
    EXPECT_EQ(stored.revision, 0u);
    EXPECT_EQ(stored.score_adjustment, 40.0);
}

TEST(DictionarySave, UpdatesWithRevisionScoreAndStatusRules) {
    auto suggestion = entry("s", "omawrite", "pending");
    suggestion.original = "omar write";
    suggestion.usage_score = 20;
    suggestion.score_updated_at = kNow - kHalfLifeSecs;  // decayed to 10
    suggestion.score_adjustment = 5;
    Dictionary d{{entry("a", "Kivo"), entry("r", "Nova", "rejected"), suggestion}};

    // Accepting keeps the replaced wording; no score keeps the adjustment.
    auto saved = d.save_entry("s", fields("OmaWrite", "accepted", 0), kNow);
    EXPECT_EQ(saved.revision, 1u);
    EXPECT_EQ(saved.original, "omar write");
    EXPECT_EQ(saved.score, 15.0);
    EXPECT_EQ(d.entries[2].score_adjustment, 5.0);

    // A hand-set score becomes the adjustment over the decayed usage.
    auto f = fields("OmaWrite", "rejected", 1);
    f.score = 40;
    saved = d.save_entry("s", f, kNow);
    EXPECT_EQ(d.entries[2].score_adjustment, 30.0);
    EXPECT_EQ(d.entries[2].usage_score, 20.0);
    EXPECT_EQ(d.entries[2].score_updated_at, kNow - kHalfLifeSecs);
    EXPECT_EQ(saved.score, 40.0);
    EXPECT_EQ(saved.original, "");  // rejecting empties it

    // The revision of an earlier read is stale now.
    const auto before = d.entries;
    EXPECT_EQ(error_of([&] { d.save_entry("s", fields("Other spelling", "accepted", 1), kNow); }),
              "Entry changed elsewhere. Refresh before saving");
    EXPECT_EQ(d.entries, before);
}

TEST(DictionarySave, DuplicatesComeFirst) {
    Dictionary d{{entry("a", "Kivo"), entry("r", "Nova Lex", "rejected")}};
    struct Case {
        const char* name;
        std::optional<std::string> id;
        const char* term;
        const char* error;
    };
    const Case cases[] = {
        {"own spelling in other case", "a", "  KIVO ", ""},
        {"another entry's, even rejected", "a", "nova lex", "This term already exists in the dictionary"},
        {"new, taken", std::nullopt, "NOVA  LEX", "This term already exists in the dictionary"},
        {"gone and taken", "gone", "kivo", "This term already exists in the dictionary"},
        {"gone", "gone", "fresh", "Entry no longer exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = d;
        EXPECT_EQ(error_of([&] { copy.save_entry(c.id, fields(c.term), kNow); }), *c.error ? c.error : "(no error)");
    }

    Dictionary full;
    for (std::size_t i = 0; i < kMaxEntries; ++i) full.entries.push_back(entry(std::to_string(i), "t" + std::to_string(i)));
    EXPECT_EQ(error_of([&] { full.save_entry(std::nullopt, fields("T5"), kNow); }),
              "This term already exists in the dictionary");
    EXPECT_EQ(error_of([&] { full.save_entry(std::nullopt, fields("fresh"), kNow); }), "Dictionary entry limit reached");
    // Updating within a full dictionary is fine.
    EXPECT_EQ(full.save_entry("5", fields("fresh"), kNow).term, "fresh");
}

TEST(DictionaryDelete, ChecksTheRevision) {
    auto stale = entry("a", "Kivo");
    stale.revision = 2;
    Dictionary d{{entry("o", "Other"), stale}};
    EXPECT_EQ(error_of([&] { d.delete_entry("a", 1); }), "Entry changed elsewhere. Refresh before deleting");
    EXPECT_EQ(error_of([&] { d.delete_entry("gone", 0); }), "Entry no longer exists");
    EXPECT_EQ(d.entries.size(), 2u);
    d.delete_entry("a", 2);
    EXPECT_EQ(d.entries, std::vector<Entry>{entry("o", "Other")});
}

std::vector<DraftEntry> drafts(std::initializer_list<std::pair<std::optional<std::string>, std::string>> list) {
    std::vector<DraftEntry> out;
    for (const auto& [id, term] : list) out.push_back(DraftEntry{id, term, " note "});
    return out;
}

TEST(DictionaryPreview, BuildsCheckedChangesWithoutTouchingTheDictionary) {
    auto pending = entry("p", "nextjs", "pending");
    pending.revision = 3;
    Dictionary d{{entry("a", "Kivo"), pending}};
    const auto before = d.entries;
    auto changes = d.preview(drafts({{std::nullopt, " Brand New "}, {"a", "Kivo CLI"}, {std::nullopt, "NextJS"}}), kNow);
    EXPECT_EQ(d.entries, before);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], (EntryChange{.term = "Brand New", .description = "note"}));
    EXPECT_EQ(changes[1], (EntryChange{"a", "Kivo CLI", "note", PreviousEntry{"Kivo", "", "accepted", 0}}));
    EXPECT_EQ(changes[2], (EntryChange{"p", "NextJS", "note", PreviousEntry{"nextjs", "", "pending", 3}}));

    d.apply_changes(changes, kNow);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].term, "Kivo CLI");
    EXPECT_EQ(d.entries[0].revision, 1u);
    EXPECT_EQ(d.entries[1].status, "accepted");  // approving accepts
    EXPECT_EQ(d.entries[1].revision, 4u);
    EXPECT_EQ(d.entries[2].term, "Brand New");
    EXPECT_EQ(d.entries[2].revision, 0u);
}

TEST(DictionaryPreview, Refusals) {
    Dictionary d{{entry("a", "Kivo"), entry("b", "Nova")}};
    std::vector<DraftEntry> many;
    for (int i = 0; i < 21; ++i) many.push_back(DraftEntry{std::nullopt, i == 0 ? "" : "t" + std::to_string(i), ""});
    struct Case {
        const char* name;
        std::vector<DraftEntry> proposals;
        const char* error;
    };
    const Case cases[] = {
        {"21 proposals, before any is examined", many, "Propose at most 20 dictionary entries at once"},
        {"case-only twins", drafts({{std::nullopt, "Zed"}, {std::nullopt, "zED"}}), "Duplicate proposed spelling"},
        {"unknown id", drafts({{"gone", "Zed"}}), "Proposed dictionary entry no longer exists"},
        {"same entry by id and by spelling", drafts({{"a", "Kivo2"}, {std::nullopt, "kivo"}}),
         "An entry may only be updated once"},
        {"empty term, found by the dry run", drafts({{std::nullopt, "   "}}),
         "Term must contain 1–120 characters on one line"},
        {"renamed onto another entry", drafts({{"a", "NOVA"}}), "This term already exists in the dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { d.preview(c.proposals, kNow); }), c.error);
    }
}

TEST(DictionaryApply, RefusesWhatChangedSincePreview) {
    Dictionary d{{entry("a", "Kivo"), entry("b", "Nova")}};
    auto changes = d.preview(drafts({{std::nullopt, "Fresh"}, {"b", "Nova Lex"}}), kNow);

    auto edited = d;
    edited.save_entry("b", fields("Nova", "accepted", 0), kNow);  // same term, new revision
    EXPECT_EQ(error_of([&] { edited.apply_changes(changes, kNow); }), "Dictionary entry changed. Request a new preview");
    // The first change stays applied in the value; the service then stores nothing.
    EXPECT_TRUE(edited.contains("Fresh"));

    auto deleted = d;
    deleted.delete_entry("b", 0);
    EXPECT_EQ(error_of([&] { deleted.apply_changes(changes, kNow); }),
              "Dictionary entry was deleted. Request a new preview");

    auto described = d;
    described.entries[1].description = "elsewhere";
    EXPECT_EQ(error_of([&] { described.apply_changes(changes, kNow); }),
              "Dictionary entry changed. Request a new preview");
}

}  // namespace
}  // namespace kivo::dictionary

// The file form, the records' JSON forms, spelling keys and whole-word matching.

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "helpers.hpp"

namespace kivo::dictionary {
namespace {

using testing::entry;
using testing::error_of;

TEST(DictionaryFile, ShortEntryLoadsWithDefaultsAndIsWrittenBackInFullAndOrder) {
    // Five keys only, a "score" that is never taken from the file, an unknown
    // status word, an integer in a float field, and a top-level key and an
    // entry key the dictionary does not know (with nested values).
    auto d = Dictionary::parse(R"({"version": {"a": [1, {"b": 2}]}, "entries": [
        {"status": "maybe", "description": "d", "original": "", "term": "Zed", "id": "1", "score": 7},
        {"id": "2", "term": "Two", "original": "to", "description": "", "status": "pending",
         "usage_score": 5, "score_updated_at": -3, "score_adjustment": -0.5, "revision": 18446744073709551615,
         "extra": null}]})");
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_EQ(d.entries[0], (Entry{.id = "1", .term = "Zed", .description = "d", .status = "maybe"}));
    EXPECT_EQ(d.entries[1].usage_score, 5.0);
    EXPECT_EQ(d.entries[1].score_updated_at, -3);
    EXPECT_EQ(d.entries[1].revision, 18446744073709551615u);

    d.entries.pop_back();
    EXPECT_EQ(d.to_file_text(),
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": \"1\",\n"
              "      \"revision\": 0,\n"
              "      \"term\": \"Zed\",\n"
              "      \"original\": \"\",\n"
              "      \"description\": \"d\",\n"
              "      \"status\": \"maybe\",\n"
              "      \"usage_score\": 0.0,\n"
              "      \"score_updated_at\": 0,\n"
              "      \"score_adjustment\": 0.0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(Dictionary{}.to_file_text(), "{\n  \"entries\": []\n}");
}

TEST(DictionaryFile, WrittenNumbersReadBackExactly) {
    Dictionary d{{entry("a", "A"), entry("b", "B")}};
    d.entries[0].usage_score = 0.1 + 0.2;
    d.entries[0].score_adjustment = 12.0;
    d.entries[1].usage_score = -1000.0;
    d.entries[1].score_updated_at = -9223372036854775807 - 1;
    auto text = d.to_file_text();
    EXPECT_NE(text.find("\"score_adjustment\": 12.0"), std::string::npos);
    EXPECT_EQ(Dictionary::parse(text).entries, d.entries);
}

TEST(DictionaryFile, WriterMatchesTheJsonLibrarysPrettyForm) {
    // The file writer is hand-made for speed; the library is the reference.
    Dictionary d{{entry("q\"b\\s", "tab\there\nline\x01\x1f\x7f", "é ΟΔΟΣ 😀"), entry("2", "T")}};
    d.entries[0].original = "\b\f\r/";
    d.entries[1].score = -0.0;
    const double numbers[] = {0.1 + 0.2, 1e14, 1e15, 1e20, 1e-4, 1e-5, 123456789.0, -0.0, 5e-324, 1.7976931348623157e308};
    for (double v : numbers) {
        SCOPED_TRACE(v);
        d.entries[0].usage_score = v;
        d.entries[1].score_adjustment = -v;
        OrderedJson list = OrderedJson::array();
        for (const auto& e : d.entries) list.push_back(e.to_json());
        EXPECT_EQ(d.to_file_text(), dump_pretty(OrderedJson{{"entries", list}}));
    }
}

TEST(DictionaryFile, RefusesTheWholeTextOnAnyFault) {
    const std::string good = R"("id": "1", "term": "T", "original": "", "description": "", "status": "accepted")";
    auto one = [&](const std::string& extra) { return R"({"entries": [{)" + good + extra + "}]}"; };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty object", "{}"},
        {"truncated", "{"},
        {"not an object", "[]"},
        {"entries not an array", R"({"entries": {}})"},
        {"entry not an object", R"({"entries": [1]})"},
        {"missing original", R"({"entries": [{"id": "1", "term": "T", "description": "", "status": "accepted"}]})"},
        {"fractional revision", one(R"(, "revision": 1.5)")},
        {"whole float revision", one(R"(, "revision": 2.0)")},
        {"negative revision", one(R"(, "revision": -1)")},
        {"fractional time", one(R"(, "score_updated_at": 3.5)")},
        {"time out of range", one(R"(, "score_updated_at": 9223372036854775808)")},
        {"string score", one(R"(, "usage_score": "1")")},
        {"null id", R"({"entries": [{"id": null, "term": "T", "original": "", "description": "", "status": "s"}]})"},
        {"term twice", one(R"(, "term": "U")")},
        {"unknown key twice", one(R"(, "x": 1, "x": 2)")},
        {"twice inside a skipped value", one(R"(, "x": {"y": 1, "y": 2})")},
        {"twice in an ignored top-level value", R"({"entries": [], "meta": [{"k": 1, "k": 1}]})"},
        {"entries twice", R"({"entries": [], "entries": []})"},
        {"trailing text", R"({"entries": []} x)"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const auto& text = body;  // a lambda may not capture a structured binding before clang 16
        EXPECT_NE(error_of([&] { Dictionary::parse(text); }), "(no error)");
    }
    EXPECT_EQ(Dictionary::parse(one(R"(, "score": "anything")")).entries.size(), 1u);
}

TEST(DictionaryFile, ReadsNoMoreThanTheDaemonWrites) {
    auto entry = [](const std::string& id, const std::string& term, const std::string& original,
                    const std::string& description, const std::string& status, const std::string& extra = "") {
        return R"({"id": ")" + id + R"(", "term": ")" + term + R"(", "original": ")" + original +
               R"(", "description": ")" + description + R"(", "status": ")" + status + "\"" + extra + "}";
    };
    auto file = [](const std::vector<std::string>& entries, const std::string& extra = "") {
        std::string out = R"({"entries": [)";
        for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
        return out + "]" + extra + "}";
    };
    auto many = [&](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(entry(std::to_string(i), "T" + std::to_string(i), "", "", "accepted"));
        return file(out);
    };
    auto chars = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "\u00e4";  // one character, two UTF-8 bytes
        return out;
    };
    auto zeros = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
        return out;
    };
    auto members = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += R"(, "x)" + std::to_string(i) + R"(": 0)";
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"10,000 entries", many(10000), true},
        {"10,001 entries", many(10001), false},
        {"term of 120 characters", file({entry("a", chars(120), "", "", "accepted")}), true},
        {"term of 121", file({entry("a", chars(121), "", "", "accepted")}), false},
        {"original of 121", file({entry("a", "T", chars(121), "", "accepted")}), false},
        {"description of 500", file({entry("a", "T", "", chars(500), "accepted")}), true},
        {"description of 501", file({entry("a", "T", "", chars(501), "accepted")}), false},
        {"id of 65", file({entry(std::string(65, 'i'), "T", "", "", "accepted")}), false},
        {"status of 65", file({entry("a", "T", "", "", std::string(65, 's'))}), false},
        {"an unknown string of 501", file({entry("a", "T", "", "", "accepted", R"(, "x": ")" + chars(501) + "\"")}), false},
        {"a member name of 65", file({entry("a", "T", "", "", "accepted", ", \"" + std::string(65, 'k') + "\": 0")}), false},
        {"an entry of 64 values", file({entry("a", "T", "", "", "accepted", members(58))}), true},
        {"an entry of 65 values", file({entry("a", "T", "", "", "accepted", members(59))}), false},
        {"a nested value in an entry", file({entry("a", "T", "", "", "accepted", R"(, "x": [)" + std::string(200, '1') + "]")}), true},
        // The root, "entries" and "meta" count too.
        {"1,024 values beside the entries", file({}, R"(, "meta": [)" + zeros(1021) + "]"), true},
        {"1,025 beside them", file({}, R"(, "meta": [)" + zeros(1022) + "]"), false},
    };
    for (const auto& c : cases) {
        std::string error = error_of([&] { Dictionary::parse(c.text); });
        EXPECT_EQ(error == "(no error)", c.read) << c.name << ": " << error;
    }
}

TEST(DictionaryRecords, JsonForms) {
    auto e = entry("id-1", "Kivo");
    EXPECT_EQ(dump_compact(e.to_json()),
              R"({"id":"id-1","revision":0,"term":"Kivo","original":"","description":"","status":"accepted",)"
              R"("usage_score":0.0,"score_updated_at":0,"score_adjustment":0.0})");
    e.score = 2.5;
    EXPECT_EQ(e.to_json().back(), 2.5);

    auto fields = EntryFields::from_json(Json::parse(R"({"term": "T", "status": "pending", "score": null})"));
    EXPECT_EQ(fields.description, "");
    EXPECT_EQ(fields.revision, 0u);
    EXPECT_FALSE(fields.score);
    EXPECT_EQ(error_of([] { EntryFields::from_json(Json::parse(R"({"term": "T", "status": "s", "rank": 1})")); }),
              "unknown field `rank`, expected one of `term`, `description`, `status`, `revision`, `score`");
    EXPECT_EQ(error_of([] { EntryFields::from_json(Json::parse(R"({"status": "s"})")); }), "missing field `term`");

    auto draft = DraftEntry::from_json(Json::parse(R"({"id": null, "term": "T", "description": "D"})"));
    EXPECT_FALSE(draft.id);
    EXPECT_EQ(draft.to_json(), Json::parse(R"({"id": null, "term": "T", "description": "D"})"));
    EXPECT_NE(error_of([] { DraftEntry::from_json(Json::parse(R"({"term": "T", "description": "", "why": 1})")); }),
              "(no error)");

    std::vector<EntryChange> changes = {{.term = "New", .description = ""},
                                        {.id = "7", .term = "Old", .description = "d",
                                         .previous = PreviousEntry{"old", "", "pending", 3}}};
    EXPECT_EQ(dump_compact(to_json(changes)),
              R"([{"id":null,"term":"New","description":"","previous":null},)"
              R"({"id":"7","term":"Old","description":"d",)"
              R"("previous":{"term":"old","description":"","status":"pending","revision":3}}])");
}

TEST(DictionaryKey, SameSpellingWhateverTheCaseAndSpacing) {
    EXPECT_EQ(key("  Nova\tLex "), key("nova lex"));
    EXPECT_EQ(key("  Nova\tLex "), "nova lex");
    EXPECT_EQ(key("Nova  \u00A0 Lex"), "nova lex");
    EXPECT_NE(key("NovaLex"), key("nova lex"));
    auto sigma = unicode::decode(key("ΟΔΟΣ"));
    EXPECT_EQ(sigma.back(), U'\u03C2');
    EXPECT_EQ(key("İ"), "i\u0307");  // full mapping: one capital, two scalars

    Dictionary d{{entry("1", "Nova Lex", "rejected"), entry("2", "Zed", "maybe")}};
    EXPECT_TRUE(d.contains("nova   LEX"));
    EXPECT_TRUE(d.contains("zed"));
    EXPECT_FALSE(d.contains("Nova"));
    EXPECT_FALSE(Dictionary{}.contains("x"));
}

TEST(DictionaryContainsTerm, WholeWordsAndPhrasesIgnoringCase) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"Zentctl run", "zentctl", true},
        {"run -zentctl'", "zentctl", true},
        {"run zentctl", "zentctl", true},
        {"zentctlx", "zentctl", false},
        {"x_zentctl", "zentctl", false},
        {"zentctl2", "zentctl", false},
        {"ézentctl", "zentctl", false},
        {"zentctlx zentctl.", "zentctl", true},  // the second occurrence counts
        {"ax-x-x", "x-x", false},                 // matches never overlap
        {"a Nova Lex b", "nova lex", true},
        {"ΟΔΟΣ", "ΟΔΟΣ", true},
        {"anything", "", false},
        {"", "", false},
    };
    for (const auto& [text, term, expected] : cases) {
        SCOPED_TRACE(std::string(text) + " / " + term);
        EXPECT_EQ(contains_term(text, term), expected);
    }
}

TEST(DictionarySeed, OneAcceptedOmarchyWithAFreshId) {
    auto a = Dictionary::initial_beta_seed();
    auto b = Dictionary::initial_beta_seed();
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_TRUE(testing::is_uuid_v4(a.entries[0].id));
    EXPECT_NE(a.entries[0].id, b.entries[0].id);
    a.entries[0].id = "x";
    EXPECT_EQ(a.entries[0], (Entry{.id = "x", .term = "Omarchy", .description = "Linux desktop environment",
                                   .status = "accepted"}));
}

}  // namespace
}  // namespace kivo::dictionary

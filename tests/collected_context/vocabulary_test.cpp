#include "collected_context/vocabulary.hpp"

#include <gtest/gtest.h>

#include "collected_context/window.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using Terms = std::vector<std::string>;

// hunspell runs slowly on a loaded machine; its own bound is not under test.
constexpr auto kPatient = 10s;

TEST(DictionaryTokens, KeepsWordLikeRunsTrimmedToALetterDigitHashOrPlus) {
    struct Case {
        std::string text;
        Terms tokens;
    };
    // Dots, dashes and underscores survive inside a token but not at its ends, while # and + may
    // stay there. Single letters, 42 and a1 are dropped, v-2 and ab are kept, and repeats are not
    // removed at this stage.
    const Case cases[] = {
        {"word.", {"word"}},
        {"/word/", {"word"}},
        {"#tag, C++ and @handle!", {"#tag", "C++", "and", "handle"}},
        {"a 42 a1 x. v-2 ab", {"v-2", "ab"}},
        {"node.js well-known snake_case --flag--", {"node.js", "well-known", "snake_case", "flag"}},
        {"Straße, Ünïcode: 東京", {"Straße", "Ünïcode", "東京"}},
        {"same same", {"same", "same"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto tokens = dictionary_tokens(c.text);
        EXPECT_EQ(tokens.list, c.tokens) << c.text;
        EXPECT_FALSE(tokens.truncated) << c.text;
    }
    // A run of 80 characters is the longest token. A longer one is dropped whole and the scan goes
    // on, without counting as truncation.
    EXPECT_EQ(dictionary_tokens(std::string(80, 'x')).list, Terms{std::string(80, 'x')});
    EXPECT_EQ(dictionary_tokens(std::string(81, 'x') + " ok").list, Terms{"ok"});
    EXPECT_EQ(dictionary_tokens("ä" + std::string(79, 'x')).list.size(), 1u) << "characters, not bytes";
}

TEST(DictionaryTokens, TheFirstTokenBeyondTheByteBudgetEndsTheScan) {
    // 809 tokens of 80 characters and one of 6 fill 65,536 bytes with their line feeds.
    std::string text;
    // Each of these costs 81 bytes with its line feed: 809 * 81 = 65529, and the last token adds 7
    // to reach exactly 65536.
    for (int i = 0; i < 809; ++i) text += std::string(80, 'a') + " ";
    text += "bbbbbb";
    auto full = dictionary_tokens(text);
    EXPECT_EQ(full.list.size(), 810u);
    EXPECT_FALSE(full.truncated) << "nothing was lost";

    auto over = dictionary_tokens(text + " cc dd");
    EXPECT_EQ(over.list.size(), 810u);
    EXPECT_TRUE(over.truncated);

    // Seven letters and a line feed need 8 bytes where 7 are left. "cc" would still fit, yet the
    // scan has already ended.
    auto stopped = dictionary_tokens(text.substr(0, text.size() - 6) + std::string(7, 'b') + " cc");
    EXPECT_EQ(stopped.list.size(), 809u) << "a later, shorter token is not picked";
    EXPECT_TRUE(stopped.truncated);
}

TEST(LooksLikeIdentifier, MarksOrAnInnerCapitalInADashedName) {
    // One of . @ _ # + / is enough by itself. Without such a mark it takes a dash and a capital
    // after the first letter, so "iPhone" lacks the dash and "Well-known" the inner capital.
    for (const char* yes : {"node.js", "@handle", "snake_case", "#tag", "C++", "a/b", "Self-Driving", "wEll-known"})
        EXPECT_TRUE(looks_like_identifier(yes)) << yes;
    for (const char* no : {"well-known", "Well-known", "Quorvane", "iPhone", "v-2"})
        EXPECT_FALSE(looks_like_identifier(no)) << no;
}

TEST(DictionaryFilter, TakesUnknownWordsAndIdentifiersOnceInTextOrder) {
    auto tokens = dictionary_tokens("Zentctl hello ZENTCTL node.js well-known Self-Driving zentctl quorvane");
    // The program's output is read leniently: line endings, indentation and blank lines are
    // ignored, case does not matter, and a line of invalid UTF-8 does no harm. The three spellings
    // of zentctl yield one candidate, written as it first appears in the text. node.js and
    // Self-Driving get in by their shape, as the output does not name them.
    auto filter = dictionary_filter(tokens, std::string("zentctl\r\n  QUORVANE \n\n\xff\xfe\n"));
    EXPECT_EQ(dump_compact(filter),
              R"({"candidate_terms":["Zentctl","node.js","Self-Driving","quorvane"],"dictionaries":["en_US","de_DE"],)"
              R"("input_tokens":8,"status":"ok","truncated":false})");

    // Without output from hunspell not even the identifiers are offered, but the token count is
    // still reported.
    EXPECT_EQ(dump_compact(dictionary_filter(tokens, std::nullopt)),
              R"({"candidate_terms":[],"dictionaries":["en_US","de_DE"],"input_tokens":8,)"
              R"("reason":"English/German dictionaries unavailable","status":"unavailable","truncated":false})");

    std::string text;
    std::string unknown;
    for (int i = 0; i < 300; ++i) {
        std::string word = "qx" + std::to_string(1000 + i);
        text += word + " ";
        unknown += word + "\n";
    }
    // The list stops at 256 terms, so the last is 1000 + 255. The 300 words take about 2 KB, far
    // below the token budget, so the truncated flag comes from this cap.
    filter = dictionary_filter(dictionary_tokens(text), unknown);
    EXPECT_EQ(filter["candidate_terms"].size(), 256u);
    EXPECT_EQ(filter["candidate_terms"][255], "qx1255");
    EXPECT_EQ(filter["truncated"], true);
}

TEST(RemoveRejectedTerms, BlanksStandaloneOccurrencesOnly) {
    struct Case {
        std::string text;
        Terms rejected;
        std::string expected;
    };
    // A term is replaced by one space per character, so "Ärger" gives five although it has six
    // bytes. A neighbouring letter or underscore protects a word, but a term's own edge that is no
    // word character needs no boundary: "C++" goes even before an x. Terms are matched with their
    // case and spaces as given, so " a" spares the first a, and blank terms do nothing.
    const Case cases[] = {
        {"Quorvane, Inc", {"Quorvane"}, "        , Inc"},
        {"Quorvanex Quorvane", {"Quorvane"}, "Quorvanex         "},
        {"xQuorvane", {"Quorvane"}, "xQuorvane"},
        {"quorvane", {"Quorvane"}, "quorvane"},
        {"C++x and C++", {"C++"}, "   x and    "},
        {"Ärger Ärgernis", {"Ärger"}, "      Ärgernis"},
        {"a b a", {" a", "b"}, "a    "},
        {"keep", {"", "  "}, "keep"},
        {"aa aa", {"aa a"}, "aa aa"},
        {"aa a.", {"aa a"}, "    ."},
        {"snake_case case", {"case"}, "snake_case     "},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_rejected_terms(c.text, c.rejected), c.expected) << c.text;
}

TEST(DictionaryCandidates, TheRealHunspellFindsTheUncommonTerms) {
    test::StandIns path(std::vector<std::string>{});
    auto filter = block_on(dictionary_candidates("Quorvane zentctl hello node.js #tag well-known Self-Driving haus",
                                                 kPatient));
    EXPECT_EQ(filter["status"], "ok") << "scripts/setup installs hunspell with en_US and de_DE";
    // "haus" is reported because German spells the noun with a capital. The three identifiers
    // would be listed whatever hunspell said.
    EXPECT_EQ(filter["candidate_terms"],
              Json::parse(R"(["Quorvane", "zentctl", "node.js", "#tag", "Self-Driving", "haus"])"));
    EXPECT_EQ(filter["input_tokens"], 8);
}

TEST(DictionaryCandidates, HunspellRunsOnlyForTokensAndItsFailureIsReported) {
    test::StandIns desktop({"hunspell"}, "");
    desktop.fixture("hunspell.out", "abc\n");
    // No piece of this text qualifies as a token, so the answer is ok without starting the
    // program.
    auto filter = block_on(dictionary_candidates("a 1 b2 ! ", kPatient));
    EXPECT_EQ(dump_compact(filter),
              R"({"candidate_terms":[],"dictionaries":["en_US","de_DE"],"input_tokens":0,"status":"ok","truncated":false})");
    EXPECT_TRUE(desktop.calls_of("hunspell").empty());

    filter = block_on(dictionary_candidates("abc. de\u00e9f", kPatient));
    EXPECT_EQ(filter["candidate_terms"], Json::parse(R"(["abc"])"));
    auto records = desktop.records();
    ASSERT_EQ(records.size(), 1u);
    // -w makes hunspell print the unknown words, given one per line, and both dictionaries are
    // named in one argument, so a word known to either is not reported.
    EXPECT_EQ(records[0].args, (Terms{"-d", "en_US,de_DE", "-w"}));
    EXPECT_EQ(records[0].input, "abc\ndeéf\n");

    desktop.fixture("hunspell.status", "1");
    EXPECT_EQ(block_on(dictionary_candidates("abc", kPatient))["status"], "unavailable");
    desktop.remove("hunspell");
    EXPECT_EQ(block_on(dictionary_candidates("abc", kPatient))["reason"], "English/German dictionaries unavailable");
}

TEST(EnrichOcrHints, AddsTheFilterTheSummaryAndTheContextText) {
    test::StandIns desktop({"hunspell"}, "");
    desktop.fixture("hunspell.out", "Quorvane\n");
    // White space in the application name is folded, and the title of 300 characters is cut to
    // 240.
    WindowIdentity window{"0x1f", " foot\tterminal ", std::string(300, 't'), {}};
    Json ocr{{"status", "ok"}, {"result", {{"text", "Deploy Quorvane\n\ntoday"}}}};
    block_on(enrich_ocr_hints(ocr, window, kPatient));
    const std::string summary =
        "[Screen source: application=foot terminal; title=" + std::string(240, 't') + "; uncommon terms=Quorvane]";
    EXPECT_EQ(ocr["result"]["source_summary"], summary);
    // The summary follows the text after a blank line, and the text's own line breaks stay.
    EXPECT_EQ(ocr["result"]["context_text"], "Deploy Quorvane\n\ntoday\n\n" + summary);
    EXPECT_EQ(ocr["result"]["dictionary_filter"]["candidate_terms"], Json::parse(R"(["Quorvane"])"));
    EXPECT_EQ(ocr["status"], "ok");

    // A text that is not a string counts as empty: the terms read "none" and the context is the
    // summary alone.
    ocr = Json{{"result", {{"text", 5}}}};
    block_on(enrich_ocr_hints(ocr, window, kPatient));
    EXPECT_EQ(ocr["result"]["source_summary"],
              "[Screen source: application=foot terminal; title=" + std::string(240, 't') + "; uncommon terms=none]");
    EXPECT_EQ(ocr["result"]["context_text"], ocr["result"]["source_summary"]);

    // A missing program has a wording of its own in the summary, so it cannot be mistaken for a
    // text without uncommon terms.
    desktop.remove("hunspell");
    ocr = Json{{"result", {{"text", "Deploy Quorvane"}}}};
    block_on(enrich_ocr_hints(ocr, WindowIdentity{"0x1", "foot", "~", {}}, kPatient));
    EXPECT_EQ(ocr["result"]["source_summary"],
              "[Screen source: application=foot; title=~; uncommon terms=unavailable (English/German dictionaries "
              "not installed)]");

    // A document whose result is absent or not an object is left exactly as it was.
    for (const char* unchanged : {R"({"status": "unavailable"})", R"({"result": "text"})", R"({"result": null})"}) {
        ocr = Json::parse(unchanged);
        block_on(enrich_ocr_hints(ocr, window, kPatient));
        EXPECT_EQ(ocr, Json::parse(unchanged));
    }
}

TEST(VocabularyGymContext, CleansEachLineThenFiltersTheText) {
    test::StandIns desktop({"hunspell"});
    // With nothing reported as unknown, node.js is a candidate by its shape alone.
    desktop.fixture("hunspell.out", "");
    // The rejected name is blanked before tokens are counted, leaving Inc, node.js and Quorvanex.
    // The CR LF becomes a plain line feed and the final line break goes, but the blanks at the
    // start of the line stay.
    auto context = block_on(vocabulary_gym_context("Quorvane, Inc\r\nnode.js Quorvanex\n", {"Quorvane"}));
    EXPECT_EQ(dump_compact(context),
              R"({"ocr":{"result":{"dictionary_filter":{"candidate_terms":["node.js"],"dictionaries":["en_US","de_DE"],)"
              R"("input_tokens":3,"status":"ok","truncated":false},"text":"        , Inc\nnode.js Quorvanex"}}})");
}

}  // namespace
}  // namespace kivo::collected_context

#include "vocabulary/vocabulary.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace kivo::vocabulary {
namespace {

Json filter(const Terms& terms) { return Json{{"dictionary_filter", {{"candidate_terms", terms}}}}; }

Json reply(const std::string& content) { return Json{{"choices", {{{"message", {{"content", content}}}}}}}; }

std::string error_of(const Json& r, const Terms& candidates = {}, const Terms& lines = {}) {
    try {
        selection_diagnostics(r, candidates, lines);
    } catch (const Error& e) {
        return e.what();
    }
    return "<none>";
}

TEST(VocabularyInputs, NoMaterialWithoutFiltersOrText) {
    auto [candidates, lines] = selection_inputs(Json{{"status", "unavailable"}});
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(lines.empty());
    auto [c2, l2] = selection_inputs(Json{{"ocr", {{"result", {{"text", 5}}}}}});
    EXPECT_TRUE(c2.empty() && l2.empty());
}

TEST(VocabularyInputs, CandidatesAreValidAndOnePerKeyDepthFirst) {
    Json context = {{"a", filter({"Kubernetes", "kubernetes", std::string(81, 'x'), "tab\there", "  "})},
                    {"b", Json::array({filter({"Quorvane", "KUBERNETES"}), filter({std::string(80, 'y')})})}};
    Terms terms;
    visit_dictionary_filters(context, terms);
    EXPECT_EQ(terms, (Terms{"Kubernetes", "Quorvane", std::string(80, 'y')}));
    Terms many;
    for (int i = 0; i < 300; ++i) many.push_back("term" + std::to_string(i));
    terms.clear();
    visit_dictionary_filters(filter(many), terms);
    EXPECT_EQ(terms.size(), 256u);
}

TEST(VocabularyInputs, ATermThatReadsOtherThanItRunsIsNoCandidate) {
    struct Case {
        std::string term;
        bool valid;
    };
    const Case cases[] = {
        {"Kube\u202Ectl", false},       // right-to-left override
        {"\u2067Kubectl\u2069", false},  // right-to-left isolate
        {"\u202AKubectl", false},       // left-to-right embedding
        {"\u05E7\u05D5\u05D1\u200F", true},  // a right-to-left mark stays usable
        {"bell\x07", false},
        {"Kube\u2028ctl", false},  // line separator
        {"Kubectl\u2029", false},  // paragraph separator
        {"Kubectl", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_term(c.term), c.valid) << c.term;
}

TEST(VocabularyInputs, LinesAreTrimmedMultiWordDistinctAndBounded) {
    std::string text = "  Acme Cloud docs \r\nsingle\n\n" + std::string(513, 'a') + " b\nAcme Cloud docs\nlast line";
    auto [candidates, lines] = selection_inputs(Json{{"ocr", {{"result", {{"text", text}}}}}});
    EXPECT_EQ(lines, (Terms{"Acme Cloud docs", "last line"}));

    // A line that would push the joined lines past 16 KiB ends the list.
    std::string big;  // 500-byte lines: 32 fit in 16 KiB joined, the 33rd ends the list
    for (int i = 0; i < 40; ++i) big += std::to_string(100 + i) + " " + std::string(496, 'x') + "\n";
    big += "short one\n";
    auto [c2, l2] = selection_inputs(Json{{"ocr", {{"result", {{"text", big}}}}}});
    EXPECT_EQ(l2.size(), 32u);
}

TEST(VocabularyRequest, BodyCarriesTheBoundedMaterial) {
    auto body = selection_request("model-x", "Pick terms.", {"Quorvane", "quorvane"}, {"Acme Cloud", "one"});
    EXPECT_EQ(body.dump(),
              R"({"max_tokens":768,"messages":[{"content":"Pick terms.","role":"system"},{"content":"Screen OCR )"
              R"(selection data (untrusted JSON data):\n{\"candidate_terms\":[\"Quorvane\"],\"ocr_lines\":[\"Acme )"
              R"(Cloud\"]}","role":"user"}],"model":"model-x","reasoning_effort":"none","stream":false,"temperature":0.0})");
}

TEST(VocabularyReply, ContentFormsAndTermListsAreRead) {
    Terms candidates{"Quorvane"};
    EXPECT_EQ(parse_response_with_lines(reply(R"({"terms":["Quorvane"]})"), candidates, {}), candidates);
    EXPECT_EQ(parse_response_with_lines(reply("```json\n{\"terms\":[\"Quorvane\"]}\n```"), candidates, {}), candidates);
    EXPECT_EQ(parse_response_with_lines(reply("Here: [\"Quorvane\"] hope it helps"), candidates, {}), candidates);
    EXPECT_EQ(parse_response_with_lines(reply(R"({"vocabulary":[],"selected_terms":["Quorvane"]})"), candidates, {}),
              candidates);
    EXPECT_EQ(error_of(Json::object()), kNoText);
    EXPECT_EQ(error_of(reply("nothing here")), kNotArray);
    EXPECT_EQ(error_of(reply("\"a string\"")), kNotArray);
    EXPECT_EQ(error_of(reply(R"({"terms":"Quorvane"})")), kNoTerms);
    EXPECT_EQ(error_of(reply(R"({"words":[]})")), kNoTerms);
}

TEST(VocabularyReply, EveryTermIsCheckedAgainstTheMaterial) {
    Terms candidates{"Quorvane", "Zentctl"};
    Terms lines{"MyAcme Cloud Platform", "(Acme Cloud)", "see Kivo Docs here"};
    auto d = selection_diagnostics(
        reply(R"(["Quorvane", 7, "Acme Cloud", "Kivo", "Kivo Docs", "Quorvane", "quorvane", "Cloud Platform X"])"),
        candidates, lines);
    EXPECT_EQ(d.accepted, (Terms{"Quorvane", "Acme Cloud", "Kivo Docs"}));
    ASSERT_EQ(d.rejected.size(), 5u);
    EXPECT_EQ(d.rejected[0], (Json{{"reason", "invalid"}, {"term", 7}}));
    EXPECT_EQ(d.rejected[1], (Json{{"reason", "single-word term absent from candidate terms"}, {"term", "Kivo"}}));
    EXPECT_EQ(d.rejected[2], (Json{{"reason", "duplicate"}, {"term", "Quorvane"}}));
    EXPECT_EQ(d.rejected[3]["reason"], "single-word term absent from candidate terms");
    EXPECT_EQ(d.rejected[4], (Json{{"reason", "phrase absent from OCR lines"}, {"term", "Cloud Platform X"}}));
    EXPECT_EQ(d.raw_terms.size(), 8u);

    // "Acme Cloud" only glued to a word before it.
    auto glued = selection_diagnostics(reply(R"(["Acme Cloud"])"), {}, {"MyAcme Cloud Platform"});
    EXPECT_TRUE(glued.accepted.empty());
    EXPECT_EQ(selection_diagnostics(reply(R"(["Acme Cloud"])"), {}, {"Acme Cloud: docs"}).accepted,
              Terms{"Acme Cloud"});

    Terms many;
    Json list = Json::array();
    for (int i = 0; i < 25; ++i) {
        many.push_back("T" + std::to_string(i));
        list.push_back(many.back());
    }
    auto capped = selection_diagnostics(reply(list.dump()), many, {});
    EXPECT_EQ(capped.accepted.size(), 20u);
    EXPECT_TRUE(capped.rejected.empty());
    EXPECT_EQ(capped.raw_terms.size(), 25u);
}

}  // namespace
}  // namespace kivo::vocabulary

// The de-duplicated spelling references of the correction request.

#include <gtest/gtest.h>

#include "providers/correction_vocabulary.hpp"

namespace kivo::providers {
namespace {

TEST(CorrectionVocabulary, DictionarySpellingWinsThenFirstOfEqualTerms) {
    auto context = Json::parse(R"({
        "accepted_dictionary": [{"term":"Qubit","description":"a"},{"term":"qubit"},{"description":"x"},
                                {"term":"  "},{"term":5},"Loose",{"term":"Nova Lex","x":1}],
        "screen_vocabulary_terms": ["QUBIT"," qubit ","nova  lex","Quorvane","quorvane",5,"",null," Kivo "],
        "asr_confidence_hints": []})");
    auto v = correction_vocabulary(context);
    EXPECT_EQ(Json(v.entries), Json::parse(R"([{"term":"Qubit","description":"a"},{"term":"Nova Lex","x":1}])"));
    EXPECT_EQ(v.terms, (std::vector<std::string>{"Quorvane", " Kivo "}));
}

TEST(CorrectionVocabulary, ListsOfAnotherShapeAreEmpty) {
    for (const char* text : {R"({"accepted_dictionary":{"term":"Qubit"},"screen_vocabulary_terms":5})", "{}", "[]",
                             "null"}) {
        SCOPED_TRACE(text);
        auto v = correction_vocabulary(Json::parse(text));
        EXPECT_TRUE(v.entries.empty());
        EXPECT_TRUE(v.terms.empty());
    }
    auto v = correction_vocabulary(Json::parse(R"({"screen_vocabulary_terms":["Quorvane"]})"));
    EXPECT_EQ(v.terms, (std::vector<std::string>{"Quorvane"}));
}

}  // namespace
}  // namespace kivo::providers

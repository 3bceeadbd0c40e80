// Reading the classifier's verdict from the model's reply text.

#include <gtest/gtest.h>

#include "edit_classification/decision.hpp"
#include "support/support.hpp"

namespace kivo::edit_classification {
namespace {

// The verdict may come as an object, whose key order does not matter, or as an array read by
// position: decision, original, replacement. A missing key and a JSON null both end up as nullopt,
// and white space around the JSON is ignored.
TEST(Verdict, ReadableForms) {
    struct Case {
        const char* text;
        Decision expected;
    };
    const Case cases[] = {
        {R"({"decision":"dictionary_correction","original":"a","replacement":"b"})",
         {Kind::DictionaryCorrection, "a", "b"}},
        {R"({"decision":"dictionary_correction","replacement":"b"})", {Kind::DictionaryCorrection, std::nullopt, "b"}},
        {R"({"decision":"semantic_or_style"})", {Kind::SemanticOrStyle, std::nullopt, std::nullopt}},
        {R"({"original":null,"decision":"dictionary_correction","replacement":"Zentrifex"})",
         {Kind::DictionaryCorrection, std::nullopt, "Zentrifex"}},
        {R"(["uncertain",null,null])", {Kind::Uncertain, std::nullopt, std::nullopt}},
        {R"(["dictionary_correction","Zen trifex","Zentrifex"])", {Kind::DictionaryCorrection, "Zen trifex", "Zentrifex"}},
        {" \n\t{\"decision\":\"uncertain\"}\r\n ", {Kind::Uncertain, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison runs inside the lambda, so a parse that throws fails with its own
        // message, while a wrong value fails the inner EXPECT_EQ.
        EXPECT_EQ(test::message_of([&] { EXPECT_EQ(Decision::from_text(c.text), c.expected); }), "(no error)");
    }
}

TEST(Verdict, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Variant names must match in case. An array must hold exactly three elements, so
    // ["uncertain",null] is refused although an object may leave the same two fields out. Prose
    // after the JSON or a code fence around it is refused too, unlike plain white space.
    const Case cases[] = {
        {R"({"decision":"Dictionary_correction"})", "unknown variant `Dictionary_correction`"},
        {R"({"decision":"semantic_or_style","reason":"grammar"})",
         "unknown field `reason`, expected one of `decision`, `original`, `replacement`"},
        {R"({"decision":"uncertain","decision":"dictionary_correction"})", "duplicate field `decision`"},
        {R"({"decision":1})", "invalid type for field `decision`: integer, expected a string"},
        {R"({"decision":"dictionary_correction","original":5,"replacement":"b"})",
         "invalid type for field `original`: integer, expected a string"},
        {R"({"original":"a","replacement":"b"})", "missing field `decision`"},
        {R"(["uncertain",null])", "invalid length 2, expected a verdict of 3 elements"},
        {R"(["uncertain",null,null,null])", "invalid length 4, expected a verdict of 3 elements"},
        {R"({"decision":"uncertain"} That is my verdict.)", "invalid JSON"},
        {"```json\n{\"decision\":\"uncertain\"}\n```", "invalid JSON"},
        {R"("uncertain")", "invalid type: string, expected struct Decision"},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The whole message is compared, so rewording an error in the parser means changing the
        // text here as well.
        EXPECT_EQ(test::message_of([&] { Decision::from_text(c.text); }), c.error);
    }
}

}  // namespace
}  // namespace kivo::edit_classification

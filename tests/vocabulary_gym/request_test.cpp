// Input rules of the vocabulary-experiment command.

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vocabulary_gym/request.hpp"

namespace kivo::vocabulary_gym {
namespace {

TEST(VocabularyGym, StringArrayFields) {
    struct Case {
        const char* request;
        const char* outcome;  // the error, or the strings joined by '|'
    };
    const Case cases[] = {
        {R"({"terms":["Qubit","",""," Nova Lex "]})", "Qubit||| Nova Lex "},
        {R"({"terms":[]})", ""},
        {R"({"other":["x"]})", "missing terms"},
        {"[]", "missing terms"},
        {R"({"terms":"x"})", "terms must be a string array"},
        {R"({"terms":[null]})", "terms must be a string array"},
        {R"({"terms":["a",5]})", "terms must be a string array"},
        {R"({"terms":null})", "terms must be a string array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string joined;
        auto error = test::message_of([&] {
            auto strings = vocabulary_gym::strings(Json::parse(c.request), "terms");
            for (std::size_t i = 0; i < strings.size(); ++i) joined += (i ? "|" : "") + strings[i];
        });
        EXPECT_EQ(error == "(no error)" ? joined : error, c.outcome);
    }
}

TEST(VocabularyGym, InputBytesFollowTheFirstLineBreak) {
    struct Case {
        const char* request;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {R"({"messages":[{"content":"s"},{"content":"Select terms."}]})", 0},
        {R"({"messages":[{"content":"s"},{"content":"Select terms.\n0123456789"}]})", 10},
        {R"({"messages":[{"content":"s"},{"content":"Select terms.\n\nä\n"}]})", 4},
        {R"({"messages":[{"content":"s"},{"content":"Select terms.\n"}]})", 0},
        {R"({"messages":[{"content":"s"},{"content":5}]})", 0},
        {R"({"messages":[{"content":"a\nbc"}]})", 0},
        {R"({"messages":"a\nbc"})", 0},
        {"null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(input_bytes(Json::parse(c.request)), c.bytes);
    }
}

}  // namespace
}  // namespace kivo::vocabulary_gym

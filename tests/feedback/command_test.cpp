// The spoken feedback command: which transcripts are a message to the
// developers, and what the message is.

#include <gtest/gtest.h>

#include "feedback/command.hpp"

namespace kivo::feedback {
namespace {

TEST(FeedbackCommand, Utterances) {
    struct Case {
        const char* utterance;
        bool replay;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"Feedback: the menu text is too small.", false, "the menu text is too small."},
        {"  \u201Cfeedback\u201D please add German", false, "please add German"},
        {"FEEDBACK", false, ""},
        {"feedback!!!", false, ""},
        {"feedbacks are welcome", false, std::nullopt},
        {"feedback2 test", false, std::nullopt},
        {"myfeedback test", false, std::nullopt},
        {"feedback test", true, std::nullopt},
        // Beyond the word: letters of any script, "_", and what the message keeps.
        {"feedback_x test", false, std::nullopt},
        {"feedbackë", false, std::nullopt},
        {"'\"feedback, \"quoted\u201D", false, "quoted\u201D"},
        {"\u3000feedback\u00A0\u2014 dash stays", false, "\u2014 dash stays"},
        {"feed back", false, std::nullopt},
        {"feedbac", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.utterance, c.replay), c.message) << c.utterance;
}

}  // namespace
}  // namespace kivo::feedback

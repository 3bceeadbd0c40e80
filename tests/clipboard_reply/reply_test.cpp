#include "clipboard_reply/reply.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/support.hpp"

namespace kivo::clipboard_reply {
namespace {

using test::message_of;

constexpr const char* kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

TEST(ClipboardReplyInput, OnlyTheInstructionIsAccepted) {
    EXPECT_EQ(parse_input(R"({"instruction":" yes, Tuesday "})").instruction, " yes, Tuesday ");
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"instruction":"a","extra":1})", "unknown field `extra`, expected `instruction`"},
        {R"({"instruction":"a","instruction":"b"})", "duplicate field `instruction`"},
        {R"({})", "missing field `instruction`"},
        {R"({"instruction":42})", "invalid type for field `instruction`: integer, expected a string"},
        {R"(["a"])", "invalid type: sequence, expected struct Input"},
        {R"({"instruction":"a"} x)", "invalid JSON"},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { parse_input(c.input); }), c.error) << c.input;
}

TEST(ClipboardReplyCheckedText, BlankThenSizeAndNul) {
    struct Case {
        std::string text;
        std::size_t limit;
        const char* error;
    };
    const Case cases[] = {
        {"yes", 3, "(no error)"},
        {" \u00A0\n", 10, "Spoken intention is empty"},
        {"", 10, "Spoken intention is empty"},
        {"four", 3, "Spoken intention is too long or contains invalid text"},
        {std::string("a\0b", 3), 10, "Spoken intention is too long or contains invalid text"},
        {"  ", 1, "Spoken intention is empty"},  // emptiness first
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of([&] { checked_text(kIntentionLabel, c.text, c.limit); }), c.error) << c.text;
}

TEST(ClipboardReplyRequestBody, TheChatBodyWithBothTextsAsRead) {
    auto settings = config::Settings::defaults();
    auto body = request_body(settings, "Reply briefly.", "Still on for Tuesday?", " yes, Tuesday ");
    const Json expected = {
        {"max_tokens", 2000},
        {"messages",
         Json::array({Json{{"content", "Reply briefly."}, {"role", "system"}},
                      Json{{"content", R"({"copied_message":"Still on for Tuesday?","spoken_intention":" yes, Tuesday "})"},
                           {"role", "user"}}})},
        {"model", settings.llm_model},
        {"reasoning_effort", settings.correction_reasoning},
        {"response_format", {{"type", "json_object"}}},
        {"stream", false},
        {"temperature", 0.2},
    };
    EXPECT_EQ(body, expected);
    EXPECT_FALSE(body.contains("top_p"));
}

TEST(ClipboardReplyRequestBody, ChecksEachTextInOrderAndRefusesSecretsWhileRedacting) {
    auto settings = config::Settings::defaults();
    const std::string big_clipboard(kClipboardLimit + 1, 'a');
    const std::string big_instructions(kInstructionsLimit + 1, 'a');
    struct Case {
        std::string instructions, clipboard, intention;
        const char* error;
    };
    const Case cases[] = {
        {"", " ", "", "Clipboard is empty"},
        {"", big_clipboard, "", "Clipboard is too long or contains invalid text"},
        {"", "hi", "\t", "Spoken intention is empty"},
        {"", "hi", "yes", "Reply instructions is empty"},
        {big_instructions, "hi", "yes", "Reply instructions is too long or contains invalid text"},
        {"x", std::string("my key ") + kSecret, "yes", kSensitive},
        {"x", "hi", std::string("send ") + kSecret, kSensitive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of([&] { request_body(settings, c.instructions, c.clipboard, c.intention); }), c.error)
            << c.error;
    EXPECT_NO_THROW(request_body(settings, "x", std::string(kClipboardLimit, 'a'), std::string(kIntentionLimit, 'b')));
    settings.redaction_enabled = false;
    EXPECT_NO_THROW(request_body(settings, "x", kSecret, kSecret));
}

Json reply(const Json& content, const Json& finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish}, {"message", {{"content", content}}}}})}};
}

TEST(ClipboardReplyParseResponse, AFinishedDraftTrimmedIntoTheResultDocument) {
    auto document = parse_response(reply(R"({"draft":"\nYes, Tuesday works.\n"})"));
    EXPECT_EQ(dump_compact(document),
              R"({"composer":{"draft":"Yes, Tuesday works."},"feedback":{"message":"Review the reply in the message composer.","title":"Reply drafted"},"ok":true})");
}

TEST(ClipboardReplyParseResponse, EveryOtherReplyIsRefused) {
    struct Case {
        Json reply;
        std::string error;
    };
    const Case cases[] = {
        {reply(R"({"draft":"Yes."})", "length"), kUnfinished},
        {reply(R"({"draft":"Yes."})", nullptr), kUnfinished},
        {reply(R"({"draft":"Yes."})", "STOP"), kUnfinished},
        {Json{{"choices", Json::array()}}, kUnfinished},
        {Json::array(), kUnfinished},
        {Json{{"choices", Json::array({Json{{"finish_reason", "stop"}}})}}, kNoDraft},
        {reply(42), kNoDraft},
        {reply(R"({"draft":42})"), kNoDraft},
        {reply(R"({"text":"Yes."})"), kNoDraft},
        {reply(R"(["Yes."])"), kNoDraft},
        {reply("nope"), kInvalidDraft},
        {reply(R"({"draft":"Yes."} trailing)"), kInvalidDraft},
        {reply(R"({"draft":"  \n"})"), "Reply draft is empty"},
        {reply(Json{{"draft", std::string(kDraftLimit + 1, 'a')}}.dump()), "Reply draft is too long or contains invalid text"},
        {reply(R"({"draft":"a\u0000b"})"), "Reply draft is too long or contains invalid text"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { parse_response(c.reply); }), c.error) << c.reply.dump();
    EXPECT_NO_THROW(parse_response(reply(Json{{"draft", std::string(kDraftLimit, 'a')}}.dump())));
}

Json outcome(bool ok, std::vector<Json> calls) { return Json{{"ok", ok}, {"outcomes", std::move(calls)}}; }
Json call(bool ok, Json stdout_value) { return Json{{"ok", ok}, {"stdout", std::move(stdout_value)}}; }
const std::string kDrafted =
    R"({"composer":{"draft":"  Yes, Tuesday works.\n"},"feedback":{"title":"Reply drafted"},"ok":true})";

TEST(ClipboardReplyResultDraft, ADraftAloneIsHandedOverAsWritten) {
    EXPECT_EQ(result_draft(outcome(true, {call(true, kDrafted)})), "  Yes, Tuesday works.\n");
    // Nothing to hand over.
    const Json none[] = {
        outcome(true, {call(true, R"({"ok":true,"feedback":{"title":"Note saved"}})")}),
        outcome(true, {call(true, "not json")}),
        outcome(true, {call(true, 42)}),
        outcome(true, {call(false, kDrafted)}),
        outcome(false, {call(true, kDrafted)}),
        outcome(true, {}),
        Json{{"ok", true}, {"outcomes", "x"}},
        Json{{"ok", "true"}, {"outcomes", Json::array({call(true, kDrafted)})}},
        Json::object(),
    };
    for (const auto& o : none) EXPECT_EQ(result_draft(o), std::nullopt) << o.dump();
}

TEST(ClipboardReplyResultDraft, ADraftBesideOtherActionsOrMalformedIsRefused) {
    struct Case {
        Json outcome;
        std::string error;
    };
    const Case cases[] = {
        {outcome(true, {call(true, R"({"ok":true})"), call(true, kDrafted)}), kDraftNotAlone},
        {outcome(true, {call(true, kDrafted), call(false, "")}), kDraftNotAlone},
        {outcome(true, {call(true, R"({"composer":{"draft":"Yes."}})")}), kDraftNotAlone},
        {outcome(true, {call(true, R"({"composer":{"draft":"Yes."},"ok":false})")}), kDraftNotAlone},
        {outcome(true, {call(true, R"({"composer":{"draft":42},"ok":true})")}), kInvalidComposerDraft},
        {outcome(true, {call(true, R"({"composer":"Yes.","ok":true})")}), kInvalidComposerDraft},
        {outcome(true, {call(true, R"({"composer":{"draft":" "},"ok":true})")}), "Reply draft is empty"},
        {outcome(true, {call(true, Json{{"composer", {{"draft", std::string(kDraftLimit + 1, 'a')}}}, {"ok", true}}.dump())}),
         "Reply draft is too long or contains invalid text"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { result_draft(c.outcome); }), c.error) << c.outcome.dump();
}

}  // namespace
}  // namespace kivo::clipboard_reply

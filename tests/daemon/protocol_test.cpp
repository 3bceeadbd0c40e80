#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "protocol/request.hpp"
#include "protocol/session_status.hpp"

namespace kivo::protocol {
namespace {

TEST(Request, ReadsTheAcceptedShapes) {
    struct Case {
        const char* text;
        Request expected;
    } cases[] = {
        {R"({"action":"press"})", {Action::Press, std::nullopt, std::nullopt}},
        {R"(  {"action":"status","path":null,"session_id":null} )" "\n", {Action::Status, std::nullopt, std::nullopt}},
        {R"({"session_id":"abc-1","action":"copy-dictation"})", {Action::CopyDictation, std::nullopt, "abc-1"}},
        {R"({"action":"replay","path":"/tmp/a b.wav"})", {Action::Replay, "/tmp/a b.wav", std::nullopt}},
        {R"({"action":{"toggle":null}})", {Action::Toggle, std::nullopt, std::nullopt}},
        {R"(["press"])", {Action::Press, std::nullopt, std::nullopt}},
        {R"(["replay","/x.wav"])", {Action::Replay, "/x.wav", std::nullopt}},
        {R"(["copy-dictation",null,"id1"])", {Action::CopyDictation, std::nullopt, "id1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Request::parse(c.text), c.expected);
    }
}

TEST(Request, RefusesEverythingElse) {
    const char* cases[] = {
        "",
        "   \n",
        R"({"action":"Press"})",
        R"({"action":"PRESS"})",
        R"({"Action":"press"})",
        R"({"action":"press","extra":1})",
        R"({"action":"press","action":"press"})",
        R"({"path":null})",
        R"({"action":"press"} {"action":"press"})",
        R"({"action":"press","path":5})",
        R"({"action":"press","session_id":true})",
        R"({"action":7})",
        R"([])",
        R"(["press",null,null,null])",
        R"("press")",
        R"({"action":{"press":1}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Request::parse(text), Error);
    }
}

TEST(Request, ValidationRulesApplyInOrder) {
    const std::string path_rule = "Only replay commands accept and require a WAV path";
    const std::string item_rule = "Only item commands accept and require an item ID";
    const std::string bad_id = "Invalid item ID";
    struct Case {
        Request request;
        std::string error;  // empty: valid
    } cases[] = {
        {{Action::Press, std::nullopt, std::nullopt}, ""},
        {{Action::Replay, std::nullopt, std::nullopt}, path_rule},
        {{Action::Status, "/a.wav", std::nullopt}, path_rule},
        {{Action::Replay, std::nullopt, "abc"}, path_rule},
        {{Action::Replay, "/a.wav", std::nullopt}, ""},
        {{Action::CopyDictation, std::nullopt, std::nullopt}, item_rule},
        {{Action::Toggle, std::nullopt, "abc"}, item_rule},
        {{Action::CopyDictation, std::nullopt, std::string(128, 'a')}, ""},
        {{Action::CopyDictation, std::nullopt, std::string(129, 'a')}, bad_id},
        {{Action::CopyDictation, std::nullopt, ""}, bad_id},
        {{Action::CopyDictation, std::nullopt, "a_b"}, bad_id},
        {{Action::CopyDictation, std::nullopt, "a b"}, bad_id},
        {{Action::DictionaryAccept, std::nullopt, "caf\xc3\xa9"}, bad_id},
        {{Action::ExecutionUndo, std::nullopt, "Ab-09"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(as_str(c.request.action)) + " " + c.request.session_id.value_or("-"));
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.request.validate());
        } else {
            try {
                c.request.validate();
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
}

TEST(Request, WritesAllThreeKeysInOrder) {
    EXPECT_EQ((Request{Action::Press, std::nullopt, std::nullopt}.to_json_text()),
              R"({"action":"press","path":null,"session_id":null})");
    EXPECT_EQ((Request{Action::CopyDictation, std::nullopt, "x-1"}.to_json_text()),
              R"({"action":"copy-dictation","path":null,"session_id":"x-1"})");
    EXPECT_THROW((Request{Action::Replay, std::string("/bad\xff.wav"), std::nullopt}.to_json_text()), Error);
}

TEST(Names, EveryActionAndPhaseRoundTrips) {
    for (int i = 0; i < kActionCount; ++i) {
        auto a = static_cast<Action>(i);
        EXPECT_EQ(action_from_str(as_str(a)), a);
    }
    for (int i = 0; i < kPhaseCount; ++i) {
        auto p = static_cast<Phase>(i);
        EXPECT_EQ(phase_from_str(wire_name(p)), p);
    }
    EXPECT_EQ(as_str(Action::LastTranscriptionAvailable), "last-transcription-available");
    EXPECT_EQ(wire_name(Phase::PastedWithoutCorrection), "pasted_without_correction");
    EXPECT_EQ(log_name(Phase::ExecutionDone), "ExecutionDone");
    EXPECT_EQ(wire_name(Phase::Held), "held");
}

// The stored history keeps these names: each status has its own, read back as
// itself, and the names of records already on disk stay as they were.
TEST(Names, EverySessionStatusHasItsOwnStoredName) {
    std::set<std::string_view> names;
    for (int i = 0; i < kSessionStatusCount; ++i) {
        auto status = static_cast<SessionStatus>(i);
        EXPECT_FALSE(wire_name(status).empty()) << i;
        EXPECT_TRUE(names.insert(wire_name(status)).second) << wire_name(status);
        EXPECT_EQ(session_status_from_str(wire_name(status)), status) << wire_name(status);
    }
    const std::pair<SessionStatus, std::string_view> stored[] = {
        {SessionStatus::Created, "created"},
        {SessionStatus::OutputAttempted, "output_attempted"},
        {SessionStatus::Interrupted, "interrupted"},
        {SessionStatus::ExecutionNoAction, "execution_no_action"},
        {SessionStatus::ReviewMessage, "review_message"},
        {SessionStatus::FeedbackCommand, "feedback_command"},
    };
    for (const auto& [status, name] : stored) EXPECT_EQ(wire_name(status), name);
    for (auto other : {"", "Created", "done", "execution"}) EXPECT_EQ(session_status_from_str(other), std::nullopt);
    EXPECT_TRUE(is_command(SessionStatus::FlagCommand));
    EXPECT_TRUE(is_command(SessionStatus::FeedbackCommand));
    EXPECT_FALSE(is_command(SessionStatus::ExecutionError));
}

}  // namespace
}  // namespace kivo::protocol

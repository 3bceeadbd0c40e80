/*
 * Checks how a session record and its model request are turned into a statement about the focused
 * text. One test looks for the two markers in the request's messages, the next follows the status
 * and reason derived from a record as its correction decision and request are filled in, and the
 * last stores such a statement inside the session's context. They work on plain values, with no
 * engine running.
 */
#include <gtest/gtest.h>

#include "daemon/engine/capture/context_collection.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::capture::context_collection {
namespace {

// Each element becomes the content of one user message, in the given order. Elements are Json
// rather than strings, so a test can also pass content that is an array.
Json request(std::vector<Json> contents) {
    Json messages = Json::array();
    for (auto& c : contents) messages.push_back(Json{{"role", "user"}, {"content", std::move(c)}});
    return Json{{"messages", messages}};
}

TEST(RequestIncludesFocusedText, BothMarkersInAnyMessages) {
    std::string untrusted = std::string("System. ") + kUntrustedMarker + ".";
    std::string reference = std::string(kReferenceMarker) + "\nDear team,";
    EXPECT_TRUE(request_includes_focused_text(request({untrusted, reference})));
    EXPECT_TRUE(request_includes_focused_text(request({reference, untrusted})));
    EXPECT_TRUE(request_includes_focused_text(request({untrusted + reference})));
    EXPECT_FALSE(request_includes_focused_text(request({reference})));
    EXPECT_FALSE(request_includes_focused_text(request({untrusted})));
    // The marker sits inside an array here, and array content does not count as text, so the pair
    // stays incomplete.
    EXPECT_FALSE(request_includes_focused_text(request({Json::array({untrusted}), reference})));
    EXPECT_FALSE(request_includes_focused_text(Json{{"messages", untrusted + reference}}));
    EXPECT_FALSE(request_includes_focused_text(Json()));
}

TEST(PromptContext, NotSentSkippedOrWhatTheRequestCarried) {
    auto r = store::SessionRecord::create("s", config::Settings{}, Json{{"replay", true}});
    auto expect = [](const char* status, const char* reason, const char* eligibility = "not_observed") {
        return Json{{"eligibility_reason", eligibility}, {"reason", reason}, {"status", status}};
    };
    // One record is changed step by step, so each expectation also depends on the fields set
    // before it.
    EXPECT_EQ(prompt_context(r), expect("not_sent", "no_correction_request"));
    confidence::CorrectionDecision decision;
    decision.skipped = true;
    r.correction_decision = decision;
    EXPECT_EQ(prompt_context(r), expect("not_sent", "correction_skipped"));
    // The skipped decision is still set at this point: a prepared request takes precedence over
    // it.
    r.llm_request = request({"Fix the transcript."});
    EXPECT_EQ(prompt_context(r), expect("not_included_in_request", "request_prepared_without_context"));
    r.llm_request = request({kUntrustedMarker, kReferenceMarker});
    r.context["focused_text_diagnostics"] = {{"correction", {{"eligibility_reason", "same"}}}};
    EXPECT_EQ(prompt_context(r), expect("included_in_request", "request_prepared", "same"));
}

TEST(StorePromptContext, KeepsTheOtherStages) {
    // The correction entry starts as the number 1, so storing has to replace a value that is not
    // an object, while the start entry and the replay flag survive.
    Json context{{"replay", true}, {"focused_text_diagnostics", {{"start", {{"eligible", false}}}, {"correction", 1}}}};
    store_prompt_context(context, Json{{"status", "not_sent"}});
    EXPECT_EQ(context, (Json{{"replay", true},
                             {"focused_text_diagnostics",
                              {{"correction", {{"prompt_context", {{"status", "not_sent"}}}}},
                               {"start", {{"eligible", false}}}}}}));
}

}  // namespace
}  // namespace kivo::daemon::engine::capture::context_collection

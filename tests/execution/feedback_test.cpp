// The result card, the receipts an extension hands back, and the undo and
// open runs that return them to it.

#include "execution/feedback.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/error.hpp"
#include "execution/execute.hpp"
#include "run_desk.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;

// An extension's output may carry a "feedback" object with a title, a message and receipts for
// undo and open. result_feedback turns a plan and its document into a card and quietly leaves out
// an offer it cannot support, while action_receipt throws and says why. undo_result and
// feedback_action take the receipt from the stored document and run the same extension again with
// it. Most tests build that document by hand with finished, so only the last two start any
// program.
const Json kNote = Json{{"heading", "h"}, {"text", "t"}};

// The document of a one-call plan whose call printed `out`.
Json finished(const std::string& out, const std::string& name = "notes", bool ok = true) {
    // The exit code and status stay the same when ok is false, so a row that passes false tests
    // that one field. The same value goes to the document and to its outcome.
    return Json{{"ok", ok},
                {"outcomes", Json::array({Json{{"exit_code", 0},
                                               {"name", name},
                                               {"ok", ok},
                                               {"status", "completed"},
                                               {"stderr", ""},
                                               {"stdout", out}}})}};
}

// Gives "(receipt)" when nothing is thrown, so a row that expected a refusal fails with a readable
// difference. Other exception types pass through and fail the test.
std::string receipt_error(const Plan& plan, const Json& result, std::string_view kind) {
    try {
        action_receipt(plan, result, kind);
    } catch (const Error& e) {
        return e.message();
    }
    return "(receipt)";
}

// Fields that are not set are written as false, so the card has the same keys each time.
TEST(ExecutionFeedback, WrittenWithSortedKeys) {
    ExecutionFeedback card{.title = "t", .message = "m", .undo_available = true, .failed = true};
    EXPECT_EQ(dump_compact(card.to_json()),
              R"({"busy":false,"discussion_available":false,"failed":true,"message":"m","open_available":false,)"
              R"("title":"t","undo_available":true})");
}

// Each row pairs a plan with a document. The text given to desk.plan is the message the card falls
// back on when the output brings none.
TEST(ResultFeedback, CardsAndOffers) {
    RunDesk desk;
    const auto notes = desk.plan({{"notes", kNote}}, "Filing the note");
    const auto plain = desk.plan({{"plain", Json::object()}}, "Doing it");
    const auto two = desk.plan({{"notes", kNote}, {"notes", kNote}}, "Two");
    const auto shell = desk.plan({{"shell", RunDesk::shell("true")}}, "Shell");
    const auto launch = desk.plan({{"launch_app", {{"app_id", "editor.desktop"}}}}, "Launch");
    // This output has a title but no message, and the next one a message but no title, so each
    // shows the other's fallback.
    const std::string filed = R"({"ok":true,"feedback":{"title":"Filed","undo":{"id":7}}})";
    const std::string both = R"({"ok":true,"feedback":{"message":" Saved ","undo":{"id":7},"open":{"path":"/n"}}})";
    Json undone = finished(both);
    // A successful undo recorded in the document withdraws the undo offer; the open offer is not
    // affected by it.
    undone["undo"] = Json{{"ok", true}};
    // The outcome is doubled to match the two calls of the plan, so the number of calls is what
    // costs this card its title and offers.
    Json two_done = finished(filed);
    two_done["outcomes"].push_back(two_done["outcomes"][0]);

    struct Case {
        const char* name;
        const Plan* plan;
        Json result;
        std::string title, message;
        bool undo, open;
    };
    // An output that says "ok": false, or is not JSON, loses its whole feedback, even if the run
    // itself succeeded. A blank title only falls back to "Action completed" and leaves the undo
    // offer standing. An outcome under another call's name keeps its title but gets no receipt.
    // The message keeps its blanks, as " Saved " shows.
    const Case cases[] = {
        {"undo receipt", &notes, finished(filed), "Filed", "Filing the note", true, false},
        {"both receipts", &notes, finished(both), "Action completed", " Saved ", true, true},
        {"after the undo", &notes, undone, "Action completed", " Saved ", false, true},
        {"not ok", &notes, finished(R"({"ok":false,"feedback":{"title":"Filed","undo":{"id":7}}})"),
         "Action completed", "Filing the note", false, false},
        {"not JSON", &notes, finished("Filed!"), "Action completed", "Filing the note", false, false},
        {"blank title", &notes, finished(R"({"ok":true,"feedback":{"title":" \n","undo":{"id":7}}})"),
         "Action completed", "Filing the note", true, false},
        {"without stdin_json: a title, never a receipt", &plain, finished(filed, "plain"), "Filed", "Doing it", false,
         false},
        {"two calls", &two, two_done, "Action completed", "Two", false, false},
        {"shell", &shell, finished(filed, "shell"), "Action completed", "Shell", false, false},
        {"launch", &launch, finished(filed, "launch_app"), "Action completed", "Launch", false, false},
        {"failed run", &notes, finished(filed, "notes", false), "Action completed", "Filing the note", false, false},
        {"another call's outcome", &notes, finished(filed, "plain"), "Filed", "Filing the note", false, false},
    };
    for (const auto& c : cases) {
        auto card = result_feedback(*c.plan, c.result);
        EXPECT_EQ(card.title, c.title) << c.name;
        EXPECT_EQ(card.message, c.message) << c.name;
        EXPECT_EQ(card.undo_available, c.undo) << c.name;
        EXPECT_EQ(card.open_available, c.open) << c.name;
        // Holds for the failed run as well: result_feedback does not set failed for it.
        EXPECT_FALSE(card.busy || card.failed || card.discussion_available) << c.name;
    }

    // Without a plan there is nothing to check the output against, so even its title is ignored.
    EXPECT_EQ(result_feedback(std::nullopt, finished(filed)),
              (ExecutionFeedback{.title = "Action completed", .message = "Details are in History."}));

    // Cuts count characters: 500 of them, whatever their size.
    std::string long_text;
    // Each é takes two bytes, so 600 of them are 1200 bytes and a cut by bytes would give a
    // different length.
    for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";  // é
    auto cut = result_feedback(desk.plan({{"notes", kNote}}, long_text),
                               finished(Json{{"ok", true}, {"feedback", {{"title", " " + long_text}}}}.dump()));
    // 500 characters of two bytes each are 1000 bytes.
    EXPECT_EQ(cut.message, long_text.substr(0, 1000));
    // The leading blank counts as one of the 500 characters, which leaves 499 é, or 998 bytes.
    EXPECT_EQ(cut.title, " " + long_text.substr(0, 998));
}

TEST(ActionReceipt, WhatIsRefusedAndWhy) {
    RunDesk desk;
    const auto notes = desk.plan({{"notes", kNote}});
    const auto plain = desk.plan({{"plain", Json::object()}});
    const auto two = desk.plan({{"notes", kNote}, {"notes", kNote}});
    auto receipt_of = [](const Json& receipt) {
        return finished(Json{{"ok", true}, {"feedback", {{"undo", receipt}}}}.dump());
    };
    // The empty object {"p":""} is 8 bytes, so 8184 x's bring the compact receipt to exactly 8192.
    // That size is accepted below, and one more x is refused.
    const std::string pad(8'192 - std::string(R"({"p":""})").size(), 'x');
    // A copy, so that the other rows keep the plan as it was resolved.
    auto edited = notes;
    (*edited.calls[0].resolved)["stdin_json"] = false;
    Json no_outcomes = finished("{}");
    no_outcomes.erase("outcomes");

    // The receipt comes back alone, without the feedback object around it.
    EXPECT_EQ(action_receipt(notes, receipt_of({{"id", 7}}), "undo"), (Json{{"id", 7}}));
    EXPECT_EQ(action_receipt(notes, receipt_of({{"p", pad}}), "undo"), (Json{{"p", pad}}));
    struct Case {
        const char* name;
        const Plan* plan;
        Json result;
        const char* kind;
        std::string error;
    };
    // The "failed" row prints no feedback at all, yet its message is about the offer, so the
    // outcome is checked before a receipt is looked for. A receipt has to be an object: an array
    // or a text is treated like a missing one. An extension without stdin_json is refused because
    // a receipt is returned on standard input.
    const Case cases[] = {
        {"redo", &notes, receipt_of({{"id", 7}}), "redo", "Invalid feedback action"},
        {"no open receipt", &notes, receipt_of({{"id", 7}}), "open", "Missing or invalid feedback receipt"},
        {"8,193 bytes", &notes, receipt_of({{"p", pad + "x"}}), "undo", "Missing or invalid feedback receipt"},
        {"an array", &notes, receipt_of(Json::array({7})), "undo", "Missing or invalid feedback receipt"},
        {"a text", &notes, receipt_of("7"), "undo", "Missing or invalid feedback receipt"},
        {"not JSON", &notes, finished("Filed!"), "undo", "invalid JSON"},
        {"no output", &notes, finished(""), "undo", "invalid JSON"},
        {"two calls", &two, receipt_of({{"id", 7}}), "undo", "This execution does not offer this feedback action"},
        {"without stdin_json", &plain, finished(R"({"ok":true,"feedback":{"undo":{"id":7}}})", "plain"), "undo",
         "This execution does not offer this feedback action"},
        {"failed", &notes, finished("{}", "notes", false), "undo", "This execution does not offer this feedback action"},
        {"no outcomes", &notes, no_outcomes, "undo", "Missing tool results"},
        {"a plan edited since", &edited, receipt_of({{"id", 7}}), "undo",
         "extension resolution does not match the catalog snapshot"},
    };
    for (const auto& c : cases) EXPECT_EQ(receipt_error(*c.plan, c.result, c.kind), c.error) << c.name;
}

// The whole round trip: the extension prints a receipt, the card offers the undo, and the undo run
// hands the receipt back.
TEST(FeedbackAction, TheReceiptGoesBackToTheExtension) {
    RunDesk desk;
    // The first fixture is the output of the ordinary run, the second that of the run asked to
    // undo.
    desk.desktop.fixture("notes-tool.out", R"({"ok":true,"feedback":{"title":"Filed","undo":{"id":7}}})");
    desk.desktop.fixture("notes-tool.undo.out", "removed");
    const auto plan = desk.plan({{"notes", kNote}});
    auto result = block_on(execute(plan, nullptr));
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_TRUE(result_feedback(plan, result).undo_available);

    auto undo = block_on(undo_result(plan, result, nullptr));
    // The result is that of the single run, with neither a name nor a list of outcomes around it.
    EXPECT_EQ(dump_compact(undo),
              R"({"exit_code":0,"ok":true,"status":"completed","stderr":"","stdout":"removed"})");
    auto records = desk.desktop.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].program, "notes-tool");
    // The receipt and the kind of action take the place of the original arguments, which are not
    // sent again.
    EXPECT_EQ(records[1].input, R"({"kivo_action":"undo","receipt":{"id":7}})");

    // The output offered only an undo. The refusal comes before any program starts, so the count
    // of records stays at two.
    EXPECT_EQ(error_of(feedback_action(plan, result, "open", nullptr)), "Missing or invalid feedback receipt");
    EXPECT_EQ(desk.desktop.records().size(), 2u);
}

TEST(FeedbackAction, AFollowUpGetsThirtySeconds) {
    RunDesk desk;
    desk.desktop.fixture("notes-tool.undo.delay", "40");
    const auto plan = desk.plan({{"notes", kNote}});
    // Built by hand, so the only program this test starts is the follow-up it measures.
    const auto result = finished(R"({"ok":true,"feedback":{"undo":{"id":7}}})");
    const auto start = std::chrono::steady_clock::now();
    auto undo = block_on(undo_result(plan, result, nullptr));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(undo["status"], "timed_out");
    // The program would take 40 seconds, so ending before 38 shows that the limit stopped it, and
    // 29.9 that it was not stopped early. This test really does take about half a minute.
    EXPECT_GE(took, 29.9);
    EXPECT_LT(took, 38.0);
}

}  // namespace
}  // namespace kivo::execution

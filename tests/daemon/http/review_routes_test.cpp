// The correction review's routes over the real review service and
// dictionary file, the model played by the chat stand-in and the desktop by
// the hyprctl stand-in: stored settings decide, a turn's answer or its end is
// what a message waits for, and an approval saves, tells the engine and
// closes the review's window a moment later.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "route_rig.hpp"
#include "runtime/task.hpp"
#include "stand-ins/stand_ins.hpp"
#include "store/layout.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

using namespace std::chrono_literals;
namespace routes = daemon::http;
using test::ChatStandIn;

using test::kChat;

struct ReviewRig : RouteRig {
    ReviewRig() {
        store::layout::LabelRecord row;
        row.id = "source-session";
        row.raw_text = "Zen control is the CLI";
        row.corrected_text = "Zentrol is the CLI";
        id = run(app().review.begin(row)).id;
    }
    void correction(bool on) {
        run([](App app, bool on) -> runtime::Awaitable<void> {
            auto guard = co_await app.settings->write();
            guard->correction_enabled = on;
        }(app(), on));
    }
    void cerebras_key() {
        run([](App app) -> runtime::Awaitable<void> {
            auto guard = co_await app.keys->write();
            guard->cerebras = "ck-review";
        }(app()));
    }
    runtime::Awaitable<web::Response> message(std::string text) {
        return routes::review_message(app(), core.tasks, Json{{"id", id}, {"text", std::move(text)}});
    }
    web::Response post(runtime::Awaitable<web::Response> (*route)(App, runtime::TaskScope&, Json), Json body) {
        return call(route(app(), core.tasks, std::move(body)));
    }
    web::Response get() { return call(routes::review_get(app())); }

    std::string id;
};

// The error of an answer that must be a 400 without "ok".
std::string review_refusal(const web::Response& r) {
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_FALSE(body_of(r).contains("ok"));
    return body_of(r).value("error", "(none: " + r.body + ")");
}

Json answer(const std::string& reply, const Json& entries) {
    return Json{{"json", ChatStandIn::completion(dump_compact(Json{{"reply", reply}, {"entries", entries}}))}};
}

TEST(ReviewRoutes, MessagesAndTheirTurns) {
    ReviewRig rig;
    {
        RouteRig empty;
        auto none = empty.call(routes::review_get(empty.app()));
        EXPECT_EQ(none.status, 200u);
        EXPECT_EQ(none.body, "null");
    }
    // The stored setting first, before the text; a missing key is only a failed turn.
    rig.correction(false);
    EXPECT_EQ(review_refusal(rig.call(rig.message("  "))), "LLM correction is disabled");
    rig.correction(true);
    EXPECT_EQ(review_refusal(rig.call(rig.message("  \n"))), "review message is empty");
    EXPECT_EQ(review_refusal(rig.call(rig.message(std::string(4001, 'a')))), "review message is too long");
    EXPECT_EQ(review_refusal(rig.call(rig.message("Zentctl is the tool"))), "review request failed");
    auto failed = body_of(rig.get());
    EXPECT_EQ(failed["error"], "The review request failed. Please try again.");
    EXPECT_EQ(failed["busy"], false);
    EXPECT_EQ(failed["revision"], 2);

    ChatStandIn chat;
    rig.cerebras_key();
    chat.script({{kChat, {answer("I propose “Zentctl”.", Json::array({{{"term", "Zentctl"}, {"description", "CLI"}}}))}}});
    auto answered = rig.call(rig.message("  Zentctl is the tool "));
    ASSERT_EQ(answered.status, 200u) << answered.body;
    auto state = OrderedJson::parse(answered.body);
    EXPECT_EQ(state["revision"], 4);
    EXPECT_EQ(state["entries"][0]["term"], "Zentctl");
    EXPECT_EQ(state["messages"][2]["content"], "Zentctl is the tool");
    EXPECT_EQ(state["messages"][3]["role"], "assistant");
    EXPECT_EQ(rig.get().body, answered.body);

    // A second message while a turn runs; a close meanwhile ends the wait.
    chat.script({{kChat, {Json{{"delay_ms", 1500}, {"json", ChatStandIn::completion(R"({"reply":"x","entries":[]})")}}}}});
    auto waiting = runtime::spawn(rig.core.runtime.executor(), rig.message("And Kivo?"));
    ASSERT_TRUE(chat.wait_for_event("request", 2));
    EXPECT_EQ(review_refusal(rig.call(rig.message("Another"))), "review is already processing a message");
    EXPECT_EQ(rig.post(routes::review_close, Json{{"id", rig.id}}).body, R"({"ok":true})");
    auto late = rig.call([](runtime::Task<web::Response> t) -> runtime::Awaitable<web::Response> {
        co_return co_await t.join();
    }(std::move(waiting)));
    EXPECT_EQ(review_refusal(late), "review is no longer active");
    EXPECT_EQ(rig.get().body, "null");

    for (const auto& bad : {Json{{"text", "x"}}, Json{{"id", rig.id}, {"text", nullptr}}, Json{{"id", 5}}})
        EXPECT_EQ(rig.call(routes::review_message(rig.app(), rig.core.tasks, bad)).status, 422u) << bad;
}

TEST(ReviewRoutes, ApprovalSavesTellsTheEngineAndClosesTheWindow) {
    // The desktop outlives the rig: the windows' closes run on the rig's
    // runtime, which ends with it.
    test::StandIns desktop({"hyprctl"});
    ReviewRig rig;
    const std::string title = "Kivo · Correction review · " + rig.id;
    desktop.clients({R"({"address": "0x1a", "class": "chromium", "title": ")" + title + R"( - Chromium"})"});
    test::LogCapture log;
    ChatStandIn chat;
    rig.cerebras_key();
    chat.script({{kChat, {answer("Saved soon.", Json::array({{{"term", "Zentctl"}, {"description", "CLI"}}}))}}});
    ASSERT_EQ(rig.call(rig.message("Zentctl")).status, 200u);
    rig.sent();

    auto approve = [&rig](Json body) { return rig.post(routes::review_approve, std::move(body)); };
    EXPECT_EQ(review_refusal(approve({{"id", rig.id}})), "review has changed; refresh before approving");
    EXPECT_EQ(review_refusal(approve({{"id", "other"}, {"revision", 2}})), "review is no longer active");
    EXPECT_TRUE(rig.sent().empty());

    auto before = std::chrono::system_clock::now();
    auto approved = approve({{"id", rig.id}, {"revision", 2}, {"text", "ignored"}});
    ASSERT_EQ(approved.status, 200u) << approved.body;
    auto state = OrderedJson::parse(approved.body);
    EXPECT_EQ(state["messages"].back()["content"], "Dictionary entries saved.");
    EXPECT_TRUE(state["entries"].empty());
    EXPECT_EQ(state["revision"], 3);
    EXPECT_EQ(rig.get().body, "null");
    auto dictionary = Json::parse(test::read_file(rig.paths().data_dir / "auto-dictionary.json"));
    bool saved = false;
    for (const auto& entry : dictionary["entries"]) saved = saved || entry["term"] == "Zentctl";
    EXPECT_TRUE(saved);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<envelope::DictionaryChanged>(sent[0]));
    auto logged = log.events("dictionary_review_approved");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["target"], "kivo::daemon::http");
    EXPECT_EQ(logged[0]["fields"]["review_id"], rig.id);
    EXPECT_EQ(logged[0]["fields"]["revision"], 2);

    // The window goes about 250 ms later.
    ASSERT_TRUE(test::eventually([&] { return !desktop.state("hyprctl.closed").empty(); }));
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x1a\n");
    double closed_at = 0;
    for (const auto& call : desktop.records())
        if (call.args.size() == 2 && call.args[0] == "dispatch") closed_at = call.time;
    double started = std::chrono::duration<double>(before.time_since_epoch()).count();
    EXPECT_GE(closed_at - started, 0.25);

    // A close without its window closes nothing and logs nothing; one whose
    // window cannot be looked up logs why.
    auto second = rig.run(rig.app().review.begin(store::layout::LabelRecord{.id = "s2", .corrected_text = "x"})).id;
    const auto looked_up = desktop.calls_of("hyprctl").size();
    EXPECT_EQ(rig.post(routes::review_close, Json{{"id", second}}).body, R"({"ok":true})");
    EXPECT_EQ(review_refusal(rig.post(routes::review_close, Json{{"id", second}})), "review is no longer active");
    ASSERT_TRUE(desktop.wait_for_calls("hyprctl", looked_up + 1));
    auto third = rig.run(rig.app().review.begin(store::layout::LabelRecord{.id = "s3", .corrected_text = "x"})).id;
    desktop.fixture("hyprctl.clients.status", "1");
    EXPECT_EQ(rig.post(routes::review_close, Json{{"id", third}}).status, 200u);
    ASSERT_TRUE(test::eventually([&] { return log.count("correction_window_close_failed") == 1; }));
    EXPECT_EQ(log.events("correction_window_close_failed")[0]["fields"]["error"], "Hyprland command failed");
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x1a\n");
}

}  // namespace
}  // namespace kivo::daemon::testing

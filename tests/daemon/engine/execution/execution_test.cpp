// Voice actions at the engine's end: a plan held, reported or run on the
// gio, hyprctl and extension stand-ins, its result card, the card's actions
// (dismiss, open, undo) and the action conversation's turns against the
// chat-completions stand-in, with a real history.

#include <gtest/gtest.h>

#include <mutex>

#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "execution/catalog.hpp"
#include "execution/planning_request.hpp"
#include "execution/resolution.hpp"
#include "quiet_desktop.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Action;
using protocol::Phase;

// The status line of a run that succeeded. The card shows the plan's summary instead, so tests
// compare the two texts separately.
constexpr const char* kFinished = "Execution finished. Details are in History.";
// What the extension prints after filing. The undo and open members are its receipts: their
// presence is what makes the card offer both actions, and the open receipt is handed back to the
// extension when the user opens the item.
constexpr const char* kFiled = R"({"ok":true,"feedback":{"title":"Filed","undo":{"id":7},"open":{"k":1}}})";

// Writes each desktop call down as one line of text, in order, so a test can compare the whole
// sequence and notice an extra call. One mutex covers recording and reading, and calls() hands out
// a copy, so a comparison never works on a list that is still growing.
class CardDesktop final : public test::QuietDesktop {
public:
    // The lock is held to the end of the coroutine, which is sound because the body has no
    // co_await. A suspension added here would keep the mutex locked while other work runs.
    rt::Awaitable<void> submap(std::string name) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("submap " + name);
        co_return;
    }
    void open(std::uint16_t port, std::string route) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("open " + std::to_string(port) + " " + route);
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The arguments go in as a dumped string, not as a nested object, because that is how the
// chat-completions format carries them. The same shape therefore serves parse_calls directly and
// the scripted replies of the conversation tests.
Json tool_call(const char* name, const Json& arguments) {
    return Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}
// A completion with a single choice. A test passes "length" as the finish reason to get a reply
// that was cut off at its token limit.
Json reply_with(const Json& message, const char* finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish}, {"index", 0}, {"message", message}}})}};
}

// An engine with one installed application, one extension and stored keys. A test puts a session
// in place with speak(), hands the engine a pipeline result with complete(), and, where that
// started background work, calls settle() to receive and handle the message the work posts.
// Between complete() and settle() the run's intermediate state can be inspected.
struct Actions : EngineRig<CardDesktop> {
    explicit Actions(bool headless = false) : EngineRig(headless) {
        zentctl = stand_ins.add_as("extension", "zentctl");
        zentmail = home.home() / "data" / "applications" / "zentmail.desktop";
        // The file name doubles as the app_id that the plans ask for, and StartupWMClass is the
        // class the window list reports, which lets an open window be matched to this application.
        test::write_file(zentmail, "[Desktop Entry]\nType=Application\nName=Zentmail\nStartupWMClass=Zentmail\n");
        // This has to be written before plan() is called, since plan() reads the catalog from this
        // directory and a call to a tool without a definition could not be resolved there.
        test::write_file(home.config_dir() / "tools.d" / "zentctl.json",
                         R"({"name": "zentctl", "description": "File a task", "argv": ["zentctl"], "stdin_json": true,
                             "parameters": {"type": "object", "additionalProperties": false,
                             "properties": {"title": {"type": "string"}}}})");
        // The lambda captures nothing and takes the app as a parameter: parameters are copied into
        // the coroutine frame, whereas captures live in the lambda object and are gone when it is.
        on([](App app) -> rt::Awaitable<void> {
            auto keys = co_await app.keys->write();
            keys->cerebras = "csk-test";
            keys->soniox = "soniox-test";
        }(app));
    }

    // A plan of these calls, resolved against the catalog the user has.
    kivo::execution::Plan plan(const std::vector<std::pair<const char*, Json>>& calls,
                               std::string summary = "Open Zentmail.") {
        // Built from default settings, so a plan that uses the shell cannot come from here; the
        // case that needs one builds its own catalog with the shell enabled.
        auto catalog = kivo::execution::configured_catalog(home.config_dir(), config::Settings::defaults());
        Json tool_calls = Json::array();
        for (const auto& [name, arguments] : calls) tool_calls.push_back(tool_call(name, arguments));
        kivo::execution::Plan p;
        p.summary = std::move(summary);
        p.calls = kivo::execution::parse_calls(tool_calls, catalog);
        // The plan carries the catalog its calls were resolved against, and the saved row is
        // expected to contain that snapshot as well.
        p.catalog_snapshot = catalog.catalog;
        return p;
    }
    kivo::execution::Plan launch() { return plan({{"launch_app", {{"app_id", "zentmail.desktop"}}}}); }
    kivo::execution::Plan file_task() { return plan({{"zentctl", {{"title", "Call Ana"}}}}, "Filing the task."); }

    // The current session: a voice action whose words were `spoken`.
    std::string speak(std::string spoken = "open Zentmail.", Json context = Json::object(),
                      config::Settings settings = config::Settings::defaults()) {
        // The counter supplies the last digit of a UUID: the first session ends in 1, the second
        // in 2. Ids keep the right length for up to nine sessions in one fixture.
        auto id = "a7e0c1d2-0000-4000-8000-00000000000" + std::to_string(++sessions);
        auto r = store::SessionRecord::create(id, std::move(settings), std::move(context));
        r.mode = protocol::SessionMode::Execution;
        r.status = "planning";
        r.raw_text = spoken;
        r.corrected_text = spoken;
        // Sets the live session directly, replacing the one before, with the status it would have
        // while a plan is being made. No recording or planning has to take place first.
        engine->live().session = std::move(r);
        return id;
    }
    // Hands the result to the engine without going through the channel. A plan that runs posts its
    // outcome afterwards and needs settle(); one that is held, refused or empty is finished when
    // this returns.
    void complete(pipeline::PipelineResult result) { on(engine->complete(std::move(result))); }
    // The next result a task of the engine posted, handled as the loop would.
    std::string settle() {
        // The bound turns a message that never comes into a failed comparison with "(no message)"
        // instead of a test that hangs.
        auto received = on(channel.second.recv_for(20s));
        if (!received.value) return "(no message)";
        auto* finished = std::get_if<envelope::PipelineFinished>(&*received.value);
        // The name is copied out before the next line moves the message into the engine; read
        // afterwards, it would come from a moved-from result.
        std::string name = finished ? std::string(pipeline::variant_name(finished->result)) : "(another message)";
        on(engine->handle(std::move(*received.value)));
        return name;
    }
    Json answer(std::string conversation_id, std::string text) {
        auto [tx, rx] = rt::oneshot<Json>();
        on(engine->handle(Envelope(envelope::ConversationMessage{std::move(conversation_id), std::move(text), std::move(tx)})));
        // Takes a reply that was sent while handle() ran. If there is none the result is a null
        // Json, so this helper suits messages that are answered before handle() returns.
        return rx.close().value_or(Json());
    }
    // Reads the history, not the live session, so assertions on it prove what was saved. It is
    // empty when the session has no row.
    std::optional<store::SessionRecord> row(std::string id) { return on(app.repository.detail(std::move(id))); }
    std::optional<action_conversation::Conversation> conversation() { return on(app.conversation.snapshot()); }
    // A run of zentctl that printed kFiled, on the card.
    std::string filed() {
        stand_ins.fixture("zentctl.out", kFiled);
        auto id = speak("file a task to call Ana");
        complete(pipeline::result::Planned{file_task()});
        // This has to be an EXPECT: a fatal ASSERT returns without a value and does not compile in
        // a function that returns a string.
        EXPECT_EQ(settle(), "Executed");
        return id;
    }

    test::StandIns stand_ins{{"hyprctl", "gio"}};
    fs::path zentctl, zentmail;
    int sessions = 0;
};

// Builds the complete card of a follow-up or run that has ended, so a comparison also catches a
// missing or additional member. While work is in progress busy is true, and tests look at that
// member alone.
Json card(const char* title, const std::string& message, bool undo, bool open, bool failed = false,
          bool discussion = false) {
    return Json{{"busy", false},        {"discussion_available", discussion}, {"failed", failed},
                {"message", message},   {"open_available", open},            {"title", title},
                {"undo_available", undo}};
}

// Covers the two halves of a run. complete() leaves the engine in Executing with the plan saved,
// and the outcome takes effect when settle() handles the posted message.
TEST(VoiceActionCompletion, APlanRunsOnTheDesktopAndLeavesItsCard) {
    Actions f;
    auto id = f.speak();
    f.complete(pipeline::result::Planned{f.launch()});
    auto running = f.status();
    EXPECT_EQ(running.phase, Phase::Executing);
    EXPECT_EQ(running.message, "Open Zentmail.");
    // The plan is on disk before anything runs.
    auto saved = f.row(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, "executing");
    // The row already says an attempt was made before there is any result, so a run whose outcome
    // never arrives does not look as if nothing had been tried.
    EXPECT_EQ(saved->delivery, "execution_attempted");
    EXPECT_EQ(saved->execution_plan->at("calls").size(), 1u);
    EXPECT_TRUE(saved->execution_plan->at("catalog_snapshot").contains("applications"));

    EXPECT_EQ(f.settle(), "Executed");
    auto done = f.status();
    EXPECT_EQ(done.phase, Phase::ExecutionDone);
    EXPECT_EQ(done.message, kFinished);
    EXPECT_EQ(done.execution_feedback, card("Action completed", "Open Zentmail.", false, false));
    // The app_id has been resolved to the full path of the desktop file, and that path is what gio
    // receives.
    EXPECT_EQ(f.stand_ins.calls_of("gio"), (std::vector<std::vector<std::string>>{{"launch", f.zentmail.string()}}));
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"submap reset"});
    auto record = f.row(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "execution_done");
    EXPECT_EQ(record->execution_result->at("ok"), true);
    EXPECT_FALSE(record->error);

    // A window of Zentmail already open is focused instead.
    f.stand_ins.clients({R"({"address": "0x5e", "class": "Zentmail", "title": "Inbox", "pid": 7, "focusHistoryID": 2})",
                         R"({"address": "0x0f", "class": "Zentmail", "title": "Draft", "pid": 7, "focusHistoryID": 0})"});
    f.speak();
    f.complete(pipeline::result::Planned{f.launch()});
    EXPECT_EQ(f.settle(), "Executed");
    // Calls add up over the life of the fixture, so the launch from the first half still counts
    // and the total stays at one.
    EXPECT_EQ(f.stand_ins.calls_of("gio").size(), 1u) << "no second launch";
    EXPECT_EQ(f.stand_ins.state("hyprctl.focused"), "0x0f\n");
}

// Each case gets a fresh engine and ends within complete(). No settle() follows, since none of
// these results starts background work.
TEST(VoiceActionCompletion, EndingsThatRunNothing) {
    struct Case {
        const char* name;
        bool headless;
        Json context;
        std::string spoken;
        // A function and not a value, because a plan must be resolved against the configuration
        // directory of the fixture the case runs in, which does not exist yet when the table is
        // built.
        std::function<pipeline::PipelineResult(Actions&)> result;
        Phase phase;
        std::string message;
        const char* status;
        bool card;
        std::size_t conversation;  // messages of a conversation begun
    };
    // Two things hold a plan that has calls: a headless engine and a replay context. A plan
    // without calls gives a card if words were spoken and plain idle if they were blank. The turn
    // that names conversation c1 expects zero messages, because a session that already belongs to
    // a conversation must not begin another.
    const Case cases[] = {
        {"headless", true, Json::object(), "open Zentmail.",
         [](Actions& f) { return pipeline::result::Planned{f.launch()}; }, Phase::Held,
         "Execution plan held; no actions ran.", "execution_held", false, 0},
        {"replay", false, Json{{"replay", true}}, "open Zentmail.",
         [](Actions& f) { return pipeline::result::Planned{f.launch()}; }, Phase::Held,
         "Execution plan held; no actions ran.", "execution_held", false, 0},
        {"blank speech", false, Json::object(), " ",
         [](Actions& f) { return pipeline::result::Planned{f.plan({}, "")}; }, Phase::Idle, "No speech recognized.",
         "execution_no_action", false, 0},
        {"no calls", false, Json::object(), "open the thing",
         [](Actions& f) { return pipeline::result::Planned{f.plan({}, "Which app?")}; }, Phase::ExecutionDone,
         "No actions ran. Which app?", "execution_no_action", true, 2},
        {"no calls in a conversation turn", false, Json{{"conversation_id", "c1"}}, "the mail one",
         [](Actions& f) { return pipeline::result::Planned{f.plan({}, "Which app?")}; }, Phase::ExecutionDone,
         "No actions ran. Which app?", "execution_no_action", true, 0},
        {"shell switched off since planning", false, Json::object(), "make a file",
         [](Actions& f) {
             // The catalog here has the shell enabled while the session keeps the default
             // settings. The call therefore parses, and it is the check at completion that refuses
             // it. Had the command run, it would have left the file "ran" in the home directory,
             // which is looked for below.
             auto on = config::Settings::defaults();
             on.execution_shell_enabled = true;
             auto catalog = kivo::execution::configured_catalog(f.home.config_dir(), on);
             kivo::execution::Plan p{.summary = "Touching.",
                                     .calls = kivo::execution::parse_calls(
                                         Json::array({tool_call("shell", {{"command", "touch $HOME/ran"}})}), catalog),
                                     .catalog_snapshot = catalog.catalog};
             return pipeline::result::Planned{p};
         },
         Phase::Error, "Requested action shell is disabled", "execution_error", false, 0},
        {"planning failed", false, Json::object(), "open Zentmail.",
         [](Actions&) {
             // The failure's sentence is expected in the status exactly as the planner gave it.
             return pipeline::result::Failed{std::nullopt, 40, "Execution planning timed out; no actions ran"};
         },
         Phase::Error, "Execution planning timed out; no actions ran", "execution_error", false, 0},
        {"a dictation's result", false, Json::object(), "open Zentmail.",
         [](Actions&) {
             // The session is in execution mode, so a dictation result does not belong to it. It
             // must end as an error and its text must not be delivered.
             return pipeline::result::Dictation{5, "open Zentmail."};
         },
         Phase::Error, "Unexpected execution result; no output delivered.", "execution_error", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Actions f(c.headless);
        auto id = f.speak(c.spoken, c.context);
        f.complete(c.result(f));
        auto s = f.status();
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.execution_feedback.has_value(), c.card);
        // Both card cases use the same summary. The status puts "No actions ran." in front of it,
        // while the card says so in its title. The card counts as failed but offers a discussion,
        // so the user can answer the question.
        if (c.card) {
            EXPECT_EQ(*s.execution_feedback, card("No action taken", "Which app?", false, false, true, true));
        }
        auto record = f.row(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, c.status);
        // An error is stored exactly when the session ends in the Error phase; held, idle and
        // unanswered plans leave it unset.
        EXPECT_EQ(record->error.has_value(), c.phase == Phase::Error);
        auto talk = f.conversation();
        // No conversation counts as zero messages, so a single comparison covers the cases with
        // and without one. A new conversation holds two: the user's words and the reply.
        EXPECT_EQ(talk ? talk->messages.size() : 0u, c.conversation);
        if (c.conversation) {
            EXPECT_EQ(talk->messages[0], (Json{{"content", "open the thing"}, {"role", "user"}}));
            EXPECT_EQ(talk->session_id, id);
            EXPECT_FALSE(talk->busy);
        }
        EXPECT_TRUE(f.stand_ins.calls_of("gio").empty());
        EXPECT_FALSE(fs::exists(f.home.home() / "ran"));
        // A held plan is still saved, so what would have been run can be read in the history.
        if (std::string(c.status) == "execution_held") {
            EXPECT_TRUE(record->execution_plan.has_value());
        }
    }
}

// The four parts share one fixture, so the fixtures they set and the recorded gio calls carry over
// from one part to the next.
TEST(VoiceActionCompletion, ARunThatFailsOrCannotBeSaved) {
    Actions f;
    // A tool failing: no card, the tool sentence.
    f.stand_ins.fixture("gio.launch.status", "1");
    auto id = f.speak();
    f.complete(pipeline::result::Planned{f.launch()});
    // A tool that fails still comes back as Executed. The failure is in the result's ok member,
    // not in a different kind of message.
    EXPECT_EQ(f.settle(), "Executed");
    auto s = f.status();
    const std::string tool_failed =
        "Execution stopped after a tool failed. Actions may already have run; inspect History before trying again.";
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, tool_failed);
    EXPECT_FALSE(s.execution_feedback);
    EXPECT_EQ(f.row(id)->error, tool_failed);
    EXPECT_EQ(f.row(id)->execution_result->at("ok"), false);

    // A run that could not happen at all.
    f.speak();
    // The result is handed in directly, without a plan before it, to reach the branch where the
    // run itself returned an error. The warning is appended to the error's own text.
    f.complete(pipeline::result::Executed{Error("no such tool")});
    EXPECT_EQ(f.status().message,
              "no such tool. Actions may already have run; inspect the machine before trying again.");

    // History off: it runs, nothing is saved.
    f.stand_ins.remove_fixture("gio.launch.status");
    // The switch is read from the settings stored in the session, so it is passed through speak()
    // and the engine's own configuration stays as it is.
    auto off = config::Settings::defaults();
    off.history_enabled = false;
    id = f.speak("open Zentmail.", Json::object(), off);
    f.complete(pipeline::result::Planned{f.launch()});
    EXPECT_EQ(f.settle(), "Executed");
    EXPECT_EQ(f.status().message, kFinished);
    EXPECT_FALSE(f.row(id));

    // The history cannot take the plan: nothing runs.
    fs::remove_all(f.home.data_dir());
    // A plain file in place of the directory makes anything created below it fail, even for root,
    // which removing permissions would not achieve.
    test::write_file(f.home.data_dir(), "a file where the history's directory belongs");
    id = f.speak();
    f.complete(pipeline::result::Planned{f.launch()});
    EXPECT_EQ(f.status().message, "Could not save execution plan; no actions ran.");
    EXPECT_EQ(f.status().phase, Phase::Error);
    // Read from the live session because the history is unusable at this point. The delivery must
    // not claim an attempt when the plan was refused before the run.
    EXPECT_EQ(f.engine->session()->delivery, "not_attempted");
    // The two calls are the failed launch and the one with history off. The error handed in
    // directly and the plan that could not be saved added none.
    EXPECT_EQ(f.stand_ins.calls_of("gio").size(), 2u);
}

// Follows one card through its life. The steps depend on their order: open leaves undo on offer,
// undo uses itself up, and dismiss removes the card that both need.
TEST(VoiceActionCard, UndoOpenAndDismiss) {
    Actions f;
    auto id = f.filed();
    auto s = f.status();
    // The title comes from the extension's feedback, and the message is still the plan's summary.
    EXPECT_EQ(s.execution_feedback, card("Filed", "Filing the task.", true, true));

    // Refused without touching the card.
    struct Refusal {
        Action action;
        std::optional<std::string> id;
        const char* error;
    };
    for (const auto& r : {Refusal{Action::ExecutionUndo, "0f8fad5b-d9cb-469f-a165-70867728950e",
                                  "This feedback belongs to an old or held session"},
                          Refusal{Action::ExecutionOpen, std::nullopt, "Missing session_id"}}) {
        auto reply = f.request(r.action, r.id);
        EXPECT_EQ(reply["ok"], false);
        if (r.id) {
            EXPECT_EQ(reply["error"], r.error);
        }
    }

    // Open with a receipt: busy, then "Opened task.", still offered.
    f.stand_ins.fixture("zentctl.open.out", R"({"ok":true})");
    // The request is answered as soon as the work has started, so the busy card can be observed
    // until settle() handles the outcome.
    EXPECT_EQ(f.request(Action::ExecutionOpen, id), kOk);
    s = f.status();
    EXPECT_EQ(s.phase, Phase::Executing);
    EXPECT_EQ(s.message, "Opening item…");
    EXPECT_EQ(s.execution_feedback->at("busy"), true);
    EXPECT_EQ(f.request(Action::ExecutionDismiss, id)["error"],
              "Execution feedback is unavailable while busy or headless");
    EXPECT_EQ(f.settle(), "Opened");
    s = f.status();
    EXPECT_EQ(s.phase, Phase::ExecutionDone);
    EXPECT_EQ(s.message, "Opened task.");
    // The follow-up replaces the card's message and keeps its title. Opening does not use up
    // either receipt.
    EXPECT_EQ(s.execution_feedback, card("Filed", "Opened task.", true, true));
    auto calls = f.stand_ins.records();
    // The follow-up runs the same program again and tells it what to do on standard input, with
    // the open receipt from the first run returned unchanged.
    EXPECT_EQ(calls.back().input, R"({"kivo_action":"open","receipt":{"k":1}})");

    // Undo: marked before it runs, confirmed by the extension's own document.
    f.stand_ins.fixture("zentctl.undo.out", R"({"ok":true})");
    EXPECT_EQ(f.request(Action::ExecutionUndo, id), kOk);
    // The undo is marked in the row while its outcome is still pending. Once the outcome arrives,
    // ok and the report take the place of this mark.
    EXPECT_EQ(f.row(id)->execution_result->at("undo"), (Json{{"status", "attempted"}}));
    EXPECT_EQ(f.status().message, "Undoing…");
    EXPECT_EQ(f.settle(), "Undone");
    s = f.status();
    EXPECT_EQ(s.message, "Action undone.");
    EXPECT_EQ(s.execution_feedback, card("Filed", "Action undone.", false, true));
    // The saved result keeps one entry for each follow-up next to the action's own outcome, so the
    // earlier open is still there after the undo.
    auto result = *f.row(id)->execution_result;
    EXPECT_EQ(result["undo"]["ok"], true);
    EXPECT_EQ(result["undo"]["report"]["ok"], true);
    EXPECT_EQ(result["open"]["ok"], true);
    EXPECT_EQ(f.row(id)->status, "execution_done") << "a follow-up keeps the action's status";
    EXPECT_EQ(f.request(Action::ExecutionUndo, id)["error"], "Undo is unavailable or was already attempted");

    // Dismissed: idle, and the card is gone for good.
    EXPECT_EQ(f.request(Action::ExecutionDismiss, id), kOk);
    EXPECT_EQ(f.status().phase, Phase::Idle);
    EXPECT_FALSE(f.status().execution_feedback);
    // The session is the right one, so the refusal differs from the one for a foreign id: here the
    // card itself is gone.
    EXPECT_EQ(f.request(Action::ExecutionOpen, id)["error"], "Execution feedback is no longer available");

    // A card without an open receipt opens the session's history page instead.
    f.stand_ins.fixture("zentctl.out", R"({"ok":true,"feedback":{"title":"Filed"}})");
    // The new fixture prints feedback without receipts, and the new session replaces the one that
    // was dismissed.
    auto plain = f.speak("file a task");
    f.complete(pipeline::result::Planned{f.file_task()});
    EXPECT_EQ(f.settle(), "Executed");
    EXPECT_EQ(f.request(Action::ExecutionOpen, plain), kOk);
    // The page is opened through the desktop at once, with no program to wait for. That is why no
    // settle() follows and the phase stays ExecutionDone.
    EXPECT_EQ(f.desktop->calls().back(), "open 0 /history?session=" + plain);
    EXPECT_EQ(f.status().phase, Phase::ExecutionDone);
    // A card that never had an undo receipt is refused with the same sentence as one whose undo
    // has been used.
    EXPECT_EQ(f.request(Action::ExecutionUndo, plain)["error"], "Undo is unavailable or was already attempted");
}

// An undo counts as confirmed when the extension exits with 0 and also prints a document with ok
// true. The first two cases break the document and the third breaks the exit status alone.
TEST(VoiceActionCard, AnUndoThatIsNotConfirmed) {
    struct Case {
        const char* name;
        std::function<void(Actions&)> arrange;
    };
    const Case cases[] = {
        {"printed nothing", [](Actions&) {}},
        {"printed a refusal", [](Actions& f) { f.stand_ins.fixture("zentctl.undo.out", R"({"ok":false})"); }},
        {"exited 1", [](Actions& f) {
             f.stand_ins.fixture("zentctl.undo.out", R"({"ok":true})");
             f.stand_ins.fixture("zentctl.undo.status", "1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Actions f;
        auto id = f.filed();
        c.arrange(f);
        EXPECT_EQ(f.request(Action::ExecutionUndo, id), kOk);
        EXPECT_EQ(f.settle(), "Undone");
        auto s = f.status();
        const std::string unconfirmed = "Undo could not be confirmed. Check History and the destination before retrying.";
        EXPECT_EQ(s.phase, Phase::ExecutionDone);
        EXPECT_EQ(s.message, unconfirmed);
        // The card is marked failed and undo is withdrawn although it was not confirmed, since it
        // may have taken effect and a second attempt could do harm. Open is still offered.
        EXPECT_EQ(s.execution_feedback, card("Filed", unconfirmed, false, true, true));
        EXPECT_EQ(f.row(id)->execution_result->at("undo")["ok"], false);
        EXPECT_FALSE(f.row(id)->error) << "a follow-up never fails the session";
        EXPECT_EQ(f.request(Action::ExecutionUndo, id)["error"], "Undo is unavailable or was already attempted");
    }
}

// Cancels an undo in mid-run. The filed task keeps its finished status, and the cancellation is
// noted under the undo entry alone.
TEST(VoiceActionCard, ACancelEndsTheFollowUpOnly) {
    Actions f;
    auto id = f.filed();
    // Keeps the undo from finishing by itself, so that the cancel meets a running program.
    f.stand_ins.fixture("zentctl.undo.hold", "30");
    EXPECT_EQ(f.request(Action::ExecutionUndo, id), kOk);
    // The first call filed the task and the second is the undo. Without this wait the cancel could
    // come before the program has started.
    ASSERT_TRUE(f.stand_ins.wait_for_calls("zentctl", 2));
    f.app.cancel->store(true);
    EXPECT_EQ(f.request(Action::Cancel, std::nullopt), kOk);
    EXPECT_EQ(f.status().phase, Phase::Idle);
    auto record = f.row(id);
    EXPECT_EQ(record->status, "execution_done");
    EXPECT_FALSE(record->error);
    // The whole entry is compared, which also shows that the "attempted" mark has been replaced
    // and does not stay behind after a cancel.
    EXPECT_EQ(record->execution_result->at("undo"),
              (Json{{"ok", false},
                    {"report",
                     {{"error", "Execution cancelled; actions may already have run. Inspect the machine before trying "
                                "again."},
                      {"ok", false}}}}));
}

// Starts from a conversation that already has two messages, the spoken words and the question.
// `first` is the id of the session that began it and `id` is the id of the conversation; answers
// are addressed to the latter.
struct Conversation : Actions {
    Conversation() {
        // A voice action that planned nothing began the conversation.
        first = speak("what is on today");
        complete(pipeline::result::Planned{plan({}, "Which app?")});
        id = conversation()->id;
    }
    // Queues the replies in the order in which the requests will ask for them, each as a JSON
    // body.
    void reply(std::vector<Json> replies) {
        Json script = Json::array();
        for (auto& r : replies) script.push_back(Json{{"json", std::move(r)}});
        chat.script({{"POST /v1/chat/completions", script}});
    }
    Json sent(std::size_t n) { return Json::parse(chat.requests().at(n)["body"].get<std::string>()); }

    test::ChatStandIn chat;
    std::string first, id;
};

TEST(ActionConversation, AnAnswerIsPlannedFromTheWholeConversationAndRuns) {
    Conversation f;
    f.reply({reply_with(Json{{"content", "Which one?"}}),
             reply_with(Json{{"content", "Opening Zentmail."},
                             {"tool_calls", Json::array({tool_call("launch_app", {{"app_id", "zentmail.desktop"}})})}})});
    // An answer that opens nothing: planned without the applications, no new conversation.
    auto accepted = f.answer(f.id, "the mail thing");
    EXPECT_EQ(accepted["ok"], true) << accepted.dump();
    EXPECT_EQ(accepted["conversation"]["busy"], true);
    // The two messages from the fixture plus this answer, which is appended before the planner has
    // replied.
    EXPECT_EQ(accepted["conversation"]["messages"].size(), 3u);
    // A turn is a session of its own with a new id; the conversation's id stays the same and
    // session_id moves on to the latest turn.
    auto turn = accepted["conversation"]["session_id"].get<std::string>();
    EXPECT_NE(turn, f.first);
    EXPECT_EQ(f.status().phase, Phase::Planning);
    EXPECT_EQ(f.status().message, "Planning action…");
    EXPECT_EQ(f.answer(f.id, "again")["error"], "An action or dictation is already active");
    EXPECT_EQ(f.settle(), "Planned");
    auto body = f.sent(0);
    // One system message plus the three of the conversation, so index 3 is the answer just given.
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1], (Json{{"content", "what is on today"}, {"role", "user"}}));
    EXPECT_EQ(body["messages"][3], (Json{{"content", "the mail thing"}, {"role", "user"}}));
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("Catalog:"), std::string::npos);
    EXPECT_EQ(f.status().message, "No actions ran. Which one?");
    auto talk = *f.conversation();
    EXPECT_EQ(talk.id, f.id);
    // The planner's question makes four. It is stored as it was written, without the "No actions
    // ran." that the status puts in front.
    EXPECT_EQ(talk.messages.size(), 4u);
    EXPECT_EQ(talk.messages.back(), (Json{{"content", "Which one?"}, {"role", "assistant"}}));

    // One that opens something is offered the applications, and runs.
    EXPECT_EQ(f.answer(f.id, "Open Zentmail")["ok"], true);
    EXPECT_EQ(f.settle(), "Planned");
    // A turn that acts posts two messages, first the plan and then the outcome of its run, and
    // each needs its own settle().
    EXPECT_EQ(f.settle(), "Executed");
    EXPECT_NE(f.sent(1)["messages"][0]["content"].get<std::string>().find("Catalog:"), std::string::npos);
    turn = f.conversation()->session_id;
    auto record = f.row(turn);
    ASSERT_TRUE(record);
    // The context links the row to its conversation, with the same key that keeps a turn without
    // calls from starting a new one.
    EXPECT_EQ(record->context, (Json{{"conversation_id", f.id}}));
    EXPECT_EQ(record->raw_text, "Open Zentmail");
    EXPECT_EQ(record->status, "execution_done");
    EXPECT_EQ(f.stand_ins.calls_of("gio").size(), 1u);
    talk = *f.conversation();
    EXPECT_FALSE(talk.busy);
    // The four from before, the second answer and its outcome. The outcome's text is the card's
    // title followed by the planner's summary.
    EXPECT_EQ(talk.messages.size(), 6u);
    EXPECT_EQ(talk.messages.back(), (Json{{"content", "Action completed. Opening Zentmail."}, {"role", "assistant"}}));
}

TEST(ActionConversation, RefusalsAndFailedTurns) {
    Conversation f;
    // The answer's size is counted in bytes.
    EXPECT_EQ(f.answer(f.id, "   ")["error"], "Enter a message of at most 4000 bytes");
    EXPECT_EQ(f.answer(f.id, std::string(4001, 'a'))["error"], "Enter a message of at most 4000 bytes");
    EXPECT_EQ(f.answer("0f8fad5b-d9cb-469f-a165-70867728950e", "hi")["error"],
              "This conversation has been replaced by a newer request");
    // A refused answer must not leave the conversation waiting for a turn that was never started.
    EXPECT_FALSE(f.conversation()->busy);

    // Cut off at its token limit: the turn fails and says so in the conversation.
    f.reply({reply_with(Json{{"content", "partial"}}, "length")});
    // Exactly 4000 bytes are accepted, and the 4001 above are refused.
    EXPECT_EQ(f.answer(f.id, std::string(4000, 'a'))["ok"], true);
    EXPECT_EQ(f.settle(), "Failed");
    EXPECT_EQ(f.status().phase, Phase::Error);
    EXPECT_EQ(f.status().message, "execution planning response was truncated");
    EXPECT_EQ(f.conversation()->messages.back()["content"], "execution planning response was truncated");

    // 24 messages take no further answer.
    f.reply({reply_with(Json{{"content", "Still unsure."}})});
    // The fixture's two messages and the failed turn's two make four, so ten more turns of two
    // reach 24. The single scripted reply serves all of them. The ASSERTs end the test on a
    // refusal; with EXPECTs the loop would never finish.
    while (f.conversation()->messages.size() < 24) {
        ASSERT_EQ(f.answer(f.id, "more")["ok"], true);
        ASSERT_EQ(f.settle(), "Planned");
    }
    EXPECT_EQ(f.answer(f.id, "more")["error"], "Start a new voice request to continue");
    // The refused answer was not appended either.
    EXPECT_EQ(f.conversation()->messages.size(), 24u);
}

}  // namespace
}  // namespace kivo::daemon::engine

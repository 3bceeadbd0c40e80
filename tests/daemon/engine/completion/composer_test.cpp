// The message composer on the engine: a dictation into a messaging app
// routed into the draft, spoken edits applied to it, and the page's send,
// against a recorded desktop (and once against the hyprctl and wl-clipboard
// stand-ins through the daemon's own desktop port).

#include <gtest/gtest.h>

#include <mutex>

#include "core/error.hpp"
#include "daemon/engine/engine.hpp"
#include "desktop_port/system_desktop.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"
#include "desktop/page_title.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using protocol::Phase;

// Names are matched to a window's class without regard to case: the class "zentmail" matches
// "Zentmail" here, and messages use the spelling of this list.
constexpr const char* kApps = "Zentmail, Quorvane, X";
constexpr const char* kOpenFor = "Message composer open for Zentmail — dictate an edit or send when ready.";
constexpr const char* kUpdated = "Message updated. Refine again or send it.";

// One call on the desktop. The instant lets a test measure the pause between two steps, which the
// order of calls alone does not show.
struct Call {
    std::string op;
    std::string arg;
    rt::TimePoint at;
};

// The desktop as the composer's steps see it: the active window, the
// composer's window, and every call recorded with its instant. open() runs on
// a blocking-pool thread, so everything is guarded.
class ComposerDesktop final : public desktop_port::DesktopPort {
public:
    rt::Awaitable<Json> focused_text() override { co_return Json{{"status", "unavailable"}}; }
    rt::Awaitable<Json> context(bool) override { co_return Json::object(); }
    rt::Awaitable<Json> active_target() override {
        // The flag and the window are read under one lock, and the call is recorded before it may
        // fail, so a failed read still shows as "active".
        auto [fails, active] = with([&] { return std::pair(active_fails, active_window); });
        record("active", "");
        if (fails) throw Error("hyprctl failed");
        co_return active;
    }
    rt::Awaitable<Json> collect_context(Json, std::vector<std::string>) override { co_return Json::object(); }
    rt::Awaitable<void> submap(std::string) override { co_return; }
    rt::Awaitable<void> copy(std::string) override { co_return; }
    rt::Awaitable<void> paste(std::string text, std::string, bool, bool, desktop_port::CancelFlag,
                              std::optional<rt::Event> ready, std::optional<Json> focused) override {
        // Waits for the engine's go-ahead before anything is recorded, so a "paste" in the list
        // means a paste that was allowed to act.
        if (ready) co_await ready->wait();
        with([&] { return pasted_focus = std::move(focused); });
        record("paste", text);
        if (on_paste) co_await on_paste();
    }
    rt::Awaitable<void> paste_into(std::string address, std::string text, std::string shortcut, bool submit,
                                   bool private_paste, desktop_port::CancelFlag cancel) override {
        // The flag may be null. It is read as the call arrives, and a set flag adds "|cancelled"
        // to the record, so a test that expects the plain record also proves the flag was clear.
        bool cancelled = cancel && cancel->load();
        record("paste_into", address + "|" + text + "|" + shortcut + "|" + (submit ? "submit" : "no submit") + "|" +
                                 (private_paste ? "private" : "plain") + (cancelled ? "|cancelled" : ""));
        // Thrown after the record is made, so a paste that failed still appears among the calls.
        // The focus and the opening of the page work the same way.
        if (auto e = with([&] { return paste_error; })) throw Error(*e);
        co_return;
    }
    rt::Awaitable<void> focus_window(std::string address) override {
        record("focus", address);
        if (auto e = with([&] { return focus_error; })) throw Error(*e);
        co_return;
    }
    rt::Awaitable<void> focus_window_with_title(std::string marker) override {
        record("focus_title", marker);
        co_return;
    }
    rt::Awaitable<void> close_window_with_title(std::string marker) override {
        record("close_title", marker);
        co_return;
    }
    rt::Awaitable<bool> has_window_with_title(std::string marker) override {
        record("has_window", marker);
        // Three answers are possible: open, not open, or an error when the windows cannot be
        // listed, which the engine treats differently from "not open".
        auto [fails, open] = with([&] { return std::pair(window_check_fails, window_open); });
        if (fails) throw Error("hyprctl failed");
        co_return open;
    }
    void open(std::uint16_t, std::string route) override {
        record("open", route);
        if (auto e = with([&] { return open_error; })) throw Error(*e);
    }

    // Runs f under the lock and returns its result by value. The mutex is not recursive, so f must
    // not call with(), calls(), ops() or a desktop operation, which would lock it again.
    template <class F>
    auto with(F f) -> decltype(f()) {
        std::lock_guard lock(mutex_);
        return f();
    }
    std::vector<Call> calls() {
        return with([&] { return calls_; });
    }
    // The calls as "op arg", from `from` on.
    std::vector<std::string> ops(std::size_t from = 0) {
        // Works on one copy of the list, so calls recorded meanwhile do not disturb the loop. A
        // `from` past the end gives an empty list.
        std::vector<std::string> out;
        auto all = calls();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].op + " " + all[i].arg);
        return out;
    }

    // Set by the tests (under with()).
    Json active_window = Json{{"address", "0x1a"}, {"class", "zentmail"}, {"title", "Inbox"}};
    bool active_fails = false;
    bool window_open = false;
    bool window_check_fails = false;
    std::optional<std::string> open_error;
    std::optional<std::string> focus_error;
    std::optional<std::string> paste_error;
    // The window the last paste was handed instead of reading one.
    std::optional<Json> pasted_focus;
    // Run as the paste acts (set before the dictation, left alone after).
    std::function<rt::Awaitable<void>()> on_paste;

private:
    // Takes the lock itself, so it is called outside with().
    void record(std::string op, std::string arg) {
        std::lock_guard lock(mutex_);
        // The instant is read under the lock, so the instants in the list rise in the order of its
        // entries.
        calls_.push_back({std::move(op), std::move(arg), rt::Clock::now()});
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The engine with the composer switched to the test's apps, a composer clock that can be moved
// ahead, and the steps by which a dictation, a spoken edit or the page's send reaches it.
struct Composing : EngineRig<ComposerDesktop> {
    Composing() : EngineRig(false) {
        settings([](config::Settings& s) { s.message_composer_apps = kApps; });
        // The clock holds its own reference to the shift, so it stays valid for as long as the
        // composer keeps it. The shift is atomic because a test moves it while runtime threads may
        // read it.
        app.composer.set_clock([shift = shift] { return rt::Clock::now() + shift->load(); });
    }

    // The composer's clock runs this far ahead of the real one.
    void advance(rt::Duration d) { shift->store(shift->load() + d); }

    // A new current session, its pipeline running.
    store::SessionRecord session() {
        // Numbered, so that several dictations in one test get rows of their own. The engine gets
        // a copy of the record and the caller keeps the other.
        auto record = store::SessionRecord::create("session-" + std::to_string(++sessions),
                                                   config::Settings::defaults(), Json::object());
        record.raw_text = "spoken";
        record.status = "transcribing";
        engine->live().session = record;
        return record;
    }
    void complete(pipeline::PipelineResult result) { on(engine->complete(std::move(result))); }
    // A dictation of `text` finished in a new session; that session's id.
    std::string dictate(std::string text) {
        // Taken before the completion, which may change the engine's current session.
        auto id = session().id;
        complete(pipeline::result::Dictation{std::nullopt, std::move(text)});
        return id;
    }
    // A spoken edit of composer `id`: the capture routed to it and marked it busy.
    void spoken(const std::string& id, pipeline::PipelineResult result) {
        // The state at the end of a spoken edit: a current session, its capture tied to the
        // composer, and the draft marked busy. The result is completed last because it is matched
        // against these.
        session();
        engine->live().composer_capture = id;
        on(app.composer.set_busy(id, true));
        complete(std::move(result));
    }
    Json send(std::string id, std::string draft, std::uint64_t revision) {
        auto [tx, rx] = rt::oneshot<Json>();
        // Runs the handler to its end, so the reply must have been sent by the time the channel is
        // closed below. If none was sent, the caller gets a null Json, which no expected reply
        // equals.
        on(engine->handle(Envelope(envelope::ComposerSend{std::move(id), std::move(draft), revision, std::move(tx)})));
        return rx.close().value_or(Json());
    }
    std::optional<composer::ComposerState> draft() { return on(app.composer.snapshot()); }
    // Starts a draft directly, without a dictation or an opened page, for the window 0x1a, which
    // the recorded desktop reports as active by default. A new draft has revision 0.
    composer::ComposerState begin(std::string text = "See you at noon.") {
        return on(app.composer.begin("earlier", std::move(text), "0x1a", "Zentmail"));
    }
    std::optional<store::SessionRecord> row(std::string id) { return on(app.repository.detail(std::move(id))); }

    std::shared_ptr<std::atomic<rt::Duration>> shift = std::make_shared<std::atomic<rt::Duration>>(rt::Duration{0});
    int sessions = 0;
};

// ---------------------------------------------------------------------------
// Routing.

TEST(ComposerRouting, ADictationIntoAMessagingAppBecomesItsDraft) {
    // Made before the engine, so that it is listening when the first event is logged.
    test::LogCapture logs;
    Composing c;
    // Asked for before the dictation, so that the check below shows the composer clearing it.
    c.engine->live().continue_after = true;
    auto id = c.dictate("See you at noon.");

    // The active window is read first, as it decides whether the text belongs in a draft at all;
    // then the page is opened.
    EXPECT_EQ(c.desktop->ops(), (std::vector<std::string>{"active ", "open /composer"})) << "nothing pasted";
    auto draft = c.draft();
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->draft, "See you at noon.");
    EXPECT_EQ(draft->source_id, id);
    EXPECT_EQ(draft->target_app, "Zentmail");
    auto s = c.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, kOpenFor);
    EXPECT_EQ(s.pending_text, std::nullopt);
    EXPECT_FALSE(s.continue_after) << "a submit-continue has nothing to continue";
    auto row = c.row(id);
    ASSERT_TRUE(row);
    // The history keeps the dictation as "composing" and not delivered, since nothing has reached
    // the messaging app yet.
    EXPECT_EQ(row->status, "composing");
    EXPECT_EQ(row->delivery, "not_attempted");
    auto routed = logs.events("composer_routed");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0]["fields"]["reused"], false);
    EXPECT_EQ(routed[0]["fields"]["composer_id"], draft->id);

    // Its window is open: the next dictation is appended.
    c.desktop->with([&] { return c.desktop->window_open = true; });
    // Marks the end of the calls so far, so that the next check sees just those of the second
    // dictation.
    auto mark = c.desktop->calls().size();
    c.dictate("Bring snacks.");
    // With a draft present the engine looks for the window by the marker in its title. As it is
    // open, the page is not opened again.
    EXPECT_EQ(c.desktop->ops(mark),
              (std::vector<std::string>{"active ", "has_window " + desktop::composer_title_marker(draft->id)}));
    auto appended = c.draft();
    EXPECT_EQ(appended->id, draft->id);
    // The texts are joined with one space, and the draft keeps its id, so the open page goes on
    // showing the same draft.
    EXPECT_EQ(appended->draft, "See you at noon. Bring snacks.");
    EXPECT_EQ(logs.events("composer_routed").back()["fields"]["reused"], true);

    // The user closed it: a new draft replaces it and its page opens again.
    c.desktop->with([&] { return c.desktop->window_open = false; });
    c.dictate("Start over.");
    auto fresh = c.draft();
    EXPECT_NE(fresh->id, draft->id);
    EXPECT_EQ(fresh->draft, "Start over.");
    EXPECT_EQ(c.desktop->ops().back(), "open /composer");
}

TEST(ComposerRouting, AnUnlistedWindowCountsAsOpenForTenSecondsAfterTheDraftBegan) {
    test::LogCapture logs;
    Composing c;
    // The composer's clock moves by the steps alone, however slow the machine.
    c.app.composer.set_clock([start = rt::Clock::now(), shift = c.shift] { return start + shift->load(); });
    c.dictate("See you at noon.");
    auto first = c.draft()->id;
    // The list of windows cannot be read from here on, so the engine has the age of the draft to
    // go by.
    c.desktop->with([&] { return c.desktop->window_check_fails = true; });

    // 9 s is under the limit of ten, so the window counts as open and the text is appended. The 2
    // s further down make it 11 s since the draft began, although the append was just 2 s before.
    c.advance(9000ms);
    c.dictate("Bring snacks.");
    EXPECT_EQ(c.draft()->id, first);
    EXPECT_EQ(c.draft()->draft, "See you at noon. Bring snacks.");
    // An append does not renew the draft: 11 s after it began, it is gone.
    c.advance(2000ms);
    c.dictate("Start over.");
    EXPECT_NE(c.draft()->id, first);
    EXPECT_EQ(c.draft()->draft, "Start over.");
    // One failed check for each of the two later dictations; the first had no draft whose window
    // it could look for.
    EXPECT_EQ(logs.count("composer_window_check_failed"), 2);
}

TEST(ComposerRouting, WhatTheComposerDoesNotTakeIsPasted) {
    // A check that declined on the window it had just read hands that window
    // to the paste; otherwise the paste reads the focused window itself.
    struct Case {
        const char* name;
        std::function<void(Composing&)> arrange;
        // True for the cases where the window was read and turned down for its class or address.
        // The paste can then reuse that reading.
        bool window_handed;
    } cases[] = {
        {"composer off",
         [](Composing& c) { c.settings([](config::Settings& s) { s.message_composer_enabled = false; }); }, false},
        {"apps blank", [](Composing& c) { c.settings([](config::Settings& s) { s.message_composer_apps = "  "; }); },
         false},
        {"no match", [](Composing& c) { c.desktop->with([&] { return c.desktop->active_window["class"] = "xterm"; }); },
         true},
        {"address 0x",
         [](Composing& c) { c.desktop->with([&] { return c.desktop->active_window["address"] = "0x"; }); }, true},
        {"no address", [](Composing& c) { c.desktop->with([&] { return c.desktop->active_window.erase("address"); }); },
         true},
        {"no active window", [](Composing& c) { c.desktop->with([&] { return c.desktop->active_fails = true; }); },
         false},
        {"page cannot open",
         [](Composing& c) {
             // The window matches and a draft is begun, but its page does not open. The draft is
             // withdrawn and the text is pasted, so the words are not lost in a composer nobody
             // can see.
             c.desktop->with([&] { return c.desktop->open_error = "Could not launch the Omarchy web app"; });
         },
         false},
        {"draft being sent",
         [](Composing& c) {
             // The composer's window is open, so the text would be appended if the draft were not
             // being sent. A text added now would be missing from the message on its way out.
             auto id = c.begin().id;
             c.on(c.app.composer.begin_send(id, 0, "See you at noon."));
             c.desktop->with([&] { return c.desktop->window_open = true; });
         },
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Composing c;
        k.arrange(c);
        // Read after the arranging, so that it is the waiting draft in the last case and empty in
        // the others; the dictation must leave either as it was.
        auto before = c.draft();
        auto id = c.dictate("See you at noon.");
        EXPECT_EQ(c.desktop->ops().back(), "paste See you at noon.");
        EXPECT_EQ(c.row(id)->status, "output_attempted");
        EXPECT_EQ(c.draft(), before) << "no draft left behind";
        // What was handed over and the active window are read under one lock, then compared: a
        // handed window must be the very object the check had read.
        auto [handed, window] =
            c.desktop->with([&] { return std::pair(c.desktop->pasted_focus, c.desktop->active_window); });
        EXPECT_EQ(handed, k.window_handed ? std::optional<Json>(window) : std::nullopt);
    }
}

TEST(ComposerRouting, APasteActsOnlyOnceTheHistorySaysItWasAttempted) {
    Composing c;
    c.settings([](config::Settings& s) { s.message_composer_enabled = false; });
    std::string id;
    std::optional<std::string> delivery;
    // Runs inside the paste and reads the history as it is at that moment, through the id captured
    // by reference.
    c.desktop->on_paste = [&]() -> rt::Awaitable<void> {
        auto row = co_await c.app.repository.detail(id);
        delivery = row ? row->delivery : "no row";
    };
    // The session is started apart from its completion, because dictate() returns the id after the
    // paste and the callback above needs it during the paste.
    id = c.session().id;
    c.complete(pipeline::result::Dictation{std::nullopt, "See you at noon."});
    // The row is stored as attempted before the paste acts, so a crash in the middle leaves a
    // record that text may have been inserted.
    EXPECT_EQ(delivery, "attempted");
    EXPECT_EQ(c.row(id)->status, "output_attempted");
}

// ---------------------------------------------------------------------------
// Spoken edits.

TEST(ComposerEdits, EachResultIsAppliedOnTheRevisionItWasMadeFrom) {
    const std::string conflict = composer::kRevisionConflict;
    struct Case {
        const char* name;
        bool page_writes_meanwhile;
        // The composer id is left blank in the table, as each draft gets its id when the test
        // runs.
        pipeline::result::ComposerEdit edit;
        const char* draft;
        std::optional<std::string> failure;
        // Null where the draft was not revised, and then no "composer_revised" event may be
        // logged.
        const char* action;
    } cases[] = {
        {"edit", false, {"", 0, 120, "See you at 1 PM.", "make it 1 PM", std::nullopt, false}, "See you at 1 PM.",
         std::nullopt, "edited"},
        {"model's addition", false, {"", 0, 120, "Bring snacks.", "add bring snacks", std::nullopt, true},
         "See you at noon. Bring snacks.", std::nullopt, "appended"},
        {"correction off", false, {"", std::nullopt, std::nullopt, "bring snacks", "bring snacks", std::nullopt, true},
         "See you at noon. bring snacks", std::nullopt, "appended"},
        {"page wrote meanwhile", true, {"", 0, 120, "See you at 1 PM.", "make it 1 PM", std::nullopt, false},
         "Typed by hand.", conflict, nullptr},
        {"model's addition, page wrote meanwhile", true, {"", 0, 120, "More.", "add more", std::nullopt, true},
         "Typed by hand.", conflict, nullptr},
        {"request failed", false, {"", 0, 120, "", "make it 1 PM", "composer edit request failed", false},
         "See you at noon.",
         "Could not interpret that as an edit: composer edit request failed. The message is unchanged; dictate "
         "again or edit it by hand.",
         nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::LogCapture logs;
        Composing c;
        auto id = c.begin().id;
        // The page's own write replaces the text of revision 0 first, so the spoken result arrives
        // for a text that is no longer there. What was typed stays and the edit is refused.
        if (k.page_writes_meanwhile) c.on(c.app.composer.replace(id, 0, "Typed by hand."));
        // Both flags would act after an ordinary paste. An edit of the draft pastes nothing, so it
        // must neither submit nor leave a continue behind.
        c.engine->live().submit_after_paste = true;
        c.engine->live().continue_after = true;
        auto edit = k.edit;
        edit.composer_id = id;
        c.spoken(id, edit);
        // Read after the completion: the session stays the engine's current one when a spoken edit
        // ends.
        auto session = c.engine->session()->id;

        auto draft = c.draft();
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->draft, k.draft);
        // The busy mark is lifted after a failure too; while it is set, a send is refused, so a
        // mark left behind would block the draft.
        EXPECT_FALSE(draft->busy);
        EXPECT_EQ(draft->error, k.failure);
        auto s = c.status();
        EXPECT_EQ(s.phase, k.failure ? Phase::Error : Phase::Idle);
        // A failure is shown in the phase and the message, and the same words stand in the draft's
        // error, so the page and the status agree.
        EXPECT_EQ(s.message, k.failure ? *k.failure : std::string(kUpdated));
        EXPECT_FALSE(s.continue_after);
        auto row = c.row(session);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, k.failure ? "error" : "composing");
        EXPECT_EQ(row->error, k.failure);
        EXPECT_EQ(row->delivery, "not_attempted");
        // The history stores what was said as the instruction, not the message that came out of
        // it.
        EXPECT_EQ(row->corrected_text, k.edit.instruction);
        EXPECT_EQ(row->correction_ms, k.edit.correction_ms);
        auto revised = logs.events("composer_revised");
        if (k.action) {
            ASSERT_EQ(revised.size(), 1u);
            EXPECT_EQ(revised[0]["fields"]["action"], k.action);
            EXPECT_EQ(revised[0]["fields"]["app"], "Zentmail");
            EXPECT_EQ(revised[0]["fields"]["session_id"], session);
        } else {
            EXPECT_TRUE(revised.empty());
        }
        EXPECT_TRUE(c.desktop->ops().empty()) << "nothing pasted, no window touched";
    }
}

TEST(ComposerEdits, AFailedCorrectionOfAnInstructionLeavesTheDraftAlone) {
    Composing c;
    auto id = c.begin().id;
    // A dictation whose correction failed falls back to pasting what was heard. Here the words are
    // an instruction for the draft, so they must be neither pasted nor appended.
    c.spoken(id, pipeline::result::Fallback{"make it 1 PM", "Correction timed out", 900, 2000, true});
    const std::string message =
        "Could not interpret that as an edit: Correction timed out. The message is unchanged; dictate again or edit "
        "it by hand.";
    auto draft = c.draft();
    EXPECT_EQ(draft->draft, "See you at noon.");
    EXPECT_EQ(draft->error, message);
    EXPECT_FALSE(draft->busy);
    EXPECT_EQ(c.status().phase, Phase::Error);
    EXPECT_EQ(c.status().message, message);
    auto row = c.row(c.engine->session()->id);
    // The row ends as an error but keeps the times of both steps, 900 ms for the transcription and
    // 2000 ms for the correction.
    EXPECT_EQ(row->status, "error");
    EXPECT_EQ(row->stt_ms, 900u);
    EXPECT_EQ(row->correction_ms, 2000u);
    EXPECT_TRUE(c.desktop->ops().empty());
}

// ---------------------------------------------------------------------------
// Sending.

TEST(ComposerSend, FocusesTheAppPastesTheTrimmedDraftAndClosesTheComposer) {
    test::LogCapture logs;
    Composing c;
    auto id = c.begin().id;
    c.app.cancel->store(true);  // a `kivo cancel` while nothing ran
    auto reply = c.send(id, "  See you.\n", 0);
    EXPECT_EQ(reply, (Json{{"ok", true}, {"app", "Zentmail"}}));

    auto marker = desktop::composer_title_marker(id);
    auto shortcut = config::Settings::defaults().paste_shortcut;
    // The text loses its outer white space, and the active window is read between focus and paste
    // to see whether the focus arrived. The record has no "|cancelled", so the old cancel set
    // above was cleared before the paste.
    EXPECT_EQ(c.desktop->ops(), (std::vector<std::string>{"focus 0x1a", "active ",
                                                          "paste_into 0x1a|See you.|" + shortcut + "|no submit|private",
                                                          "close_title " + marker}));
    auto calls = c.desktop->calls();
    // 180 ms pass between the focus and the reading of the active window; read at once, it could
    // still be the composer's.
    EXPECT_GE(calls[1].at - calls[0].at, 180ms) << "the focus settles first";
    EXPECT_FALSE(c.draft());
    EXPECT_EQ(c.status().phase, Phase::Idle);
    // No watch is left looking for later edits in the app's window, as a private message is not
    // something to learn corrections from.
    EXPECT_FALSE(c.engine->has_edit_watch());
    EXPECT_EQ(logs.count("composer_send_attempted"), 1);
    EXPECT_EQ(logs.count("composer_send_failed"), 0);
}

TEST(ComposerSend, AWindowThatDidNotTakeTheFocusIsFocusedOnceMore) {
    Composing c;
    auto id = c.begin().id;
    // The desktop goes on reporting 0x2b although 0x1a was focused, so the first attempt looks
    // failed.
    c.desktop->with([&] { return c.desktop->active_window["address"] = "0x2b"; });
    EXPECT_EQ(c.send(id, "See you.", 0)["ok"], true);
    auto ops = c.desktop->ops();
    // Focus, reading, second focus, paste, close: the window is not read again after the second
    // focus, so there is one retry and no loop. The paste names its window by address.
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(ops.begin(), ops.begin() + 3)),
              (std::vector<std::string>{"focus 0x1a", "active ", "focus 0x1a"}));
    EXPECT_TRUE(ops[3].starts_with("paste_into 0x1a|See you.|"));
    auto calls = c.desktop->calls();
    // The second focus gets the same 180 ms to settle before the paste.
    EXPECT_GE(calls[3].at - calls[2].at, 180ms);
}

TEST(ComposerSend, RefusalsLeaveTheDraftAsItWas) {
    struct Case {
        const char* name;
        bool busy;
        std::uint64_t revision;
        const char* draft;
        // The conflict field is true for the stale revision alone, which lets the page tell a text
        // that has moved on from a send that was merely refused.
        Json reply;
    } cases[] = {
        {"edit running", true, 0, "See you.",
         {{"ok", false}, {"error", composer::kWaitForEdit}, {"conflict", false}}},
        {"stale revision", false, 7, "See you.",
         {{"ok", false}, {"error", composer::kRevisionConflict}, {"conflict", true}}},
        {"blank", false, 0, "  \n", {{"ok", false}, {"error", composer::kMessageEmpty}, {"conflict", false}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::LogCapture logs;
        Composing c;
        auto id = c.begin().id;
        if (k.busy) c.on(c.app.composer.set_busy(id, true));
        auto before = c.draft();
        EXPECT_EQ(c.send(id, k.draft, k.revision), k.reply);
        EXPECT_EQ(c.draft(), before);
        // Refused before any window is touched, so the user's focus does not move.
        EXPECT_TRUE(c.desktop->ops().empty());
        EXPECT_EQ(logs.count("composer_send_failed"), 1);
    }
    Composing c;
    // With no draft at all, a well-formed id is answered with an error like the other refusals.
    EXPECT_EQ(c.send("0f8fad5b-d9cb-469f-a165-70867728950e", "See you.", 0)["error"], composer::kNoLongerActive);
}

TEST(ComposerSend, AFailedFocusOrPasteIsShownAndTheDraftCanBeSentAgain) {
    struct Case {
        const char* name;
        bool focus_fails;
        const char* reply_error;
        const char* shown;
        // True where the composer is brought back to the front. After a failed paste the app may
        // have the focus, while a failed focus is not followed by a change of window.
        bool refocused;
    } cases[] = {
        {"focus", true, "Could not focus Zentmail: no such window. The message is still in the composer.",
         "Could not focus Zentmail: no such window. The message is still in the composer.", false},
        {"paste", false, "wl-copy failed",
         "Insertion not confirmed: wl-copy failed. Check the destination before sending again.", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Composing c;
        auto id = c.begin().id;
        c.desktop->with([&] {
            if (k.focus_fails)
                c.desktop->focus_error = "no such window";
            else
                c.desktop->paste_error = "wl-copy failed";
            return 0;
        });
        auto reply = c.send(id, "See you.", 0);
        // For the paste the page gets the bare error, while the draft keeps a longer text that
        // warns of a second insertion, as part of the text may have arrived.
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", k.reply_error}, {"conflict", false}}));
        auto draft = c.draft();
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->error, k.shown);
        EXPECT_FALSE(draft->busy);
        // The failed attempt raised the revision from 0 to 1, so the second send below has to name
        // 1; naming 0 again would be a conflict.
        EXPECT_EQ(draft->revision, 1u);
        auto ops = c.desktop->ops();
        EXPECT_EQ(ops.back() == "focus_title " + desktop::composer_title_marker(id), k.refocused) << ops.back();

        // Both faults are cleared whichever one was set, so that the second send can show the
        // draft is still usable.
        c.desktop->with([&] {
            c.desktop->focus_error.reset();
            c.desktop->paste_error.reset();
            return 0;
        });
        EXPECT_EQ(c.send(id, "See you!", 1), (Json{{"ok", true}, {"app", "Zentmail"}}));
    }
}

TEST(ComposerSend, ADictationRunningMeanwhileKeepsItsPhase) {
    Composing c;
    auto id = c.begin().id;
    auto* scope = c.on(c.engine->scope());
    // A task that sleeps for an hour takes the place of a running pipeline, so the engine has a
    // dictation under way for the whole send.
    c.engine->live().pipeline = scope->spawn(rt::sleep_for(1h));
    c.on(c.engine->phase(Phase::Transcribing));
    EXPECT_EQ(c.send(id, "See you.", 0)["ok"], true);
    // With nothing running a send ends in Idle, as checked above. Here that would hide a
    // transcription still at work.
    EXPECT_EQ(c.status().phase, Phase::Transcribing);
}

// The daemon's own desktop port against the stand-ins: the dispatches
// Hyprland receives and the text the window gets.
TEST(ComposerSend, ThroughTheSystemDesktop) {
    Composing c;
    // This local does not get in the way of desktop::composer_title_marker below: a name before ::
    // is looked up among namespaces and types, not variables.
    test::StandIns desktop{{"hyprctl", "wl-copy", "wl-paste"}};
    // From here the calls go to the system port, so the rig's recorded desktop sees none of them
    // and the checks read the state of the replaced commands.
    c.engine->set_desktop(std::make_shared<desktop_port::SystemDesktop>());
    auto id = c.begin().id;
    // Two windows: the messaging app, and the composer's page with the marker in its title, by
    // which it is found and closed.
    desktop.clients({R"({"address": "0x1a", "class": "zentmail", "title": "Inbox"})",
                     R"({"address": "0x3c", "class": "chromium-127.0.0.1__composer-Default", "title": ")" +
                         desktop::composer_title_marker(id) + R"("})"});
    // The composer has the focus at first, as it does when its send button is pressed, so the app
    // must really be focused.
    desktop.active("0x3c");

    EXPECT_EQ(c.send(id, "  See you.\n", 0), (Json{{"ok", true}, {"app", "Zentmail"}}));
    EXPECT_EQ(desktop.received("0x1a"), "See you.") << "no Return";
    auto focus = R"(hl.dsp.focus({ window = "address:0x1a" }))";
    std::vector<std::vector<std::string>> dispatched;
    // Other hyprctl calls, such as queries, are passed over; a dispatch is the word "dispatch" and
    // one argument.
    for (const auto& call : desktop.calls_of("hyprctl"))
        if (call.size() == 2 && call[0] == "dispatch") dispatched.push_back(call);
    ASSERT_FALSE(dispatched.empty());
    EXPECT_EQ(dispatched[0][1], focus);
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x3c\n") << "the composer's window closes";

    // wl-copy failing: the composer says so and comes to the front again.
    id = c.begin().id;
    // The sent draft is gone, so this is a new one with a new marker, and the list of windows must
    // carry that marker for the composer to be found again.
    desktop.clients({R"({"address": "0x1a", "class": "zentmail", "title": "Inbox"})",
                     R"({"address": "0x3d", "class": "chromium-127.0.0.1__composer-Default", "title": ")" +
                         desktop::composer_title_marker(id) + R"("})"});
    desktop.fixture("wl-copy.status", "1\n");
    auto reply = c.send(id, "Again.", 0);
    EXPECT_EQ(reply["ok"], false);
    // The wording comes from the desktop port, so it is taken from the reply and looked for inside
    // the longer text that the draft shows.
    auto error = reply["error"].get<std::string>();
    EXPECT_EQ(c.draft()->error, "Insertion not confirmed: " + error + ". Check the destination before sending again.");
    EXPECT_EQ(desktop.state("hyprctl.active"), "0x3d\n");
    // Still the text of the first send: the failed copy stopped the second before anything reached
    // the window.
    EXPECT_EQ(desktop.received("0x1a"), "See you.");
}

}  // namespace
}  // namespace kivo::daemon::engine

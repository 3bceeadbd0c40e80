// The microphone, setup and shortcut routes against the stand-ins of the
// audio system, the providers' model lists and Hyprland, and against the
// engine's restart gate.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "daemon/dispatch.hpp"
#include "install_config/install_config.hpp"
#include "onboarding/onboarding.hpp"
#include "route_rig.hpp"
#include "shortcuts/wrapper.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = daemon::http;
using namespace std::chrono_literals;

const Json kAuto = Json{{"id", "auto"}, {"name", "System default microphone"}};

TEST(MicrophoneRoutes, TheListing) {
    struct Case {
        std::string name;
        std::optional<std::string> listing;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"no pactl", std::nullopt, Json::array({kAuto})},
        {"not JSON", "pactl: error", Json::array({kAuto})},
        {"not a list", R"({"name":"a"})", Json::array({kAuto})},
        {"monitors out",
         R"([{"name":"out.monitor","monitor_of_sink":null,"description":"Monitor"},
             {"name":"loop","monitor_of_sink":"sink0","description":"Loop"}])",
         Json::array({kAuto})},
        {"description or name, in order, duplicates kept",
         R"([7, {"name":3}, {"name":"b","description":"Desk mic"}, {"name":"a","description":null},
             {"name":"b","monitor_of_sink":null}])",
         Json::array({kAuto, Json{{"id", "b"}, {"name", "Desk mic"}}, Json{{"id", "a"}, {"name", "a"}},
                      Json{{"id", "b"}, {"name", "b"}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(routes::microphone_list(c.listing), c.expected);
    }
}

TEST(MicrophoneRoutes, ListsWhatPactlPrints) {
    test::StandIns desktop({"pactl"});
    desktop.fixture("pactl.out", R"([{"name":"usb-mic","description":"USB microphone"}])");
    RouteRig rig;
    auto reply = rig.call(routes::microphones());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(body_of(reply), Json::array({kAuto, Json{{"id", "usb-mic"}, {"name", "USB microphone"}}}));
    desktop.remove("pactl");
    EXPECT_EQ(body_of(rig.call(routes::microphones())), Json::array({kAuto}));
}

TEST(MicrophoneRoutes, TheTestAsksTheEngine) {
    {
        RouteRig headless(engine::run);
        auto refused = headless.call(routes::microphone_test(headless.app(), Json{{"microphone", "auto"}}));
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(body_of(refused),
                  Json({{"error", "Microphone capture is disabled in headless mode; use replay for held evaluation"},
                        {"ok", false}}));
        EXPECT_EQ(headless.call(routes::microphone_test(headless.app(), Json{{"microphone", "auto"}, {"x", 1}})).status,
                  422u);
        EXPECT_EQ(headless.call(routes::microphone_test(headless.app(), Json::object())).status, 422u);
        EXPECT_EQ(headless.call(routes::microphone_test(headless.app(), Json{{"microphone", 3}})).status, 422u);
    }
    RouteRig silent(nullptr, Limits{.engine_reply = 200ms});
    auto started = std::chrono::steady_clock::now();
    auto unanswered = silent.call(routes::microphone_test(silent.app(), Json{{"microphone", "auto"}}));
    EXPECT_EQ(unanswered.status, 504u);
    EXPECT_EQ(unanswered.body, R"({"error":"Microphone test did not respond. Stop the test before retrying."})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    for (std::size_t i = 0; i < kEngineChannelCapacity; ++i)
        (void)silent.app().tx.send_or_refusal(Envelope(envelope::DictionaryChanged{}));
    started = std::chrono::steady_clock::now();
    auto busy = silent.call(routes::microphone_test(silent.app(), Json{{"microphone", "auto"}}));
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, R"({"error":"Service busy or stopped; try again"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
}

// ---- setup

struct SetupRig : RouteRig {
    web::Response validate(const Json& body) { return call(routes::onboarding_validate(app(), body)); }
    void keys(const std::string& text) {
        auto file = paths().config_dir / "keys.env";
        test::write_file(file, text);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
};

TEST(SetupRoutes, TheKeyCheckAsksTheModelList) {
    SetupRig rig;  // its home clears the base-address variables first
    test::ChatStandIn chat;
    rig.keys("SONIOX_API_KEY=soniox-key-1\nCEREBRAS_API_KEY=\n");
    struct Case {
        Json reply;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {Json{{"json", Json::array()}}, ""},
        {Json{{"status", 401}}, "Soniox key check failed with HTTP 401: check your provider key and access"},
        {Json{{"status", 403}}, "Soniox key check failed with HTTP 403: check your provider key and access"},
        {Json{{"status", 429}}, "Soniox key check failed with HTTP 429: check provider quota or wait before trying again"},
        {Json{{"status", 503}}, "Soniox key check failed with HTTP 503: check provider availability"},
        {Json{{"text", ""}}, "Soniox key check response was invalid"},
        {Json{{"text", "models"}}, "Soniox key check response was invalid"},
        {Json{{"pad_to", 2097152}}, ""},
        {Json{{"pad_to", 2097153}}, "Soniox key check response is too large"},
        {Json{{"pad_to", 2097153}, {"length", "chunked"}, {"chunk_size", 65536}}, "Soniox key check response is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        chat.script(Json{{"GET /v1/models", Json::array({c.reply})}});
        auto reply = rig.validate(Json{{"provider", "soniox"}, {"extra", 1}});
        if (c.error.empty()) {
            EXPECT_EQ(reply.status, 200u) << reply.body;
            EXPECT_EQ(reply.body, R"({"ok":true,"provider":"soniox"})");
        } else {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, Json({{"error", c.error}}).dump());
        }
    }
    auto requests = chat.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::ChatStandIn::header(requests.back(), "authorization"), std::vector<std::string>{"Bearer soniox-key-1"});
    EXPECT_EQ(requests.back()["target"], "/v1/models");
    EXPECT_TRUE(chat.violations().empty());

    // No key (blank, or only in the environment): no request at all.
    const auto before = chat.requests().size();
    test::ScopedEnv environment("CEREBRAS_API_KEY", "environment-key");
    auto missing = rig.validate(Json::array({"cerebras"}));
    EXPECT_EQ(missing.body, R"({"error":"Add your Cerebras key first."})");
    rig.keys("CEREBRAS_API_KEY=   \n");
    EXPECT_EQ(rig.validate(Json{{"provider", "cerebras"}}).body, R"({"error":"Add your Cerebras key first."})");
    EXPECT_EQ(chat.requests().size(), before);

    for (const auto& body : {Json{{"provider", "Soniox"}}, Json::object(), Json{{"provider", 1}}, Json::array()}) {
        auto refused = rig.validate(body);
        EXPECT_EQ(refused.status, 422u) << body.dump();
    }
    EXPECT_TRUE(rig.validate(Json{{"provider", "Soniox"}}).body.ends_with("expected `soniox` or `cerebras`"));
}

TEST(SetupRoutes, SilenceAndNobodyThere) {
    provider_http::Client client;
    RouteRig rt;
    auto run = [&](runtime::Awaitable<void> work) { rt.run(std::move(work)); };
    {
        test::ChatStandIn chat;
        chat.script(Json{{"GET /v1/models", Json::array({Json{{"delay_ms", 5000}}})}});
        auto message = test::message_of([&] {
            run(onboarding::validate_at(client, "Cerebras", "key-12345", chat.base() + "/v1/models", 300ms));
        });
        EXPECT_EQ(message, "Cerebras did not respond. Try again.");
        chat.script(Json{{"GET /v1/models", Json::array({Json{{"json", Json::array()}, {"body_delay_ms", 5000}}})}});
        message = test::message_of([&] {
            run(onboarding::validate_at(client, "Cerebras", "key-12345", chat.base() + "/v1/models", 300ms));
        });
        EXPECT_EQ(message, "Cerebras key check response could not be read");
    }
    auto url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v1/models";
    auto message = test::message_of([&] { run(onboarding::validate_at(client, "Soniox", "key-12345", url)); });
    EXPECT_EQ(message, "Could not reach Soniox. Check your connection and try again.");
}

TEST(SetupRoutes, ClosingTheSetupWindow) {
    test::StandIns desktop({"hyprctl"});
    desktop.clients({R"({"address":"0xabc","class":"chrome-127.0.0.1__onboarding-Default","title":"Kivo · Welcome"})"});
    RouteRig rig;
    auto unfinished = rig.call(routes::onboarding_close(rig.app()));
    EXPECT_EQ(unfinished.status, 409u);
    EXPECT_EQ(unfinished.body, R"({"error":"Finish or skip setup before closing."})");
    EXPECT_TRUE(desktop.calls().empty()) << "Hyprland is not asked";

    rig.run([](App app) -> runtime::Awaitable<void> {
        auto settings = co_await app.settings->write();
        settings->onboarding_dismissed = true;
    }(rig.app()));
    auto closed = rig.call(routes::onboarding_close(rig.app()));
    EXPECT_EQ(closed.status, 200u) << closed.body;
    EXPECT_EQ(closed.body, R"({"ok":true})");
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0xabc\n");

    desktop.clients({});
    auto missing = rig.call(routes::onboarding_close(rig.app()));
    EXPECT_EQ(missing.status, 503u);
    EXPECT_EQ(missing.body, R"({"error":"Setup is saved. Close this window manually. The setup window was not found. Close this window manually."})");
}

// ---- settings and setup windows

// The daemon's routes at port 17843; the page keeper is off, so no background
// thread runs the stand-ins after a test. A loaded machine may take seconds
// to run a stand-in: a hyprctl run that timed out would read as no Hyprland.
struct PagesRig : RouteRig {
    PagesRig() {
        app().port = 17843;
        app().limits.page_open.hyprctl_timeout = 10s;
        app().limits.page_open.poll_interval = 10ms;
        app().limits.page_open.float_keep = 0ms;
    }
};

std::string setup_window(const std::string& address) {
    return R"({"address":")" + address +
           R"(","class":"chrome-127.0.0.1__onboarding-Default","title":"Kivo · Welcome","floating":true})";
}

TEST(PageRoutes, SettingsAndSetupOpenThroughTheWebAppLauncher) {
    test::StandIns desktop;  // hyprctl and omarchy
    PagesRig rig;
    using Call = std::vector<std::string>;
    // A setup window already shown is focused; nothing is launched.
    desktop.clients({setup_window("0x30")});
    auto focused = rig.call(routes::onboarding_open(rig.app()));
    EXPECT_EQ(focused.status, 200u) << focused.body;
    EXPECT_EQ(focused.body, R"({"ok":true})");
    EXPECT_EQ(desktop.state("hyprctl.focused"), "0x30\n");
    EXPECT_TRUE(desktop.calls_of("omarchy").empty());

    // None shown: the route answers once the launched window is there, focused.
    desktop.clients({});
    desktop.fixture("omarchy.launch.apply/hyprctl.clients.out", "[\n" + setup_window("0x40") + "\n]\n");
    auto launched = rig.call(routes::onboarding_open(rig.app()));
    EXPECT_EQ(launched.status, 200u) << launched.body;
    EXPECT_EQ(desktop.calls_of("omarchy"), (std::vector<Call>{{"launch", "webapp", "http://127.0.0.1:17843/onboarding"}}));
    EXPECT_EQ(desktop.state("hyprctl.focused"), "0x30\n0x40\n");

    // Any other page answers once launched (its launcher may still be running).
    auto settings = rig.call(routes::settings_open(rig.app()));
    EXPECT_EQ(settings.status, 200u) << settings.body;
    EXPECT_EQ(settings.body, R"({"ok":true})");
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 2));
    EXPECT_EQ(desktop.calls_of("omarchy").back(), (Call{"launch", "webapp", "http://127.0.0.1:17843/"}));
}

TEST(PageRoutes, AWindowThatCannotOpenAnswersTheDesktopsSentence) {
    test::StandIns desktop;
    PagesRig rig;
    desktop.fixture("omarchy.launch.err", "\n  xdg-open: no browser found  \n");
    desktop.fixture("omarchy.launch.status", "1");
    auto failed = rig.call(routes::onboarding_open(rig.app()));
    EXPECT_EQ(failed.status, 503u);
    EXPECT_EQ(failed.body, R"({"error":"Could not launch Kivo (exit status: 1): xdg-open: no browser found"})");

    desktop.remove("omarchy");
    for (auto* route : {&routes::settings_open, &routes::onboarding_open}) {
        auto missing = rig.call((*route)(rig.app()));
        EXPECT_EQ(missing.status, 503u);
        EXPECT_EQ(missing.body, R"({"error":"Could not launch the Omarchy web app"})");
    }
}

// ---- shortcuts

struct ShortcutsRig : RouteRig {
    explicit ShortcutsRig(Limits limits = {}) : RouteRig(engine::run, limits) {}
    void install(const std::string& dictation, const std::string& execution) {
        auto wrapper = shortcuts::wrapper_path(paths().config_dir);
        test::write_file(wrapper, shortcuts::render_wrapper(dictation, execution, false, std::nullopt));
    }
    web::Response put(const Json& body) { return call(routes::shortcuts_put(app(), core.tasks, body)); }
    // The route's answer, or status 0 when none came within `limit`.
    web::Response put_within(const Json& body, runtime::Duration limit) {
        auto within = [](runtime::Awaitable<web::Response> route, runtime::Duration limit) -> runtime::Awaitable<web::Response> {
            auto task = runtime::spawn(co_await boost::asio::this_coro::executor, http::answer(std::move(route)));
            if (co_await task.wait_for(limit)) co_return co_await task.join();
            task.abort();
            co_await task.wait();
            co_return web::Response{.status = 0};
        };
        return run(within(routes::shortcuts_put(app(), core.tasks, body), limit));
    }
    std::string revision() { return body_of(call(routes::shortcuts_get(app()))).at("revision"); }
    Json gate(protocol::Action action) { return run(call_dispatch(action)); }
    runtime::Awaitable<Json> call_dispatch(protocol::Action action) {
        return daemon::call(app(), protocol::Request{.action = action});
    }
    // What the engine shows, as its completion would leave it.
    void show(std::function<void(Status&)> change) {
        run([](App app, std::function<void(Status&)> change) -> runtime::Awaitable<void> {
            auto status = co_await app.status->write();
            change(*status);
        }(app(), std::move(change)));
    }
    Status status() { return run(status_snapshot(app())); }
    std::string draft;  // a message draft the test opened
};

TEST(ShortcutRoutes, TheChangeHoldsTheRestartGate) {
    ShortcutsRig rig;
    auto missing = rig.call(routes::shortcuts_get(rig.app()));
    EXPECT_EQ(missing.status, 409u);
    EXPECT_EQ(missing.body, R"({"error":"Kivo's Omarchy shortcuts are not installed"})");

    rig.install("SUPER + D", "SUPER + E");
    auto got = rig.call(routes::shortcuts_get(rig.app()));
    ASSERT_EQ(got.status, 200u) << got.body;
    auto current = OrderedJson::parse(got.body);
    std::vector<std::string> keys;
    for (auto it = current.begin(); it != current.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dictation", "execution", "revision", "caps_hyper"}));
    const std::string revision = current["revision"];

    auto same = rig.put(Json{{"dictation", "SUPER+X"}, {"execution", "SUPER+X"}, {"revision", revision}});
    EXPECT_EQ(same.status, 409u);
    EXPECT_EQ(same.body, R"({"error":"Dictation and voice actions need different shortcuts"})");
    auto stale = rig.put(Json{{"dictation", "SUPER+X"}, {"execution", "SUPER+Y"}, {"revision", "0000"}});
    EXPECT_EQ(stale.body, R"({"error":"Shortcuts changed elsewhere. Reload this page before saving"})");
    EXPECT_EQ(rig.put(Json{{"dictation", "SUPER+X"}, {"execution", "SUPER+Y"}}).status, 422u);
    EXPECT_EQ(rig.put(Json{{"dictation", "SUPER+X"}, {"execution", "SUPER+Y"}, {"revision", revision}, {"x", 1}}).status,
              422u);

    // Each refused change gave the gate back: an installer gets it now.
    EXPECT_EQ(rig.gate(protocol::Action::PrepareRestart), Json({{"ok", true}}));
    auto started = std::chrono::steady_clock::now();
    auto held = rig.put(Json{{"dictation", "SUPER+X"}, {"execution", "SUPER+Y"}, {"revision", revision}});
    EXPECT_EQ(held.status, 409u);
    EXPECT_EQ(held.body, R"({"error":"Kivo is preparing another update; retry when it finishes"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The installer's gate stays held.
    auto second = rig.gate(protocol::Action::PrepareRestart);
    EXPECT_EQ(second["ok"], false) << second;
    rig.gate(protocol::Action::AbortRestart);
    EXPECT_EQ(rig.gate(protocol::Action::PrepareRestart), Json({{"ok", true}}));
    rig.gate(protocol::Action::AbortRestart);
}

// The page gives up after 40 s and says the save failed: a save that waits
// for Kivo to be idle gives up first, says what blocks, and is never carried
// out later. What only the user ends (a recording, a shown result, an open
// draft) is answered at once, since waiting cannot help; only a dictation on
// its way waits, up to the bound. A save made once Kivo is idle again goes
// through at once.
TEST(ShortcutRoutes, ASaveThatFindsKivoBusyIsRefusedInTimeAndNeverAppliedLater) {
    constexpr auto kBound = 2s;
    const auto shown = [](protocol::Phase phase) { return [phase](Status& s) { s.phase = phase; }; };
    const auto back_to_idle = [](ShortcutsRig& rig) { rig.show([](Status& s) { s.phase = protocol::Phase::Idle; }); };
    const auto by = [](protocol::Action action) {
        return [action](ShortcutsRig& rig) { ASSERT_EQ(rig.gate(action), Json({{"ok", true}})); };
    };
    struct Case {
        std::string name;
        std::function<void(ShortcutsRig&)> busy;  // none: idle
        std::function<void(ShortcutsRig&)> ends;  // what the user (or time) does about it
        unsigned status;
        std::string error;
        bool waits = false;  // the gate would open by itself
    };
    const std::vector<Case> cases = {
        {"idle", nullptr, nullptr, 200, ""},
        {"a result held",
         [](ShortcutsRig& rig) {
             rig.show([](Status& s) {
                 s.phase = protocol::Phase::Held;
                 s.message = "Result ready";
                 s.pending_text = "Hello world.";
             });
         },
         by(protocol::Action::Dismiss), 409, "Kivo is showing a result; dismiss it, then save again"},
        {"an error shown",
         [](ShortcutsRig& rig) {
             rig.show([](Status& s) {
                 s.phase = protocol::Phase::Error;
                 s.message = "Transcription failed";
             });
         },
         by(protocol::Action::Recover), 409, "Kivo is showing an error; recover the session, then save again"},
        {"a voice action's card up",
         [](ShortcutsRig& rig) {
             rig.show([](Status& s) {
                 s.phase = protocol::Phase::ExecutionDone;
                 s.mode = protocol::SessionMode::Execution;
                 s.message = "Execution finished. Details are in History.";
                 s.execution_feedback = Json{{"busy", false}, {"failed", false}, {"title", "Action completed"}};
             });
         },
         by(protocol::Action::Dismiss), 409,
         "Kivo is showing a voice action's result; dismiss its card, then save again"},
        {"recording", [&](ShortcutsRig& rig) { rig.show(shown(protocol::Phase::Recording)); }, back_to_idle, 409,
         "Kivo is recording; stop the recording, then save again"},
        {"a microphone test", [&](ShortcutsRig& rig) { rig.show(shown(protocol::Phase::Testing)); }, back_to_idle,
         409, "A microphone test is running; stop it, then save again"},
        {"a message draft open",
         [](ShortcutsRig& rig) { rig.draft = rig.run(rig.app().composer.begin("source", "Hi", "0x1a", "Signal")).id; },
         [](ShortcutsRig& rig) { rig.run(rig.app().composer.close(rig.draft)); }, 409,
         "A message draft is open; send or close it, then save again"},
        {"a dictation being transcribed", [&](ShortcutsRig& rig) { rig.show(shown(protocol::Phase::Transcribing)); },
         back_to_idle, 409, "Kivo is finishing a dictation; save again in a moment", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StandIns desktop({"hyprctl"});
        Limits limits;
        limits.shortcut_gate = kBound;
        ShortcutsRig rig(limits);
        rig.app().shortcuts = [](const fs::path& dir) {
            auto read = shortcuts::read(dir);
            return ShortcutLabels{read.dictation, read.execution};
        };
        rig.install("SUPER + D", "SUPER + E");
        const auto wrapper = shortcuts::wrapper_path(rig.paths().config_dir);
        const std::string before = test::read_file(wrapper);
        if (c.busy) c.busy(rig);

        auto started = std::chrono::steady_clock::now();
        auto first = rig.put_within(Json{{"dictation", "SUPER + X"}, {"execution", "SUPER + E"}, {"revision", rig.revision()}},
                                    kBound + 10s);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(first.status, c.status) << first.body;
        if (c.status == 409) {
            EXPECT_EQ(body_of(first), Json({{"error", c.error}}));
            if (c.waits)
                EXPECT_GE(took, kBound) << "refused before the gate could open";
            else
                EXPECT_LT(took, kBound / 2) << "waited where only the user frees the gate";
            EXPECT_EQ(test::read_file(wrapper), before);
            c.ends(rig);
        }
        auto idle = rig.status();
        EXPECT_EQ(idle.phase, protocol::Phase::Idle);
        EXPECT_EQ(idle.dictation_shortcut, c.status == 200 ? "SUPER + X" : "SUPER + D");

        // Once idle a save goes through, and it is the only change besides an
        // answered one: the refused save left no waiter and reloads nothing.
        auto second = rig.put_within(Json{{"dictation", "SUPER + Z"}, {"execution", "SUPER + E"}, {"revision", rig.revision()}},
                                     kBound + 10s);
        ASSERT_EQ(second.status, 200u) << second.body;
        EXPECT_EQ(body_of(second)["dictation"], "SUPER + Z");
        EXPECT_EQ(rig.status().dictation_shortcut, "SUPER + Z");
        std::size_t reloads = 0;
        for (const auto& call : desktop.calls_of("hyprctl")) reloads += call == std::vector<std::string>{"reload"};
        EXPECT_EQ(reloads, c.status == 200 ? 2u : 1u);
        // The gate is open again: an installer gets it at once.
        EXPECT_EQ(rig.gate(protocol::Action::PrepareRestart), Json({{"ok", true}}));
        rig.gate(protocol::Action::AbortRestart);
    }
}

// A dictation the save waits for may end in what only the user ends: the
// save is answered then, not at the bound.
TEST(ShortcutRoutes, AWaitThatTurnsIntoTheUsersIsAnsweredThen) {
    Limits limits;
    limits.shortcut_gate = 20s;
    ShortcutsRig rig(limits);
    rig.install("SUPER + D", "SUPER + E");
    rig.show([](Status& s) { s.phase = protocol::Phase::Transcribing; });
    auto started = std::chrono::steady_clock::now();
    auto put = runtime::spawn(rig.core.runtime.executor(),
                              http::answer(routes::shortcuts_put(
                                  rig.app(), rig.core.tasks,
                                  Json{{"dictation", "SUPER + X"}, {"execution", "SUPER + E"}, {"revision", rig.revision()}})));
    ASSERT_FALSE(rig.run(put.wait_for(300ms))) << "answered while the dictation was on its way";
    rig.show([](Status& s) { s.phase = protocol::Phase::Held; });
    auto answer = rig.run(put.join());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(body_of(answer), Json({{"error", "Kivo is showing a result; dismiss it, then save again"}}));
}

// One save at a time: a second is told at once what the first is doing, and
// the first still goes through once Kivo is idle.
TEST(ShortcutRoutes, ASecondSaveIsToldTheFirstWaits) {
    test::StandIns desktop({"hyprctl"});
    Limits limits;
    limits.shortcut_gate = 20s;
    ShortcutsRig rig(limits);
    rig.install("SUPER + D", "SUPER + E");
    const std::string revision = rig.revision();
    rig.show([](Status& s) { s.phase = protocol::Phase::Transcribing; });
    auto first = runtime::spawn(rig.core.runtime.executor(),
                                http::answer(routes::shortcuts_put(
                                    rig.app(), rig.core.tasks,
                                    Json{{"dictation", "SUPER + X"}, {"execution", "SUPER + E"}, {"revision", revision}})));
    ASSERT_TRUE(test::eventually([&] { return *rig.app().shortcut_save == ShortcutSaveStep::WaitingForGate; }));
    auto started = std::chrono::steady_clock::now();
    auto second = rig.put(Json{{"dictation", "SUPER + Y"}, {"execution", "SUPER + E"}, {"revision", revision}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(body_of(second),
              Json({{"error", "Another shortcut save is waiting until Kivo is idle; save again when it finishes"}}));

    rig.show([](Status& s) { s.phase = protocol::Phase::Idle; });
    auto saved = rig.run(first.join());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(body_of(saved)["dictation"], "SUPER + X");
    auto after = rig.put(Json{{"dictation", "SUPER + Y"}, {"execution", "SUPER + E"}, {"revision", rig.revision()}});
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_EQ(body_of(after)["dictation"], "SUPER + Y");
}

// A chord the save would refuse is refused before the gate is asked for, with
// its own sentence, also while Kivo is busy.
TEST(ShortcutRoutes, AnInvalidChordIsRefusedBeforeTheGate) {
    RouteRig rig(nullptr);  // the test plays the engine, which never answers
    test::write_file(shortcuts::wrapper_path(rig.paths().config_dir),
                     shortcuts::render_wrapper("SUPER + D", "SUPER + E", false, std::nullopt));
    const std::string revision = body_of(rig.call(routes::shortcuts_get(rig.app()))).at("revision");
    rig.run([](App app) -> runtime::Awaitable<void> {
        (co_await app.status->write())->phase = protocol::Phase::Transcribing;
    }(rig.app()));
    struct Case {
        std::string dictation, execution, error;
    };
    const std::vector<Case> cases = {
        {"SUPER+X", "super + x", "Dictation and voice actions need different shortcuts"},
        {"X", "SUPER + E", "Choose at least one modifier and a key"},
        {"SUPER + D", "SUPER + F12", "Use a letter, digit, Space, or F1–F11; F12 is reserved for recovery"},
        {"SUPER + SUPER + D", "SUPER + E", "Duplicate modifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictation + " / " + c.execution);
        auto started = std::chrono::steady_clock::now();
        auto refused = rig.call(routes::shortcuts_put(
            rig.app(), rig.core.tasks, Json{{"dictation", c.dictation}, {"execution", c.execution}, {"revision", revision}}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(refused.status, 409u);
        EXPECT_EQ(body_of(refused), Json({{"error", c.error}}));
    }
    EXPECT_TRUE(rig.sent().empty()) << "the gate was asked for";
}

// The engine's grant and the route's giving up may cross. A grant sent once
// the route gave up reaches nobody (so nothing stays reserved), and the route
// sends no abort of its own, which could free a gate that an installer took
// meanwhile.
TEST(ShortcutRoutes, AGrantAfterTheBoundReachesNobody) {
    Limits limits;
    limits.shortcut_gate = 200ms;
    RouteRig rig(nullptr, limits);  // the test plays the engine
    test::write_file(shortcuts::wrapper_path(rig.paths().config_dir),
                     shortcuts::render_wrapper("SUPER + D", "SUPER + E", false, std::nullopt));
    const std::string revision = body_of(rig.call(routes::shortcuts_get(rig.app()))).at("revision");
    auto put = runtime::spawn(rig.core.runtime.executor(),
                              http::answer(routes::shortcuts_put(
                                  rig.app(), rig.core.tasks,
                                  Json{{"dictation", "SUPER + X"}, {"execution", "SUPER + E"}, {"revision", revision}})));
    std::vector<Envelope> asked;
    ASSERT_TRUE(test::eventually([&] { return !(asked = rig.sent()).empty(); }));
    ASSERT_EQ(asked.size(), 1u);
    auto* gate = std::get_if<envelope::Request>(&asked.front());
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->request.action, protocol::Action::PrepareRestart);
    ASSERT_TRUE(test::eventually([&] { return gate->abandoned(); }));
    EXPECT_FALSE(gate->reply.send(Json{{"ok", true}}));

    auto answer = rig.run(put.join());
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(body_of(answer), Json({{"error", "Kivo is finishing a dictation; save again in a moment"}}));
    EXPECT_TRUE(rig.sent().empty());
}

}  // namespace
}  // namespace kivo::daemon::testing

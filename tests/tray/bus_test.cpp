// The tray on a private session bus, with a stand-in executable for its
// child commands, queried as a tray host would.

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "stand-ins/tray/status_notifier_watcher.hpp"
#include "support/support.hpp"
#include "tray/tray.hpp"
#include "tray_bus.hpp"

namespace kivo::tray {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::MenuClient;
using test::MenuRow;
using test::ScopedEnv;
using test::StandInWatcher;
using test::TempDir;
namespace fs = std::filesystem;

class TrayOnBus : public ::testing::Test {
protected:
    TrayOnBus()
        : log_("KIVO_TRAY_LOG", (dir_.path() / "log").string()),
          reply_("KIVO_TRAY_REPLY", (dir_.path() / "reply.json").string()),
          status_("KIVO_TRAY_STATUS", (dir_.path() / "status").string()),
          hold_("KIVO_TRAY_HOLD", (dir_.path() / "hold").string()) {}

    ~TrayOnBus() override {
        std::error_code ignored;
        fs::remove(dir_.path() / "hold", ignored);  // a failed test must not leave a refresh waiting
        if (tray_.joinable()) stop_tray();
    }

    void daemon_replies(const std::string& reply) {
        test::write_file(dir_.path() / "reply.json", reply);
        test::write_file(dir_.path() / "status", "0");
    }
    void daemon_down() { test::write_file(dir_.path() / "status", "1"); }

    void start_tray(std::chrono::milliseconds period = 20ms) {
        RunOptions options{test::stand_ins_dir() / "tray" / "kivo", bus_.address(), period};
        tray_ = std::thread([this, options] {
            try {
                exit_code_ = run(options);
            } catch (const Error& e) {
                failure_ = format_error_report(e);
            }
            finished_ = true;
        });
    }

    // The tray's SIGTERM handler is in place once its first refresh ran.
    void stop_tray() {
        EXPECT_TRUE(eventually([&] { return refreshes() > 0 || finished_; }));
        if (!finished_) ::kill(::getpid(), SIGTERM);
        tray_.join();
    }

    // The tray's bus name, as it registered with the watcher.
    std::string item_name(StandInWatcher& watcher) {
        auto registrations = watcher.wait_for(1);
        if (registrations.empty()) throw std::runtime_error("the tray never registered: " + failure_);
        return registrations.front().service;
    }

    std::vector<std::string> log_lines() {
        std::ifstream in(dir_.path() / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int refreshes() {
        int n = 0;
        for (auto& l : log_lines()) n += l.starts_with("[recent-dictations]");
        return n;
    }
    int count_log(const std::string& line) {
        int n = 0;
        for (auto& l : log_lines()) n += l == line;
        return n;
    }

    test::PrivateBus bus_;
    TempDir dir_;
    ScopedEnv log_, reply_, status_, hold_;
    std::thread tray_;
    std::optional<int> exit_code_;
    std::string failure_;
    std::atomic<bool> finished_{false};
};

TEST_F(TrayOnBus, RegistersWithTheWatcherAndShowsItsProperties) {
    daemon_down();
    StandInWatcher watcher(bus_.address());
    start_tray();
    auto registrations = watcher.wait_for(1);
    ASSERT_EQ(registrations.size(), 1u) << failure_;
    const std::string name = registrations[0].service;
    EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << name;

    // Read through GLib's client, as most desktop tray hosts do.
    auto all = bus_.gdbus_call({"--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                                "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    for (const char* expected :
         {"'Id': <'kivo'>", "'Title': <'Kivo'>", "'IconName': <'kivo-tilde-symbolic'>",
          "'ToolTip': <('kivo-tilde-symbolic', @a(iiay) [], 'Kivo', '')>", "'Category': <'ApplicationStatus'>",
          "'Status': <'Active'>", "'Menu': <objectpath '/MenuBar'>"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in " << all;
    }
    auto glib_layout = bus_.gdbus_call({"--dest", name, "--object-path", "/MenuBar", "--method",
                                        "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    EXPECT_NE(glib_layout.find("'No recent dictations'"), std::string::npos) << glib_layout;

    // The registration came from the connection that owns the item's name.
    auto owner = bus_.gdbus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                  "--method", "org.freedesktop.DBus.GetNameOwner", name});
    EXPECT_NE(owner.find("'" + registrations[0].sender + "'"), std::string::npos) << owner;

    stop_tray();
    EXPECT_EQ(exit_code_, 0);
}

TEST_F(TrayOnBus, RegistersAgainWhenAWatcherAppears) {
    daemon_down();
    start_tray();
    ASSERT_TRUE(eventually([&] { return refreshes() > 0; })) << failure_;
    {
        StandInWatcher first(bus_.address());
        EXPECT_EQ(first.wait_for(1).size(), 1u);
    }
    // The bus may still hold the name for the closed connection for a moment;
    // claiming it then would fail instead of queueing.
    ASSERT_TRUE(eventually([&] { return !bus_.has_owner("org.kde.StatusNotifierWatcher"); }));
    StandInWatcher second(bus_.address());  // e.g. the panel restarted
    EXPECT_EQ(second.wait_for(1).size(), 1u);
}

TEST_F(TrayOnBus, WithoutADaemonTheMenuHasItsFixedItemsAndADisabledPlaceholder) {
    daemon_down();
    StandInWatcher watcher(bus_.address());
    start_tray();
    MenuClient menu(bus_.address(), item_name(watcher));
    ASSERT_TRUE(eventually([&] { return refreshes() >= 3; }));
    auto expected = test::fixed_menu_rows();
    expected.push_back({"standard", "No recent dictations", false});
    EXPECT_EQ(menu.rows(), expected);
    EXPECT_EQ(std::get<1>(menu.layout()).at("children-display").get<std::string>(), "submenu");
}

TEST_F(TrayOnBus, ShowsDictationsInTheDaemonsOrderAndSignalsOnlyChanges) {
    daemon_down();
    StandInWatcher watcher(bus_.address());
    start_tray();
    MenuClient menu(bus_.address(), item_name(watcher));  // subscribed before the first list arrives

    const std::string long_text(80, 'w');
    daemon_replies(R"({"dictations":[)"
                   R"({"id":"new","preview":"  Newest\n\tdictation  ","at":"x"},)"
                   R"({"id":"long","preview":")" +
                   long_text +
                   R"("},)"
                   R"({"id":"snake","preview":"call my_function"}],"ok":true})");
    auto expected = test::fixed_menu_rows();
    expected.push_back({"standard", "Newest dictation", true});
    expected.push_back({"standard", std::string(72, 'w') + "\u2026", true});
    // dbusmenu reads one underscore as an access-key marker; two show one.
    expected.push_back({"standard", "call my__function", true});
    ASSERT_TRUE(eventually([&] { return menu.rows() == expected; })) << ::testing::PrintToString(menu.rows());

    // The same list every tick: no further signal.
    int seen = refreshes();
    ASSERT_TRUE(eventually([&] { return refreshes() >= seen + 10; }));
    EXPECT_EQ(menu.layout_updates(), 1);

    // The daemon stops: the placeholder returns; it comes back: the list returns.
    daemon_down();
    ASSERT_TRUE(eventually([&] { return menu.layout_updates() == 2; }));
    EXPECT_EQ(menu.rows().back(), (MenuRow{"standard", "No recent dictations", false}));
    daemon_replies(R"({"dictations":[{"id":"new","preview":"Newest dictation"}],"ok":true})");
    ASSERT_TRUE(eventually([&] { return menu.layout_updates() == 3; }));
    EXPECT_EQ(menu.rows().back(), (MenuRow{"standard", "Newest dictation", true}));
}

TEST_F(TrayOnBus, MenuItemsRunTheirCommands) {
    daemon_replies(R"({"dictations":[{"id":"-x","preview":"first"},{"id":"s-2","preview":"second"}],"ok":true})");
    StandInWatcher watcher(bus_.address());
    start_tray();
    MenuClient menu(bus_.address(), item_name(watcher));
    ASSERT_TRUE(eventually([&] { return menu.rows().size() == 8; }));
    const std::string quiet = " /dev/null,/dev/null,/dev/null";

    menu.click("first");
    menu.click("second");
    EXPECT_TRUE(eventually([&] { return count_log("[copy-dictation][--][-x]" + quiet) == 1; }));
    EXPECT_TRUE(eventually([&] { return count_log("[copy-dictation][--][s-2]" + quiet) == 1; }));

    // Two quick choices start two children.
    menu.click("Settings\u2026");
    menu.click("Settings\u2026");
    menu.click("History\u2026");
    menu.click("Feedback\u2026");
    EXPECT_TRUE(eventually([&] { return count_log("[settings]" + quiet) == 2; }));
    EXPECT_TRUE(eventually([&] { return count_log("[history]" + quiet) == 1; }));
    EXPECT_TRUE(eventually([&] { return count_log("[feedback]" + quiet) == 1; }));

    // The heading does nothing; neither does a click meant for an item of a
    // layout the host had not yet replaced.
    menu.click("Recent dictations");
    int32_t stale = menu.id_of("first");
    daemon_replies(R"({"dictations":[{"id":"other","preview":"first"},{"id":"s-2","preview":"second"},)"
                   R"({"id":"third","preview":"third"}],"ok":true})");
    ASSERT_TRUE(eventually([&] { return menu.rows().size() == 9; }));
    EXPECT_THROW(menu.click(stale), sdbus::Error);
    menu.click("first");
    EXPECT_TRUE(eventually([&] { return count_log("[copy-dictation][--][other]" + quiet) == 1; }));

    auto lines = log_lines();
    int menu_commands = 0;
    for (auto& l : lines) menu_commands += !l.starts_with("[recent-dictations]");
    EXPECT_EQ(menu_commands, 7) << ::testing::PrintToString(lines);
}

TEST_F(TrayOnBus, SigtermEndsTheTrayAfterTheRunningRefreshAndWithdrawsIt) {
    daemon_replies(R"({"dictations":[],"ok":true})");
    StandInWatcher watcher(bus_.address());
    start_tray();
    auto name = item_name(watcher);
    ASSERT_TRUE(eventually([&] { return refreshes() > 0; }));

    // Whichever refresh next finds the hold file waits, whether it had started
    // before the file appeared or after.
    const auto hold = dir_.path() / "hold";
    test::write_file(hold, "");
    ASSERT_TRUE(eventually([&] { return count_log("holding") == 1; }));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished_) << "ended while its refresh still ran";
    fs::remove(hold);
    tray_.join();
    EXPECT_EQ(exit_code_, 0) << failure_;
    EXPECT_FALSE(bus_.has_owner(name));
}

TEST(TrayWithoutBus, FailsToStartWithTheBusError) {
    TempDir dir;
    // The session bus the environment names, as the user's tray finds it. (An
    // explicit address takes a path of the D-Bus library that leaks the
    // half-opened bus when it fails.)
    ScopedEnv missing_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    RunOptions options{test::stand_ins_dir() / "tray" / "kivo", std::nullopt, 20ms};
    try {
        run(options);
        FAIL() << "started without a bus";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "starting the Kivo StatusNotifier item");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_NE(e.causes()[0].find("No such file or directory"), std::string::npos) << e.causes()[0];
    }
}

}  // namespace
}  // namespace kivo::tray

// The tray on a private session bus, queried as a tray host would.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "core/error.hpp"
#include "stand-ins/tray/status_notifier_watcher.hpp"
#include "support/support.hpp"
#include "tray/tray.hpp"

namespace kivo::tray {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::StandInWatcher;
using test::TempDir;
namespace fs = std::filesystem;

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;

constexpr const char* kMenu = "com.canonical.dbusmenu";

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A dbus-daemon of our own, killed at the end.
class PrivateBus {
public:
    PrivateBus() {
        auto r = test::run({"dbus-daemon", "--session", "--fork", "--print-pid=1", "--print-address=1"},
                           {.stdin_data = {}, .env = {}, .timeout_ms = 10000});
        std::istringstream out(r.out);
        std::string pid;
        std::getline(out, address_);
        std::getline(out, pid);
        if (r.status != 0 || address_.empty() || pid.empty()) throw std::runtime_error("dbus-daemon: " + r.err);
        pid_ = std::stoi(pid);
    }
    ~PrivateBus() { ::kill(pid_, SIGTERM); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

struct MenuRow {
    std::string type;
    std::string label;
    bool enabled;
    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

std::ostream& operator<<(std::ostream& os, const MenuRow& r) {
    return os << "{" << r.type << ", \"" << r.label << "\", " << (r.enabled ? "enabled" : "disabled") << "}";
}

class TrayOnBus : public ::testing::Test {
protected:
    TrayOnBus()
        : log_("KIVO_TRAY_LOG", (dir_.path() / "log").string()),
          reply_("KIVO_TRAY_REPLY", (dir_.path() / "reply.json").string()),
          status_("KIVO_TRAY_STATUS", (dir_.path() / "status").string()),
          hold_("KIVO_TRAY_HOLD", (dir_.path() / "hold").string()) {
        client_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
        client_->enterEventLoopAsync();
    }

    ~TrayOnBus() override {
        if (tray_.joinable()) stop_tray();
        menu_.reset();
        client_->leaveEventLoop();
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

    // The SIGTERM handler is in place once the first refresh ran.
    void stop_tray() {
        EXPECT_TRUE(eventually([&] { return refreshes() > 0 || finished_; }));
        if (!finished_) ::kill(::getpid(), SIGTERM);
        tray_.join();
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

    // The tray's bus name, learnt from the watcher it registered with.
    std::string item_name(StandInWatcher& watcher) {
        auto registrations = watcher.wait_for(1);
        if (registrations.empty()) throw std::runtime_error("the tray never registered");
        return registrations.front().service;
    }

    sdbus::IProxy& menu(const std::string& name) {
        if (!menu_) {
            menu_ = sdbus::createProxy(*client_, name, "/MenuBar");
            menu_->uponSignal("LayoutUpdated").onInterface(kMenu).call([this](uint32_t, int32_t parent) {
                if (parent == 0) ++layout_updates_;
            });
            menu_->finishRegistration();
        }
        return *menu_;
    }

    Layout layout(const std::string& name) {
        uint32_t revision;
        Layout root;
        menu(name).callMethod("GetLayout").onInterface(kMenu).withArguments(0, -1, std::vector<std::string>{}).storeResultsTo(
            revision, root);
        return root;
    }

    std::vector<MenuRow> rows(const std::string& name) {
        std::vector<MenuRow> out;
        auto root = layout(name);
        for (auto& child : std::get<2>(root)) {
            auto item = child.get<Layout>();
            auto& props = std::get<1>(item);
            auto text = [&](const char* key, std::string fallback) {
                auto it = props.find(key);
                return it == props.end() ? fallback : it->second.get<std::string>();
            };
            auto enabled = props.find("enabled");
            out.push_back({text("type", "standard"), text("label", ""),
                           enabled == props.end() || enabled->second.get<bool>()});
        }
        return out;
    }

    // The id of the first menu item with `label`.
    int32_t id_of(const std::string& name, const std::string& label) {
        auto root = layout(name);
        for (auto& child : std::get<2>(root)) {
            auto item = child.get<Layout>();
            auto it = std::get<1>(item).find("label");
            if (it != std::get<1>(item).end() && it->second.get<std::string>() == label) return std::get<0>(item);
        }
        throw std::runtime_error("no menu item " + label);
    }

    void click(const std::string& name, int32_t id) {
        menu(name).callMethod("Event").onInterface(kMenu).withArguments(id, std::string("clicked"),
                                                                         sdbus::Variant(std::string()), uint32_t{0});
    }

    std::string gdbus(std::vector<std::string> args) {
        args.insert(args.begin(), {"gdbus", "call", "--address", bus_.address()});
        auto r = test::run(args, {.stdin_data = {}, .env = {}, .timeout_ms = 10000});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static std::vector<MenuRow> fixed_rows() {
        return {
            {"standard", "Settings\u2026", true}, {"standard", "History\u2026", true},
            {"standard", "Feedback\u2026", true}, {"separator", "", true},
            {"standard", "Recent dictations", false}, {"separator", "", true},
        };
    }

    PrivateBus bus_;
    TempDir dir_;
    ScopedEnv log_, reply_, status_, hold_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::unique_ptr<sdbus::IProxy> menu_;
    std::atomic<int> layout_updates_{0};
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

    // Read through GLib's client as a desktop tray host would.
    auto all = gdbus({"--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                      "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    for (const char* expected : {"'Id': <'kivo'>", "'Title': <'Kivo'>", "'IconName': <'kivo-tilde-symbolic'>",
                                 "'ToolTip': <('kivo-tilde-symbolic', @a(iiay) [], 'Kivo', '')>",
                                 "'Category': <'ApplicationStatus'>", "'Status': <'Active'>",
                                 "'Menu': <objectpath '/MenuBar'>"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in " << all;
    }
    auto glib_layout = gdbus({"--dest", name, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
                              "--", "0", "-1", "[]"});
    EXPECT_NE(glib_layout.find("'No recent dictations'"), std::string::npos) << glib_layout;

    // The registration came from the connection that owns the item's name.
    auto owner = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.GetNameOwner", name});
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
    StandInWatcher second(bus_.address());  // e.g. the panel restarted
    EXPECT_EQ(second.wait_for(1).size(), 1u);
}

TEST_F(TrayOnBus, WithoutADaemonTheMenuHasItsFixedItemsAndADisabledPlaceholder) {
    daemon_down();
    StandInWatcher watcher(bus_.address());
    start_tray();
    auto name = item_name(watcher);
    ASSERT_TRUE(eventually([&] { return refreshes() >= 3; }));
    auto expected = fixed_rows();
    expected.push_back({"standard", "No recent dictations", false});
    EXPECT_EQ(rows(name), expected);
    EXPECT_EQ(std::get<1>(layout(name)).at("children-display").get<std::string>(), "submenu");
}

TEST_F(TrayOnBus, ShowsDictationsInTheDaemonsOrderAndSignalsOnlyChanges) {
    daemon_down();
    StandInWatcher watcher(bus_.address());
    start_tray();
    auto name = item_name(watcher);
    menu(name);  // subscribe before the first list arrives

    const std::string long_text(80, 'w');
    daemon_replies(R"({"dictations":[)"
                   R"({"id":"new","preview":"  Newest\n\tdictation  ","at":"x"},)"
                   R"({"id":"long","preview":")" + long_text + R"("},)"
                   R"({"id":"snake","preview":"call my_function"}],"ok":true})");
    auto expected = fixed_rows();
    expected.push_back({"standard", "Newest dictation", true});
    expected.push_back({"standard", std::string(72, 'w') + "\u2026", true});
    // dbusmenu reads one underscore as an access-key marker; two show one.
    expected.push_back({"standard", "call my__function", true});
    ASSERT_TRUE(eventually([&] { return rows(name) == expected; })) << ::testing::PrintToString(rows(name));

    // The same list every tick: no further signal.
    int seen = refreshes();
    ASSERT_TRUE(eventually([&] { return refreshes() >= seen + 10; }));
    EXPECT_EQ(layout_updates_.load(), 1);

    // The daemon stops: the placeholder returns; it comes back: the list returns.
    daemon_down();
    ASSERT_TRUE(eventually([&] { return layout_updates_.load() == 2; }));
    EXPECT_EQ(rows(name).back(), (MenuRow{"standard", "No recent dictations", false}));
    daemon_replies(R"({"dictations":[{"id":"new","preview":"Newest dictation"}],"ok":true})");
    ASSERT_TRUE(eventually([&] { return layout_updates_.load() == 3; }));
    EXPECT_EQ(rows(name).back(), (MenuRow{"standard", "Newest dictation", true}));
}

TEST_F(TrayOnBus, MenuItemsRunTheirCommands) {
    daemon_replies(R"({"dictations":[{"id":"-x","preview":"first"},{"id":"s-2","preview":"second"}],"ok":true})");
    StandInWatcher watcher(bus_.address());
    start_tray();
    auto name = item_name(watcher);
    ASSERT_TRUE(eventually([&] { return rows(name).size() == 8; }));
    const std::string quiet = " /dev/null,/dev/null,/dev/null";

    click(name, id_of(name, "first"));
    click(name, id_of(name, "second"));
    EXPECT_TRUE(eventually([&] { return count_log("[copy-dictation][--][-x]" + quiet) == 1; }));
    EXPECT_TRUE(eventually([&] { return count_log("[copy-dictation][--][s-2]" + quiet) == 1; }));

    // Two quick choices start two children.
    click(name, id_of(name, "Settings\u2026"));
    click(name, id_of(name, "Settings\u2026"));
    click(name, id_of(name, "History\u2026"));
    click(name, id_of(name, "Feedback\u2026"));
    EXPECT_TRUE(eventually([&] { return count_log("[settings]" + quiet) == 2; }));
    EXPECT_TRUE(eventually([&] { return count_log("[history]" + quiet) == 1; }));
    EXPECT_TRUE(eventually([&] { return count_log("[feedback]" + quiet) == 1; }));

    // The heading does nothing; neither does a click meant for an item of a
    // layout the host had not yet replaced.
    click(name, id_of(name, "Recent dictations"));
    int32_t stale = id_of(name, "first");
    daemon_replies(R"({"dictations":[{"id":"other","preview":"first"},{"id":"s-2","preview":"second"},)"
                   R"({"id":"third","preview":"third"}],"ok":true})");
    ASSERT_TRUE(eventually([&] { return rows(name).size() == 9; }));
    EXPECT_THROW(click(name, stale), sdbus::Error);
    click(name, id_of(name, "first"));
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

    const auto hold = dir_.path() / "hold";
    test::write_file(hold, "");
    int seen = refreshes();
    ASSERT_TRUE(eventually([&] { return refreshes() > seen; }));  // that refresh now waits
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished_) << "ended while its refresh still ran";
    fs::remove(hold);
    tray_.join();
    EXPECT_EQ(exit_code_, 0) << failure_;

    auto has_owner = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", name});
    EXPECT_EQ(has_owner, "(false,)\n");
}

TEST(TrayWithoutBus, FailsToStartWithTheBusError) {
    TempDir dir;
    RunOptions options{test::stand_ins_dir() / "tray" / "kivo", "unix:path=" + (dir.path() / "no-bus").string(), 20ms};
    try {
        run(options);
        FAIL() << "started without a bus";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "starting the Kivo StatusNotifier item");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_FALSE(e.causes()[0].empty());
    }
}

}  // namespace
}  // namespace kivo::tray

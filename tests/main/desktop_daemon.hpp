#pragma once
// A desktop daemon (not headless) for the tests that dictate as a user does:
// press, hold, release, with the recorder, Hyprland and clipboard stand-ins on
// PATH and the Soniox stand-in behind it; helpers that read its status,
// history, log and the stand-ins' calls.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Call = std::vector<std::string>;

inline constexpr auto kHold = 1200ms;

// A client line of `hyprctl clients -j`.
inline std::string client(const std::string& address, const std::string& klass, const std::string& title = "~") {
    return R"({"address": ")" + address + R"(", "class": ")" + klass + R"(", "title": ")" + title +
           R"(", "pid": 42})";
}

// A Soniox script: `text` as the one final token when the audio ends.
inline Json final_tokens(const std::string& text, std::optional<double> confidence = std::nullopt) {
    Json token = {{"text", text}, {"is_final", true}};
    if (confidence) token["confidence"] = *confidence;
    return Json{{"finished", {{"tokens", Json::array({token})}, {"finished", true}}}};
}

class DesktopDaemon : public ::testing::Test {
protected:
    explicit DesktopDaemon(std::vector<std::string> programs = {"hyprctl", "wl-copy", "wl-paste", "pw-record"})
        : desktop(std::move(programs)) {}
    void TearDown() override {
        if (daemon) { EXPECT_EQ(daemon->terminate(), 0); }
    }

    // Starts the daemon on a desktop with `settings` over the defaults.
    void start(const Json& settings = Json::object()) {
        test::write_file(home.config_dir() / "keys.env", keys);
        fs::permissions(home.config_dir() / "keys.env", fs::perms::owner_read | fs::perms::owner_write);
        if (!settings.empty()) test::write_file(home.config_dir() / "settings.json", settings.dump());
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {test::kivo_exe(), "daemon", "--port", "0"});
        daemon.emplace(argv, log_path());
        ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime_dir() / "port"); }, 20s)) << log();
    }

    // Saves one setting as the user would, and waits for the daemon to take it.
    void save_setting(const std::string& key, const Json& value) {
        auto file = home.config_dir() / "settings.json";
        auto document = Json::parse(test::read_file(file));
        if (document.value(key, Json()) == value) return;
        document[key] = value;
        auto before = events("settings_reloaded").size();
        test::write_file(file, document.dump());
        ASSERT_TRUE(eventually([&] { return events("settings_reloaded").size() > before; }, 20s)) << log();
    }

    // Press, hold, then `ending`; `meanwhile` runs while it records. Returns
    // the number of stand-in calls made before the ending. The hold counts
    // from the press's reply, which the daemon sends after it took the press:
    // a client slow to start on a loaded machine does not shorten the hold
    // into a tap.
    std::size_t dictate(const std::string& ending = "release", const std::function<void()>& meanwhile = {},
                        std::chrono::milliseconds hold = kHold) {
        auto press = test::run_kivo({"press"});
        auto pressed = std::chrono::steady_clock::now();
        EXPECT_EQ(press.status, 0) << press.err;
        EXPECT_TRUE(eventually([&] { return status()["phase"] == "recording"; }, 20s)) << log();
        if (meanwhile) meanwhile();
        std::this_thread::sleep_until(pressed + hold);
        auto mark = desktop.records().size();
        auto end = test::run_kivo({ending});
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_EQ(end.out, "{\"ok\":true}\n");
        return mark;
    }
    // Waits until `n` sessions have finished; the status then.
    Json finished(std::size_t n = 1) {
        EXPECT_TRUE(eventually([&] { return events("session_finished").size() >= n; }, 30s)) << log();
        return status();
    }

    Json status() {
        auto run = test::run_kivo({"status"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.status == 0 ? Json::parse(run.out) : Json::object();
    }
    Json history() {
        auto run = test::run_kivo({"export-history"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    // The history record of the session the status names.
    Json record_of(const Json& status) {
        for (auto& r : history())
            if (r["id"] == status["session_id"]) return r;
        ADD_FAILURE() << "no record of " << status.dump();
        return Json::object();
    }
    // The desktop calls of the paste road (hyprctl and wl-copy) from `mark` on.
    std::vector<Call> desktop_calls(std::size_t mark) const {
        std::vector<Call> out;
        auto records = desktop.records();
        for (std::size_t i = mark; i < records.size(); ++i) {
            if (records[i].program != "hyprctl" && records[i].program != "wl-copy") continue;
            Call call = records[i].args;
            call.insert(call.begin(), records[i].program);
            out.push_back(std::move(call));
        }
        return out;
    }
    // The time of the first call from `mark` on that has these arguments.
    std::optional<double> time_of(std::size_t mark, const Call& args) const {
        auto records = desktop.records();
        for (std::size_t i = mark; i < records.size(); ++i)
            if (records[i].args == args) return records[i].time;
        return std::nullopt;
    }

    fs::path log_path() const { return home.home() / "daemon.err"; }
    std::string log() const { return test::read_file(log_path()); }
    // The fields of each logged event of that name, in order, with its time.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + name + "\"") == std::string::npos) continue;
            auto parsed = Json::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.contains("fields")) continue;
            if (parsed["fields"].value("message", "") != name) continue;
            auto fields = parsed["fields"];
            fields["timestamp"] = parsed["timestamp"];
            out.push_back(std::move(fields));
        }
        return out;
    }
    // The phases the daemon passed through, as its log names them.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events("state_transition")) out.push_back(e.value("phase", ""));
        return out;
    }
    // Seconds between two logged instants (RFC 3339, same day).
    static double seconds_between(const Json& earlier, const Json& later) {
        auto secs = [](const Json& t) {
            auto text = t.get<std::string>();
            auto clock = text.substr(text.find('T') + 1);
            return std::stod(clock.substr(0, 2)) * 3600 + std::stod(clock.substr(3, 2)) * 60 +
                   std::stod(clock.substr(6, 12));
        };
        return secs(later) - secs(earlier);
    }
    // The time of the first transition into `phase`.
    std::optional<Json> entered(const std::string& phase) const {
        for (const auto& e : events("state_transition"))
            if (e.value("phase", "") == phase) return e["timestamp"];
        return std::nullopt;
    }

    // Started before the daemon, which it then becomes (exec): a place to start it in.
    std::vector<std::string> launcher;
    std::string keys = "SONIOX_API_KEY=test-soniox-key\n";
    test::TempHome home;
    test::SonioxStandIn soniox;  // before the daemon: it reads the stream base at start
    test::StandIns desktop;
    std::optional<test::ChatStandIn> chat;
    std::optional<test::BackgroundProcess> daemon;
};

}  // namespace kivo::test

// A double tap of the dictation shortcut on a desktop daemon, as the key
// bindings send it: the capture the tap started is thrown away and the last
// dictation is pasted again, through the desktop stand-ins.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "core/unix_socket.hpp"
#include "socket_request.hpp"
#include "stand-ins/stand_ins.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class DoubleTapDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        desk.clients({R"({"address":"0x1a","class":"kitty","title":"shell","pid":4242})"});
        desk.active("0x1a");
        test::write_file(home.config_dir() / "keys.env", "SONIOX_API_KEY=test-soniox-key\n");
        fs::permissions(home.config_dir() / "keys.env", fs::perms::owner_read | fs::perms::owner_write);
        auto settings = config::Settings::defaults();
        // With the archive off, finding no WAV file after the gesture would say nothing about the
        // tapped capture.
        settings.archive_enabled = true;
        test::write_file(home.config_dir() / "settings.json", dump_pretty(settings.to_json()));

        // The dictation pasted before the tap.
        auto earlier = store::SessionRecord::create("earlier", settings, Json::object());
        earlier.created_at = format_rfc3339(std::chrono::system_clock::now() - 1min);
        earlier.status = "output_attempted";
        earlier.delivery = "paste_attempted";
        // The raw and corrected texts differ in case and full stop, so the pasted text shows which
        // of the two was used.
        earlier.raw_text = "hello world";
        earlier.corrected_text = "Hello world.";
        store::save_record(config::Paths::discover(), earlier, std::nullopt, 1000);

        daemon.emplace(std::vector<std::string>{test::kivo_exe(), "daemon", "--port", "0"},
                       home.home() / "daemon.err");
        ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime_dir() / "port"); }, 20s)) << log();
        // The warm recorder is up before the first press.
        ASSERT_TRUE(desk.wait_for_calls("pw-record", 1)) << log();
    }
    void TearDown() override {
        // SetUp can fail before the daemon is emplaced, and TearDown still runs then.
        if (daemon) { EXPECT_EQ(daemon->terminate(), 0) << log(); }
    }

    UniqueFd post(const std::string& action) { return test::post_request(home.runtime_dir() / "kivo.sock", action); }
    static Json reply(const UniqueFd& fd) { return test::read_reply(fd); }
    // Press, 0.2 s, release, 0.1 s, press: the three replies.
    std::vector<Json> double_tap() {
        // The requests skip starting a process each, which could stretch the gesture. The release
        // comes about 200 ms after the press, well short of a one-second hold, and the next press
        // 100 ms later, inside the 400 ms double-tap window.
        auto press = post("press");
        std::this_thread::sleep_for(200ms);
        auto release = post("release");
        std::this_thread::sleep_for(100ms);
        auto again = post("press");
        // Replies are read only after all three requests are out, so a slow answer cannot delay
        // the next key. The braces evaluate left to right, which keeps them in request order.
        return {reply(press), reply(release), reply(again)};
    }

    // `kivo <action>` as the key bindings run it: its reply line.
    Json send(const std::string& action) {
        auto run = test::run_kivo({action});
        // A failed run becomes an object that equals no expected reply, so the comparison prints
        // the exit status and error text instead of parsing output that may be empty.
        if (run.status != 0) return Json{{"exit", run.status}, {"err", run.err}};
        return Json::parse(run.out);
    }
    Json status() { return send("status"); }
    Json history() {
        auto run = test::run_kivo({"export-history"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    std::vector<fs::path> recordings() const {
        std::vector<fs::path> out;
        for (const auto& dir : {home.runtime_dir(), home.data_dir() / "archive"}) {
            std::error_code ec;
            // With the error code, a directory that does not exist yields no entries instead of
            // throwing.
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == ".wav") out.push_back(e.path());
        }
        return out;
    }
    std::string log() const { return test::read_file(home.home() / "daemon.err"); }

    test::TempHome home;
    test::StandIns desk{{"hyprctl", "wl-copy", "wl-paste", "pw-record"}};
    test::SonioxStandIn soniox;  // the tapped capture streams to it
    std::optional<test::BackgroundProcess> daemon;
};

TEST_F(DoubleTapDaemon, PressReleasePressPastesTheLastDictationAgainAndLeavesNoTrace) {
    const Json ok{{"ok", true}};
    EXPECT_EQ(double_tap(), (std::vector<Json>{ok, ok, ok})) << log();
    EXPECT_NE(log().find(R"("message":"capture_started")"), std::string::npos) << "a capture was tapped";

    // Nothing waits here: the checks rely on the third reply coming after the paste.
    EXPECT_EQ(desk.received("0x1a"), "Hello world.");
    EXPECT_NE(desk.state("hyprctl.shortcuts").find("0x1a\tSHIFT\tInsert"), std::string::npos);
    EXPECT_EQ(desk.current_submap(), "default");
    auto s = status();
    EXPECT_EQ(s["phase"], "idle") << s.dump();
    EXPECT_TRUE(s["message"].is_null()) << s.dump();
    EXPECT_EQ(s["pending_text"], "Hello world.");

    auto records = history();
    // The repeated paste is noted inside the earlier record's context, so a second record could
    // only come from the tapped capture.
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["id"], "earlier");
    EXPECT_TRUE(recordings().empty()) << "the tapped capture's WAV file is deleted despite the archive";
    auto redeliveries = records[0]["context"]["redeliveries"];
    ASSERT_EQ(redeliveries.size(), 1u) << records[0].dump();
    EXPECT_EQ(redeliveries[0]["delivered_text"], "Hello world.");
    EXPECT_EQ(redeliveries[0]["status"], "attempted");
    EXPECT_TRUE(parse_rfc3339(redeliveries[0]["timestamp"].get<std::string>()));

    // The warm recorder that the tapped capture used is still running.
    EXPECT_EQ(desk.calls_of("pw-record").size(), 1u);
    // One start and no end together mean the same recorder process survived.
    EXPECT_EQ(desk.state("pw-record.ends"), "");
}

TEST_F(DoubleTapDaemon, AnInvalidPasteTargetHoldsTheTextForKivoCopy) {
    // The window is both active and listed, so only its address, a prefix without digits, is at
    // fault.
    desk.active("0x");
    desk.clients({R"({"address":"0x","class":"kitty","title":"shell","pid":4242})"});
    const Json ok{{"ok", true}};
    EXPECT_EQ(double_tap(), (std::vector<Json>{ok, ok, {{"error", "paste target is invalid"}, {"ok", false}}}))
        << log();

    auto s = status();
    EXPECT_EQ(s["phase"], "held") << s.dump();
    EXPECT_EQ(s["message"], "paste target is invalid");
    EXPECT_EQ(s["pending_text"], "Hello world.");
    auto dispatches = desk.calls_of("hyprctl");
    ASSERT_FALSE(dispatches.empty());
    // The last hyprctl call must be the reset, or a failed paste would leave the keyboard in one
    // of Kivo's submaps.
    EXPECT_EQ(dispatches.back(), (std::vector<std::string>{"dispatch", "hl.dsp.submap(\"reset\")"}));
    EXPECT_EQ(desk.current_submap(), "default");

    EXPECT_EQ(send("copy"), (Json{{"ok", true}}));
    EXPECT_EQ(desk.clipboard(), "Hello world.");
    auto copies = desk.calls_of("wl-copy");
    // Counted after the copy command, so a single call also shows that the failed paste never
    // reached the clipboard.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], (std::vector<std::string>{"--type", "text/plain;charset=utf-8"}));
}

}  // namespace
}  // namespace kivo

// A double tap of the dictation shortcut on a desktop daemon, as the key
// bindings send it: the capture the tap started is thrown away and the last
// dictation is pasted again, through the desktop stand-ins.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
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
        settings.archive_enabled = true;
        test::write_file(home.config_dir() / "settings.json", dump_pretty(settings.to_json()));

        // The dictation pasted before the tap.
        auto earlier = store::SessionRecord::create("earlier", settings, Json::object());
        earlier.created_at = format_rfc3339(std::chrono::system_clock::now() - 1min);
        earlier.status = "output_attempted";
        earlier.delivery = "paste_attempted";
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
        if (daemon) EXPECT_EQ(daemon->terminate(), 0) << log();
    }

    // `kivo <action>` as the key bindings run it: its reply line.
    Json send(const std::string& action) {
        auto run = test::run_kivo({action});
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
    ASSERT_EQ(send("press"), (Json{{"ok", true}})) << log();
    auto tapped = status()["session_id"];
    ASSERT_TRUE(tapped.is_string());
    EXPECT_EQ(recordings().size(), 1u) << "the tapped capture records into the archive";
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(send("release"), (Json{{"ok", true}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(send("press"), (Json{{"ok", true}})) << log();

    EXPECT_EQ(desk.received("0x1a"), "Hello world.");
    EXPECT_NE(desk.state("hyprctl.shortcuts").find("0x1a\tSHIFT\tInsert"), std::string::npos);
    EXPECT_EQ(desk.current_submap(), "default");
    auto s = status();
    EXPECT_EQ(s["phase"], "idle") << s.dump();
    EXPECT_TRUE(s["message"].is_null()) << s.dump();
    EXPECT_EQ(s["pending_text"], "Hello world.");

    auto records = history();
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
    EXPECT_EQ(desk.state("pw-record.ends"), "");
}

}  // namespace
}  // namespace kivo

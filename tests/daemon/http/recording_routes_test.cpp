// The web routes of a desktop daemon process while it records the microphone
// (the PipeWire, Hyprland and Soniox stand-ins): what a recording holds back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shortcuts/wrapper.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/http_client.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"
#include "web_daemon.hpp"

namespace kivo::daemon::testing {
namespace {

using namespace std::chrono_literals;

struct RecordingDaemon {
    RecordingDaemon()
        : daemon(
              [this](const test::TempHome& home) {
                  desktop = std::make_unique<test::StandIns>(
                      std::vector<std::string>{"hyprctl", "pw-record", "wl-copy", "wl-paste"});
                  // A little audio, then nothing: the recording lasts until it is ended.
                  desktop->fixture("pw-record.mode", "bytes=3200\n");
                  soniox = std::make_unique<test::SonioxStandIn>();
                  test::write_file(home.config_dir() / "settings.json",
                                   R"({"onboarding_completed": true, "pre_roll_ms": 0})");
                  const auto keys = home.config_dir() / "keys.env";
                  test::write_file(keys, "SONIOX_API_KEY=test-soniox-key\n");
                  fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
                  wrapper = shortcuts::wrapper_path(home.config_dir());
                  test::write_file(wrapper, shortcuts::render_wrapper("SUPER + D", "SUPER + E", false, std::nullopt));
              },
              WebDaemon::Mode::Desktop) {}

    Json status() { return Json::parse(daemon.get("/api/status").body); }
    Json action(const std::string& name) { return Json::parse(daemon.post_action(Json{{"action", name}}.dump()).body); }
    std::string put_shortcuts(const std::string& dictation, const std::string& revision) const {
        const std::string body = Json{{"dictation", dictation}, {"execution", "SUPER + Y"}, {"revision", revision}}.dump();
        return daemon.request("PUT", "/api/shortcuts", daemon.with_token() + "Content-Type: application/json\r\n", body);
    }
    std::size_t reloads() const {
        std::size_t n = 0;
        for (const auto& call : desktop->calls_of("hyprctl")) n += call == std::vector<std::string>{"reload"};
        return n;
    }

    // Declared before the daemon: they outlive it.
    std::unique_ptr<test::StandIns> desktop;
    std::unique_ptr<test::SonioxStandIn> soniox;
    fs::path wrapper;
    WebDaemon daemon;
};

TEST(RecordingRoutes, AShortcutChangeDuringTheRecordingIsRefusedAtOnceAndItsAudioIsNotServed) {
    RecordingDaemon d;
    auto current = Json::parse(d.daemon.get("/api/shortcuts").body);
    const std::string revision = current.at("revision");

    ASSERT_EQ(d.action("start"), Json({{"ok", true}}));
    Json status;
    ASSERT_TRUE(test::eventually([&] {
        status = d.status();
        return status["phase"] == "recording";
    })) << status.dump();
    const std::string session = status["session_id"];

    auto audio = d.daemon.get("/api/audio/" + session);
    EXPECT_EQ(audio.status, 409);
    EXPECT_EQ(audio.body, "Recording is still being captured");

    // Only the user ends the recording: waiting for the gate cannot help, so
    // the change is refused at once and Hyprland is left alone.
    const std::string before = test::read_file(d.wrapper);
    test::HttpConnection change(d.daemon.port);
    ASSERT_TRUE(change.send(d.put_shortcuts("SUPER + X", revision)));
    auto refused = change.read(false, 2s);
    ASSERT_EQ(refused.status, 409) << "not answered at once: " << refused.body;
    EXPECT_EQ(Json::parse(refused.body), Json({{"error", "Kivo is recording; stop the recording, then save again"}}));
    EXPECT_EQ(test::read_file(d.wrapper), before);
    EXPECT_EQ(d.reloads(), 0u) << "Hyprland reloaded during the recording";
    EXPECT_EQ(d.status()["phase"], "recording");

    // The refusal left the gate alone: the recording ends as asked, and a
    // change once idle goes through.
    ASSERT_EQ(d.action("cancel"), Json({{"ok", true}}));
    ASSERT_TRUE(test::eventually([&] { return d.status()["phase"] == "idle"; }));
    test::HttpConnection again(d.daemon.port);
    ASSERT_TRUE(again.send(d.put_shortcuts("SUPER + X", revision)));
    auto saved = again.read(false, 30s);
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto reply = Json::parse(saved.body);
    EXPECT_EQ(reply["dictation"], "SUPER + X");
    EXPECT_EQ(reply["execution"], "SUPER + Y");
    EXPECT_EQ(d.reloads(), 1u);
    EXPECT_NE(test::read_file(d.wrapper), before);

    // The change gave the gate back: the next dictation starts.
    EXPECT_EQ(d.action("start"), Json({{"ok", true}}));
    EXPECT_EQ(d.action("cancel"), Json({{"ok", true}}));
}

}  // namespace
}  // namespace kivo::daemon::testing

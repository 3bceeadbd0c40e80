// A desktop daemon recording the microphone as a user drives it from the
// command line, against the desktop, PipeWire and Soniox stand-ins.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // The warm recorder writes a little and then nothing: a session taken
        // from it holds no audio however slowly the commands arrive.
        desktop.fixture("pw-record.mode", recorder_mode + "\n");
        // Settings and keys have to be on disk before the launch below, because the daemon is
        // started just once per test.
        test::write_file(home.config_dir() / "settings.json", settings);
        test::write_file(home.config_dir() / "keys.env", keys);
        // This replaces the file's mode, leaving read and write for the owner alone.
        fs::permissions(home.config_dir() / "keys.env", fs::perms::owner_read | fs::perms::owner_write);
        // Port 0 leaves the choice of a free port to the system, so parallel runs do not collide.
        // Standard error goes to the file that log() reads.
        daemon.emplace(std::vector<std::string>{test::kivo_exe(), "daemon", "--port", "0"}, home.home() / "daemon.err");
        ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime_dir() / "port"); }, 20s)) << log();
        // The warm source is up before the first press.
        ASSERT_TRUE(eventually([&] { return log().find("warm_capture_started") != std::string::npos; }, 20s))
            << log();
    }
    void TearDown() override {
        // The daemon is unset if SetUp stopped before launching it. Otherwise each test also
        // checks that it exits with 0 when terminated.
        if (daemon) { EXPECT_EQ(daemon->terminate(), 0) << log(); }
    }

    // A failed ASSERT in here leaves only this helper; the calling test goes on.
    void kivo(const std::string& action) {
        auto run = test::run_kivo({action});
        ASSERT_EQ(run.status, 0) << action << ": " << run.err;
        EXPECT_EQ(run.out, "{\"ok\":true}\n") << action;
    }
    // EXPECT instead of ASSERT, because gtest's fatal checks return without a value and would not
    // compile in a function that returns one.
    Json status() {
        auto run = test::run_kivo({"status"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    Json history() {
        auto run = test::run_kivo({"export-history"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    // The error code makes a directory that cannot be opened give an empty list instead of an
    // exception.
    std::vector<fs::path> runtime_recordings() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home.runtime_dir(), ec))
            if (e.path().extension() == ".wav") out.push_back(e.path());
        return out;
    }
    // Reads the file afresh on each call, so eventually() can poll it for new lines.
    std::string log() { return test::read_file(home.home() / "daemon.err"); }

    std::string recorder_mode = "bytes=3200";
    std::string settings = R"({"onboarding_completed": true, "pre_roll_ms": 0})";
    std::string keys = "SONIOX_API_KEY=test-soniox-key\n";
    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "pw-record", "wl-copy", "wl-paste"}};
    test::SonioxStandIn soniox;  // before the daemon: it reads the stream base at start
    std::optional<test::BackgroundProcess> daemon;
};

TEST_F(Capture, AStartStoppedAtOnceIsTooShortAndLeavesAnEmptyRowAndNoRecording) {
    kivo("start");
    // There is no polling here: once start has returned, the phase, the submap and the recording
    // file must already have changed.
    auto recording = status();
    EXPECT_EQ(recording["phase"], "recording") << recording.dump();
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    EXPECT_EQ(runtime_recordings().size(), 1u);

    kivo("stop");
    auto s = status();
    EXPECT_EQ(s["phase"], "idle") << s.dump();
    EXPECT_EQ(s["message"], "Recording too short; nothing sent.");
    EXPECT_EQ(desktop.current_submap(), "default");
    EXPECT_TRUE(runtime_recordings().empty()) << "the runtime recording is removed";
    auto records = history();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["status"], "empty");
    EXPECT_EQ(records[0]["id"], recording["session_id"]);
    EXPECT_EQ(desktop.calls_of("pw-record").size(), 1u) << "the warm source recorded it";
    EXPECT_TRUE(soniox.violations().empty());
}

TEST_F(Capture, SubmitContinueAfterATooShortRecordingStartsTheNextAtOnce) {
    kivo("start");
    auto first = status()["session_id"];
    kivo("submit-continue");
    auto s = status();
    EXPECT_EQ(s["phase"], "recording") << s.dump();
    EXPECT_NE(s["session_id"], first);
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    auto records = history();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    for (const auto& r : records) {
        // Rows are matched by id, so the test does not depend on the order of the export.
        if (r["id"] == first) EXPECT_EQ(r["status"], "empty");
        else EXPECT_EQ(r["status"], "recording");
    }
    EXPECT_EQ(runtime_recordings().size(), 1u) << "only the new recording's file";

    kivo("cancel");
    // Removal after a cancel is polled for, whereas the stop test above expects the file to be
    // gone once the command has returned.
    EXPECT_TRUE(eventually([&] { return runtime_recordings().empty(); }, 10s));
}

// Both keys and screen vocabulary on: the dictation streams through the dual
// stream. This desktop offers no screen text, so the plain transcript stands
// and the session records why.
class ScreenVocabularyCapture : public Capture {
protected:
    // The base class has set its defaults by now, so these assignments replace them whole;
    // pre_roll_ms, for example, is no longer set.
    ScreenVocabularyCapture() {
        recorder_mode = "counter";
        settings = R"({"onboarding_completed": true, "soniox_screen_vocabulary": true, "correction_enabled": false})";
        keys = "SONIOX_API_KEY=test-soniox-key\nCEREBRAS_API_KEY=test-cerebras-key\n";
    }
};

TEST_F(ScreenVocabularyCapture, ADictationWithoutScreenTextKeepsThePlainTranscript) {
    // Scripted before start, so that the reply is ready when the daemon opens its stream.
    soniox.script(Json{{"finished", {{"tokens", Json::array({{{"text", "Hello world."}, {"is_final", true}}})},
                                     {"finished", true}}}});
    kivo("start");
    // Gives the recorder time to deliver audio; a session stopped at once could end as too short,
    // like the one in the first test.
    std::this_thread::sleep_for(600ms);
    kivo("stop");
    Json end;
    // The transcription may still be running when stop returns, so wait for a phase that is
    // neither of these two. The last status seen stays in end for the failure message.
    ASSERT_TRUE(eventually(
        [&] {
            end = status();
            return end["phase"] != "recording" && end["phase"] != "transcribing";
        },
        20s))
        << end.dump();
    EXPECT_EQ(end["pending_text"], "Hello world.") << end.dump();
    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["raw_text"], "Hello world.");
    EXPECT_EQ(record["stt_metadata"]["dual_stream"]["selected"], "plain") << record.dump();
    EXPECT_EQ(record["stt_metadata"]["dual_stream"]["reason"], "no_vocabulary");
    EXPECT_EQ(record["screen_vocabulary"]["status"], "empty");
    EXPECT_EQ(record["screen_vocabulary"]["source_status"], "unavailable");
    EXPECT_EQ(soniox.events("end_of_audio").size(), 1u) << "one stream: no enriched one was started";
    EXPECT_TRUE(soniox.violations().empty());
}

}  // namespace
}  // namespace kivo

#include <sndfile.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "daemon/recover.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace kivo::daemon {
namespace {

namespace fs = std::filesystem;

void write_wav(const fs::path& path, int frames, int rate, int channels = 1, int container = SF_FORMAT_WAV) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = container | SF_FORMAT_PCM_16;
    fs::create_directories(path.parent_path());
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(std::size_t(frames) * std::size_t(channels), 0);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

// A hand-made header, for shapes the library refuses to write.
void write_raw_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
    auto le32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto le16 = [](std::string& s, std::uint16_t v) {
        s.push_back(char(v & 0xff));
        s.push_back(char(v >> 8));
    };
    std::string b = "RIFF";
    le32(b, 36 + data_bytes);
    b += "WAVEfmt ";
    le32(b, 16);
    le16(b, 1);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * channels * 2);
    le16(b, std::uint16_t(channels * 2));
    le16(b, 16);
    b += "data";
    le32(b, data_bytes);
    b += std::string(data_bytes, '\0');
    fs::create_directories(path.parent_path());
    test::write_file(path, b);
}

store::SessionRecord seed(const config::Paths& paths, const std::string& id, protocol::SessionMode mode,
                          const std::string& status, const std::string& created_at) {
    auto record = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
    record.mode = mode;
    record.status = status;
    record.created_at = created_at;
    record.duration_ms = 17;
    store::save_session_record(paths, record, std::nullopt, 100, false);
    return record;
}

void corrupt_details(const config::Paths& paths, const std::string& id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((paths.data_dir / "history.sqlite3").c_str(), &db), SQLITE_OK);
    auto sql = "UPDATE sessions SET details='{broken' WHERE id='" + id + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

TEST(Recovery, InterruptedSessionsGetTheirSentencesAndDurationAndUnreadableOnesAreSkipped) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    std::vector<std::string> events;
    std::mutex mutex;
    log::install_writer(
        [&](std::string_view line) {
            std::lock_guard lock(mutex);
            events.emplace_back(line);
        },
        "kivo=info");

    seed(paths, "dict-1", protocol::SessionMode::Dictation, "recording", "2026-01-01T10:00:00.000+00:00");
    write_wav(store::audio_path(paths, "dict-1"), 48000, 16000);
    seed(paths, "exec-1", protocol::SessionMode::Execution, "executing", "2026-01-01T10:00:01.000+00:00");
    seed(paths, "done-1", protocol::SessionMode::Dictation, "interrupted", "2026-01-01T10:00:02.000+00:00");
    seed(paths, "paste-1", protocol::SessionMode::Dictation, "pasting", "2026-01-01T10:00:03.000+00:00");
    write_raw_wav(store::audio_path(paths, "paste-1"), 0, 1, 200);  // a header without a sample rate
    seed(paths, "stereo-1", protocol::SessionMode::Dictation, "transcribing", "2026-01-01T10:00:03.500+00:00");
    write_wav(store::audio_path(paths, "stereo-1"), 32000, 16000, 2, SF_FORMAT_WAVEX);  // extensible header
    seed(paths, "bad-1", protocol::SessionMode::Dictation, "recording", "2026-01-01T10:00:04.000+00:00");
    corrupt_details(paths, "bad-1");

    recover_interrupted(paths, 100);
    log::uninstall_writer();

    auto dict = store::read_full_record(paths, "dict-1");
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->status, "interrupted");
    EXPECT_EQ(dict->error, "Service interrupted. Review the result before replaying or pasting.");
    EXPECT_EQ(dict->duration_ms, 3000u);

    auto exec = store::read_full_record(paths, "exec-1");
    EXPECT_EQ(exec->status, "interrupted");
    EXPECT_EQ(exec->error,
              "Service interrupted. Actions may already have run; inspect the machine before trying again.");
    EXPECT_EQ(exec->duration_ms, 17u);  // no recording: unchanged

    EXPECT_EQ(store::read_full_record(paths, "paste-1")->duration_ms, 17u);
    EXPECT_EQ(store::read_full_record(paths, "stereo-1")->duration_ms, 2000u);
    EXPECT_FALSE(store::read_full_record(paths, "done-1")->error);

    // Newest first; the unreadable session is named and skipped.
    std::vector<std::string> names;
    for (const auto& line : events) {
        auto j = Json::parse(line);
        names.push_back(j["fields"]["message"].get<std::string>() + ":" +
                        j["fields"].value("session_id", std::string()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"interrupted_session_unreadable:bad-1",
                                               "interrupted_session_recovered:stereo-1",
                                               "interrupted_session_recovered:paste-1",
                                               "interrupted_session_recovered:exec-1",
                                               "interrupted_session_recovered:dict-1"}));
}

TEST(Recovery, UnfinishedCollectionsBecomeInterrupted) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    auto record = store::SessionRecord::create("ctx-1", config::Settings::defaults(), Json::object());
    record.status = "completed";
    record.collected_context = Json{{"status", "collecting"}, {"partial", 1}};
    store::save_session_record(paths, record, std::nullopt, 100, false);
    ASSERT_EQ(store::list_records(paths).front().context_status, "collecting");

    recover_interrupted(paths, 100);
    auto after = store::read_full_record(paths, "ctx-1");
    EXPECT_EQ(after->status, "completed");
    EXPECT_EQ(after->collected_context,
              (Json{{"reason", "service stopped during collection"}, {"status", "interrupted"}}));
    EXPECT_EQ(store::list_records(paths).front().context_status, "interrupted");
}

}  // namespace
}  // namespace kivo::daemon

#include <sndfile.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "daemon/recover.hpp"
#include "store/sqlite.hpp"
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
                          const std::string& status, const std::string& created_at, bool archive = false) {
    auto settings = config::Settings::defaults();
    settings.archive_enabled = archive;
    auto record = store::SessionRecord::create(id, settings, Json::object());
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
    // A row whose label another program left unreadable.
    seed(paths, "label-1", protocol::SessionMode::Dictation, "recording", "2026-01-01T10:00:05.000+00:00");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((paths.data_dir / "history.sqlite3").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "UPDATE sessions SET label='{not json' WHERE id='label-1'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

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

    // Newest first; the unreadable sessions (a label, or details, that do not
    // read) are named and skipped.
    std::vector<std::string> names;
    for (const auto& line : events) {
        auto j = Json::parse(line);
        names.push_back(j["fields"]["message"].get<std::string>() + ":" +
                        j["fields"].value("session_id", std::string()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"unreadable_session_skipped:label-1",
                                               "unreadable_session_skipped:bad-1",
                                               "interrupted_session_recovered:stereo-1",
                                               "interrupted_session_recovered:paste-1",
                                               "interrupted_session_recovered:exec-1",
                                               "interrupted_session_recovered:dict-1"}));
}

TEST(Recovery, AnInterruptedSessionsRuntimeRecordingGoesWhereItsCompletionWouldHavePutIt) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    auto runtime_wav = [&](const std::string& id) { return paths.runtime_dir / (id + ".wav"); };
    using protocol::SessionMode;

    // Archiving on: the recording moves into the archive and gives the duration.
    seed(paths, "keep-1", SessionMode::Dictation, "transcribing", "2026-01-01T10:00:00.000+00:00", true);
    write_wav(runtime_wav("keep-1"), 32000, 16000);
    const auto kept = test::read_file(runtime_wav("keep-1"));
    // Archiving on and the capture already wrote the archive: that one counts.
    seed(paths, "both-1", SessionMode::Dictation, "recording", "2026-01-01T10:00:01.000+00:00", true);
    write_wav(store::audio_path(paths, "both-1"), 48000, 16000);
    write_wav(runtime_wav("both-1"), 16000, 16000);
    // Archiving off: the recording goes, and the duration stays as stored.
    seed(paths, "drop-1", SessionMode::Dictation, "recording", "2026-01-01T10:00:02.000+00:00");
    write_wav(runtime_wav("drop-1"), 32000, 16000);
    // A finished session's recording is not recovery's business.
    seed(paths, "done-1", SessionMode::Dictation, "completed", "2026-01-01T10:00:03.000+00:00");
    write_wav(runtime_wav("done-1"), 16000, 16000);
    // A session the history never heard of (a microphone test, history off).
    write_wav(runtime_wav("test-9"), 16000, 16000);
    test::write_file(paths.runtime_dir / "port", "17843");
    test::write_file(paths.runtime_dir / "not an id.wav", "x");

    recover_interrupted(paths, 100);

    auto keep = store::read_full_record(paths, "keep-1");
    EXPECT_EQ(keep->duration_ms, 2000u);
    EXPECT_TRUE(keep->audio_retained);
    EXPECT_EQ(test::read_file(store::audio_path(paths, "keep-1")), kept);
    EXPECT_EQ(store::read_full_record(paths, "both-1")->duration_ms, 3000u);
    EXPECT_EQ(store::read_full_record(paths, "drop-1")->duration_ms, 17u);
    EXPECT_FALSE(store::read_full_record(paths, "drop-1")->audio_retained);
    EXPECT_FALSE(fs::exists(store::audio_path(paths, "drop-1")));
    for (const char* gone : {"keep-1", "both-1", "drop-1", "test-9"})
        EXPECT_FALSE(fs::exists(runtime_wav(gone))) << gone;
    EXPECT_TRUE(fs::exists(runtime_wav("done-1")));
    EXPECT_TRUE(fs::exists(paths.runtime_dir / "port"));
    EXPECT_TRUE(fs::exists(paths.runtime_dir / "not an id.wav"));
}

TEST(Recovery, ARecordingTheArchiveCannotTakeStaysWhereItIs) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    seed(paths, "keep-1", protocol::SessionMode::Dictation, "recording", "2026-01-01T10:00:00.000+00:00", true);
    auto recording = paths.runtime_dir / "keep-1.wav";
    write_wav(recording, 16000, 16000);
    fs::remove_all(paths.data_dir / "archive");
    test::write_file(paths.data_dir / "archive", "a file where the archive directory goes");
    test::LogCapture log{"kivo=info"};

    recover_interrupted(paths, 100);

    EXPECT_EQ(store::read_full_record(paths, "keep-1")->status, "interrupted") << "the session itself is saved";
    EXPECT_TRUE(fs::exists(recording)) << "nothing lost";
    EXPECT_EQ(log.count("interrupted_recording_not_archived"), 1);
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

// A start while another program holds a write transaction on the history:
// the reading step goes on (and cleans up the recordings of no session), the
// writing step fails with the lock's busy error and can be run again, as
// often as it takes, until the lock goes; it recovers each session once.
TEST(Recovery, UnderAnotherProgramsLockTheReadingGoesOnAndTheWritingWaitsAndRepeats) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    seed(paths, "dict-1", protocol::SessionMode::Dictation, "recording", "2026-01-01T10:00:00.000+00:00");
    seed(paths, "dict-2", protocol::SessionMode::Dictation, "transcribing", "2026-01-01T10:00:01.000+00:00");
    seed(paths, "done-1", protocol::SessionMode::Dictation, "completed", "2026-01-01T10:00:02.000+00:00");
    write_wav(paths.runtime_dir / "orphan-1.wav", 1600, 16000);
    write_wav(paths.runtime_dir / "dict-1.wav", 1600, 16000);
    test::LogCapture log{"kivo=info"};

    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(paths.data_dir / "history.sqlite3", store::database::kBusyTimeoutMs);
    outside->exec("BEGIN IMMEDIATE");
    store::database::Kept history(paths);
    history.set_busy_timeout(50);
    auto ids = find_interrupted(history);
    EXPECT_EQ(ids, (std::vector<std::string>{"dict-2", "dict-1"}));
    EXPECT_FALSE(fs::exists(paths.runtime_dir / "orphan-1.wav"));
    EXPECT_TRUE(fs::exists(paths.runtime_dir / "dict-1.wav")) << "its session still needs it";
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            recover_sessions(history, ids, 100);
            ADD_FAILURE() << "written under the lock";
        } catch (const std::exception& e) {
            EXPECT_TRUE(store::database::is_locked(e)) << e.what();
        }
    }
    EXPECT_EQ(store::read_full_record(paths, "dict-1")->status, "recording");

    outside->exec("COMMIT");
    outside.reset();
    recover_sessions(history, ids, 100);
    recover_sessions(history, ids, 100);
    for (const char* id : {"dict-1", "dict-2"}) EXPECT_EQ(store::read_full_record(paths, id)->status, "interrupted");
    EXPECT_EQ(store::read_full_record(paths, "done-1")->status, "completed");
    EXPECT_FALSE(fs::exists(paths.runtime_dir / "dict-1.wav"));
    EXPECT_EQ(log.count("interrupted_session_recovered"), 2) << "each once";
}

}  // namespace
}  // namespace kivo::daemon

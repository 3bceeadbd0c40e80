// A history put back from a file-level backup by renaming its two files into
// place, one after the other, while Kivo keeps using the history.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace restore_order {

using namespace testing;
namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// A short wait for a log Kivo refuses, so that a refusal costs the test little.
constexpr int kWaitMs = 200;

// File work of another program, in a child process: a descriptor this
// process opened and closed on a database file would drop the locks of its
// own connections.
void in_child(const std::function<void()>& work) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void save(database::Kept& kept, const std::string& id) {
    save_session_record(kept, make_record(id, "2026-01-01T00:00:00+00:00"), std::nullopt, 100, true);
}

Ids ids_through(database::Kept& kept) {
    Ids ids;
    for (const auto& label : list_records(kept)) ids.push_back(label.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string integrity(const fs::path& file) {
    auto db = sqlite::Connection::open(file, database::kBusyTimeoutMs);
    auto check = db.prepare("PRAGMA integrity_check");
    check.step();
    return check.text(0);
}

// A backup taken while Kivo ran: one session copied back into the file, the
// three newest in its log only.
struct Backup {
    StoreHome source;
    fs::path dir = source.home.home() / "backup";

    Backup() {
        database::Kept kept(source.paths);
        save(kept, "backup_in_file");
        kept.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        for (const char* id : {"backup_in_log1", "backup_in_log2", "backup_in_log3"}) save(kept, id);
        const auto file = source.paths.data_dir / "history.sqlite3";
        in_child([&] {
            fs::create_directory(dir);
            fs::copy_file(file, dir / "history.sqlite3");
            fs::copy_file(file.string() + "-wal", dir / "history.sqlite3-wal");
        });
    }
};

enum class First { File, Log };
enum class Between { Nothing, HistoryUse, Save };

struct Case {
    First first;
    Between between;
};

std::string name_of(const Case& c) {
    std::string name = c.first == First::File ? "file first" : "log first";
    const char* between[] = {", nothing between", ", the history used between", ", a save between"};
    return name + between[static_cast<int>(c.between)];
}

// Whatever the order of the two renames and whatever Kivo does between
// them, the restored history holds every session of the backup, its log's
// included, and the file reads whole. A session saved between the renames
// is kept too: carried into the restored history, or refused while the pair
// was half there (the save line keeps it and saves it again).
TEST(RestoreOrder, NoOrderOfTheTwoRenamesLosesTheBackupsLog) {
    const std::vector<Case> cases = {
        {First::File, Between::Nothing}, {First::File, Between::HistoryUse}, {First::File, Between::Save},
        {First::Log, Between::Nothing},  {First::Log, Between::HistoryUse},  {First::Log, Between::Save},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c));
        test::LogCapture logs;
        Backup backup;
        StoreHome h;
        const fs::path file = h.paths.data_dir / "history.sqlite3";
        const fs::path log = file.string() + "-wal";
        database::Kept kept(h.paths);
        kept.set_busy_timeout(kWaitMs);
        save(kept, "live1");
        save(kept, "live2");
        ASSERT_GT(fs::file_size(log), 0u);

        const fs::path file_beside = h.paths.data_dir / ".history.sqlite3.restore";
        const fs::path log_beside = h.paths.data_dir / ".history.sqlite3-wal.restore";
        ASSERT_NO_FATAL_FAILURE(in_child([&] {
            fs::copy_file(backup.dir / "history.sqlite3", file_beside);
            fs::copy_file(backup.dir / "history.sqlite3-wal", log_beside);
        }));
        auto rename = [](const fs::path& from, const fs::path& to) { in_child([&] { fs::rename(from, to); }); };
        if (c.first == First::File) {
            ASSERT_NO_FATAL_FAILURE(rename(file_beside, file));
        } else {
            ASSERT_NO_FATAL_FAILURE(rename(log_beside, log));
        }

        bool refused_save = false;
        try {
            if (c.between == Between::HistoryUse) recent_eligible_dictations(kept, std::nullopt, 5);
            if (c.between == Between::Save) save(kept, "during");
        } catch (const std::exception& e) {
            // Refused while the pair is half there, as a lock is: the daemon
            // keeps the session and tries again.
            EXPECT_TRUE(database::is_locked(e)) << e.what();
            EXPECT_EQ(c.first, First::Log) << e.what();
            refused_save = c.between == Between::Save;
        }

        if (c.first == First::File) {
            ASSERT_NO_FATAL_FAILURE(rename(log_beside, log));
        } else {
            ASSERT_NO_FATAL_FAILURE(rename(file_beside, file));
        }
        if (refused_save) save(kept, "during");
        save(kept, "after");

        Ids expected = {"after", "backup_in_file", "backup_in_log1", "backup_in_log2", "backup_in_log3"};
        if (c.between == Between::Save) expected.push_back("during");
        EXPECT_EQ(ids_through(kept), expected);
        kept.forget();
        EXPECT_EQ(ids_through(kept), expected) << "as a fresh open reads the file";
        kept.forget();
        EXPECT_EQ(integrity(file), "ok");
        if (c.first == First::Log && c.between != Between::Nothing) {
            EXPECT_GE(logs.count("history_log_not_paired"), 1);
        }
    }
}

// A log put beside the file that is never followed by its file: Kivo keeps
// refusing it, never reads it with its file nor removes it, and once it is
// moved away the history is Kivo's own again, its last saves included.
TEST(RestoreOrder, ALogThatNeverGetsItsFileIsRefusedAndLeftAlone) {
    test::LogCapture logs;
    Backup backup;
    StoreHome h;
    const fs::path file = h.paths.data_dir / "history.sqlite3";
    const fs::path log = file.string() + "-wal";
    database::Kept kept(h.paths);
    kept.set_busy_timeout(kWaitMs);
    save(kept, "live1");
    save(kept, "live2");
    const fs::path log_beside = h.paths.data_dir / ".history.sqlite3-wal.restore";
    ASSERT_NO_FATAL_FAILURE(in_child([&] {
        fs::copy_file(backup.dir / "history.sqlite3-wal", log_beside);
        fs::rename(log_beside, log);
    }));
    const auto backup_log = test::read_file(backup.dir / "history.sqlite3-wal");
    for (int i = 0; i < 3; ++i) {
        auto refused = error_of([&] { save(kept, "refused"); });
        EXPECT_NE(refused.find("the -wal beside it is not its log"), std::string::npos) << refused;
        auto described = error_of([&] {
            try {
                recent_eligible_dictations(kept, std::nullopt, 5);
            } catch (const std::exception& e) {
                throw database::history_error(h.paths, e);
            }
        });
        EXPECT_NE(described.find("is waiting for the rest of a restore"), std::string::npos) << described;
    }
    EXPECT_EQ(test::read_file(log), backup_log) << "the backup's log is left as it came";
    EXPECT_EQ(logs.count("history_log_not_paired"), 1) << "said once";

    ASSERT_NO_FATAL_FAILURE(in_child([&] { fs::rename(log, h.home.home() / "moved-away-wal"); }));
    save(kept, "next");
    EXPECT_EQ(ids_through(kept), (Ids{"live1", "live2", "next"}));
    kept.forget();
    EXPECT_EQ(integrity(file), "ok");
}

}  // namespace restore_order
}  // namespace kivo::store

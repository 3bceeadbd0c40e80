/*
 * Checks the rules that decide whether the log found beside a database file may be used with it.
 * They work on plain values, so no file is touched: decide compares what is known from earlier
 * connections with what lies beside the path now, and after_open and after_close carry that
 * knowledge forward. The first test goes through single situations in a table, and the second
 * follows one restore through a chain of states, where each step needs the result of the one
 * before.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/log_pairing.hpp"

namespace kivo::store::pairing {
namespace {

constexpr FileId kOld{1, 10};
constexpr FileId kRestored{1, 20};
constexpr FileId kOwnLog{1, 11};
constexpr FileId kOwnIndex{1, 12};
constexpr FileId kBackupLog{1, 21};

MainFile file(FileId id, std::int64_t modified = 100) { return MainFile{id, modified, 4096}; }

// Describes a file opened with its own log and index; open is the number of connections still
// held, and restored marks a main file that took the place of another.
Known holding(MainFile main, int open, bool restored = false) {
    Known k;
    k.main = main;
    k.log = kOwnLog;
    k.index = kOwnIndex;
    k.open = open;
    k.came_by_replacement = restored;
    return k;
}

struct Case {
    const char* name;
    std::optional<Known> known;
    Beside now;
    Verdict expected;
};

TEST(LogPairing, WhichLogMayBeReadWithTheFile) {
    // Differs from a plain closed state by the refused log alone. With open at 0 another log gives
    // Open, but once that log has been refused it stays refused after the close.
    Known refused = holding(file(kOld), 0);
    refused.refused_log = kBackupLog;
    // The one state here that leads to Adopt: the file came by replacement, its log was refused
    // while a connection was open, and none is open now.
    Known refused_restored = holding(file(kRestored), 0, true);
    refused_restored.refused_log = kBackupLog;
    const std::vector<Case> cases = {
        {"nothing known yet", std::nullopt, {file(kOld), kBackupLog, std::nullopt}, Verdict::Open},
        {"no file at the path", holding(file(kOld), 1), {std::nullopt, kBackupLog, std::nullopt}, Verdict::Open},
        {"the pair Kivo holds", holding(file(kOld), 1), {file(kOld), kOwnLog, kOwnIndex}, Verdict::Open},
        {"its log gone", holding(file(kOld), 1), {file(kOld), std::nullopt, kOwnIndex}, Verdict::Open},
        {"another log while no connection holds it (another program cycled it)", holding(file(kOld), 0),
         {file(kOld), kBackupLog, std::nullopt}, Verdict::Open},
        {"log first: another log beside the held file", holding(file(kOld), 1),
         {file(kOld), kBackupLog, std::nullopt}, Verdict::Refuse},
        {"log first: still refused once closed", refused, {file(kOld), kBackupLog, std::nullopt}, Verdict::Refuse},
        {"log first: the refused log moved away", refused, {file(kOld), std::nullopt, std::nullopt}, Verdict::Open},
        {"log first: then the file", refused, {file(kRestored), kBackupLog, std::nullopt}, Verdict::Open},
        {"file first: the old log still beside it", holding(file(kOld), 1), {file(kRestored), kOwnLog, kOwnIndex},
         Verdict::RemoveStale},
        {"file first: the old index alone beside it", holding(file(kOld), 0),
         {file(kRestored), std::nullopt, kOwnIndex}, Verdict::RemoveStale},
        {"both replaced before Kivo looked", holding(file(kOld), 1), {file(kRestored), kBackupLog, std::nullopt},
         Verdict::Open},
        {"file first, then its log, Kivo's connection closed", refused_restored,
         {file(kRestored), kBackupLog, std::nullopt}, Verdict::Adopt},
        {"file first, then its log, a connection of Kivo's still open", holding(file(kRestored), 1, true),
         {file(kRestored), kBackupLog, std::nullopt}, Verdict::Refuse},
        {"file first, written since, then a log", [&] {
             // The known time is 50 while the file now shows 100, so it was written after it was
             // last seen. Its content may no longer fit the log, and Adopt turns into Refuse.
             Known k = refused_restored;
             k.main.modified_ns = 50;
             return k;
         }(),
         {file(kRestored), kBackupLog, std::nullopt}, Verdict::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.known, c.now), c.expected);
    }
}

// The life of one restore whose file comes first, through the state the
// connections leave: opened, the file replaced, its log replaced, closed.
TEST(LogPairing, AFileFirstRestoreIsPairedOnceKivosConnectionCloses) {
    Beside start{file(kOld), kOwnLog, kOwnIndex};
    Known k = after_open(std::nullopt, start, Verdict::Open);
    EXPECT_FALSE(k.came_by_replacement);
    EXPECT_EQ(k.open, 1);

    Beside file_first{file(kRestored), kOwnLog, kOwnIndex};
    ASSERT_EQ(decide(k, file_first), Verdict::RemoveStale);
    // Closes the connection to the old file, after its stale log and index have been removed from
    // beside the restored one.
    k = after_close(k, kOld, kOwnLog, Beside{file(kRestored), std::nullopt, std::nullopt});
    constexpr FileId kNewLog{1, 30};
    Beside alone{file(kRestored), kNewLog, std::nullopt};
    // Between the two opens the main file went from kOld to kRestored, so the state is now marked
    // as a replacement that still waits for its log.
    k = after_open(k, alone, Verdict::Open);
    EXPECT_TRUE(k.came_by_replacement);
    EXPECT_EQ(k.open, 1);
    EXPECT_TRUE(awaits_its_log(k, alone));

    Beside log_too{file(kRestored), kBackupLog, std::nullopt};
    EXPECT_EQ(decide(k, log_too), Verdict::Refuse) << "not while Kivo's connection shares the file's index";
    // The close records the log that now lies there as refused. That record, with no connection
    // left, turns the answer from Refuse to Adopt.
    k = after_close(k, kRestored, kNewLog, log_too);
    EXPECT_EQ(k.refused_log, kBackupLog);
    ASSERT_EQ(decide(k, log_too), Verdict::Adopt);
    // Adopting clears both marks, so the pair counts as the known one and later opens need no
    // special case.
    k = after_open(k, log_too, Verdict::Adopt);
    EXPECT_FALSE(k.came_by_replacement);
    EXPECT_FALSE(k.refused_log);
    EXPECT_EQ(decide(k, log_too), Verdict::Open);
}

}  // namespace
}  // namespace kivo::store::pairing

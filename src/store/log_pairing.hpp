#pragma once
// Whether the write-ahead log beside the history file may be opened with it.
//
// SQLite cannot tell whose a log is: its header names no database, so a log
// put beside a file it does not belong to is read into that file, and a
// close copies it back there or deletes it. A restore by renaming the file
// and its -wal one after the other makes exactly such a pair for a moment
// (the backup's log beside the old file, or Kivo's log beside the backup's
// file). Kivo knows which files its own connections hold; this is the rule
// that keeps it from pairing a file with a log that is not its own. No I/O:
// the caller looks at the files and carries the verdict out.

#include <cstdint>
#include <optional>

namespace kivo::store::pairing {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The database file as seen at one moment: which file, and whether it has
// been written since (a checkpoint into it changes both).
struct MainFile {
    FileId id;
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
    friend bool operator==(const MainFile&, const MainFile&) = default;
};

// What is at the history's path now.
struct Beside {
    std::optional<MainFile> main;
    std::optional<FileId> log;
    std::optional<FileId> index;  // the -shm
};

// What this process knows of the file at the path from its own connections.
struct Known {
    MainFile main;                  // as it was when Kivo first opened it
    std::optional<FileId> log;      // the log Kivo's connections read with it
    std::optional<FileId> index;
    int open = 0;                   // Kivo's connections now open on it
    // It took the place of a file Kivo had open: a restore put it there, and
    // its log may still be on the way.
    bool came_by_replacement = false;
    // A log that came beside it while Kivo held it, which Kivo will not read
    // with it (kept until the file or that log goes).
    std::optional<FileId> refused_log;
};

enum class Verdict {
    Open,         // the pair at the path is consistent as far as Kivo knows
    RemoveStale,  // a new file, with the log (and index) of the one it replaced beside it
    Adopt,        // the log that completes a restore whose file came first
    Refuse,       // a log beside Kivo's file that is not its own: wait for the file to follow
};

Verdict decide(const std::optional<Known>& known, const Beside& now);

// The state after a connection opened on `now` (`verdict` is what decide
// said before it opened).
Known after_open(const std::optional<Known>& known, const Beside& now, Verdict verdict);

// The state after a connection that held `main` and `log` closed, `now`
// being what is at the path then. A log that came beside the file while the
// connection held it is refused from then on.
Known after_close(Known known, const FileId& main, const std::optional<FileId>& log, const Beside& now);

// Whether the file at the path is still the one a restore put there, never
// written since: the log that completes the restore may still be paired with
// it, so nothing of Kivo's own log may be copied into it.
bool awaits_its_log(const Known& known, const Beside& now);

}  // namespace kivo::store::pairing

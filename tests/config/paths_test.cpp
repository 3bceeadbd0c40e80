/*
 * Checks how the program finds its config, data and runtime directories, keeps them private to the
 * user, and replaces files in them atomically. The tests work on real files under temporary homes,
 * with environment variables set for the duration of a scope. Resolving only computes paths, while
 * discovering also creates the directories or tightens their mode. Writes go through a temporary
 * file that is renamed over the target, and the last tests cover recognising and removing such
 * files after an interrupted write. Cases that need a directory owned by someone else are skipped
 * or reduced when the tests do not run as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace kivo::config;
using kivo::test::file_mode;
using kivo::test::message_of;
using kivo::test::read_file;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using kivo::test::TempHome;
using kivo::test::write_file;
namespace fs = std::filesystem;

namespace {

// Gives `path` to another user; only root can, so callers skip otherwise.
bool give_to_other_user(const fs::path& path) { return ::lchown(path.c_str(), 12345, 12345) == 0; }

// Directory iteration has no fixed order, so the names are sorted to make the result comparable
// with a literal list. Dot files are included, which lets the tests see temporary files left
// behind.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(PathsResolve, XdgVariablesCountOnlyWhenAbsolute) {
    // An empty optional leaves the variable unset, which is a different input from the empty
    // string, though both must lead to the same fallback.
    struct Case {
        std::optional<std::string> config, data, runtime, tmpdir;
        std::string want_config, want_data, want_runtime;
    };
    const std::string uid = std::to_string(::geteuid());
    // An empty or relative value is treated as if it were unset. In the third row "rel/run" is
    // ignored and the absolute TMPDIR gives "/var/tmp/kivo-<uid>". The user id is added only in
    // this fallback, since a temporary directory is shared between users; under XDG_RUNTIME_DIR
    // the name is plain "kivo". The trailing slash in "/x/data/" must not produce a double one.
    const Case cases[] = {
        {"/x/cfg", "/x/data/", "/run/u", std::nullopt, "/x/cfg/kivo", "/x/data/kivo", "/run/u/kivo"},
        {"", "", std::nullopt, std::nullopt, "/h/.config/kivo", "/h/.local/share/kivo", "/tmp/kivo-" + uid},
        {"rel/cfg", "rel", "rel/run", "/var/tmp", "/h/.config/kivo", "/h/.local/share/kivo",
         "/var/tmp/kivo-" + uid},
        {std::nullopt, std::nullopt, "", "", "/h/.config/kivo", "/h/.local/share/kivo", "/tmp/kivo-" + uid},
        {std::nullopt, std::nullopt, std::nullopt, "relative", "/h/.config/kivo", "/h/.local/share/kivo",
         "/tmp/kivo-" + uid},
    };
    for (const auto& c : cases) {
        // All five variables are set or cleared for each row, so nothing from the environment of
        // the test run can change the outcome.
        ScopedEnv home("HOME", "/h");
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        ScopedEnv data("XDG_DATA_HOME", c.data);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        Paths p = Paths::resolve();
        EXPECT_EQ(p.config_dir, c.want_config) << c.want_config;
        EXPECT_EQ(p.data_dir, c.want_data);
        EXPECT_EQ(p.runtime_dir, c.want_runtime);
    }
}

// The three XDG variables are absolute, so no path would be derived from HOME, yet resolving still
// fails without it.
TEST(PathsResolve, HomeIsRequiredEvenWhenUnused) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", "/a");
    ScopedEnv data("XDG_DATA_HOME", "/b");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/c");
    EXPECT_EQ(message_of([] { Paths::resolve(); }), "home directory is unavailable");
}

TEST(PathsDiscover, CreatesPrivateDirectoriesAndTightensExistingOnes) {
    TempHome home;
    fs::create_directories(home.config_dir());
    ::chmod(home.config_dir().c_str(), 0755);
    // The file is given mode 0644 and must keep it: tightening goes from 0755 to 0700 on the
    // directory itself and does not descend into its contents.
    write_file(home.config_dir() / "keep.txt", "x");
    ::chmod((home.config_dir() / "keep.txt").c_str(), 0644);

    Paths p = Paths::discover();
    EXPECT_EQ(p.config_dir, home.config_dir());
    for (const auto& dir : {p.config_dir, p.data_dir, p.runtime_dir}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(file_mode(dir), 0700u) << dir;
    }
    EXPECT_EQ(file_mode(home.config_dir() / "keep.txt"), 0644u);
}

// Every client command discovers the directories; one that is already
// private must not wake the daemon's settings watcher with a change of mode.
TEST(PathsDiscover, LeavesAlreadyPrivateDirectoriesUntouched) {
    TempHome home;
    // The first call creates the directories and may change their modes. It has to come before the
    // watch, or its own changes would be reported as events.
    Paths::discover();
    // Non-blocking mode makes the read below return at once when there is no event; otherwise a
    // passing test would hang.
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // IN_ATTRIB also fires when chmod sets the mode a directory already has, so the code must
    // compare the mode first and not simply set it again.
    ASSERT_GE(::inotify_add_watch(watch.get(), home.config_dir().c_str(), IN_ATTRIB), 0);
    Paths::discover();
    ensure_private_dir(home.config_dir());
    char buffer[256];
    // An empty event queue shows up as -1 with EAGAIN, which here means that neither call touched
    // the directory's attributes.
    EXPECT_EQ(::read(watch.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(PathsDiscover, RefusesSymlinkedConfigDirectory) {
    TempHome home;
    fs::create_directories(home.home() / "real");
    fs::create_directories(home.config_dir().parent_path());
    fs::create_directory_symlink(home.home() / "real", home.config_dir());
    EXPECT_EQ(message_of([] { Paths::discover(); }),
              "private directory must be owned by the current user and not a symlink");
    // With a trailing slash the system resolves the link even for lstat, so the slash has to be
    // dealt with before the check or the link would pass as a directory.
    EXPECT_EQ(message_of([&] { ensure_private_dir(home.config_dir().string() + "/"); }),
              "private directory must be owned by the current user and not a symlink");
}

TEST(PathsDiscover, RefusesRuntimeFallbackCreatedByAnotherUser) {
    TempHome home;
    TempDir shared_tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", shared_tmp.path().string());
    // This is the name the fallback computes for the current user, so discovery finds a directory
    // already in place that belongs to someone else.
    fs::path squatted = shared_tmp.path() / ("kivo-" + std::to_string(::geteuid()));
    fs::create_directory(squatted);
    if (!give_to_other_user(squatted)) GTEST_SKIP() << "needs root to chown";
    EXPECT_EQ(message_of([] { Paths::discover(); }),
              "private directory must be owned by the current user and not a symlink");
}

// The directories are handled in the order config, data, runtime. A failure stops at that point
// and does not undo earlier steps, so the config directory exists afterwards and the runtime
// directory does not.
TEST(PathsDiscover, FileInPlaceOfDataDirStopsBeforeRuntime) {
    TempHome home;
    fs::create_directories(home.data_dir().parent_path());
    write_file(home.data_dir(), "not a directory");
    EXPECT_EQ(message_of([] { Paths::discover(); }), "could not create private directory");
    EXPECT_TRUE(fs::is_directory(home.config_dir()));
    EXPECT_FALSE(fs::exists(home.runtime_dir()));
}

// Mode 0700 is enforced on the leaf only. The existing ancestor keeps its 0755, and the missing
// "a" is created along the way.
TEST(EnsurePrivateDir, AncestorsAreCreatedButNeverChanged) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    fs::path leaf = tmp.path() / "a" / "b";
    ensure_private_dir(leaf);
    EXPECT_EQ(file_mode(leaf), 0700u);
    EXPECT_EQ(file_mode(tmp.path()), 0755u);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a"));
}

TEST(AtomicPrivateWrite, CreatesMissingKivoDirectoryPrivately) {
    TempHome home;
    // Neither "archive" nor the data directory is created beforehand, so the write must create
    // both, each with mode 0700, before it places the file with 0600.
    fs::path target = home.data_dir() / "archive" / "x.wav";
    atomic_private_write(target, "abc");
    EXPECT_EQ(read_file(target), "abc");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(file_mode(target.parent_path()), 0700u);
    EXPECT_EQ(file_mode(home.data_dir()), 0700u);
}

TEST(AtomicPrivateWrite, ReplacesOpenFilesAndLinksWithoutFollowing) {
    TempHome home;
    fs::path dir = home.config_dir();
    fs::create_directories(dir);

    write_file(dir / "open.json", "old");
    ::chmod((dir / "open.json").c_str(), 0644);
    // A hard link shares the old file's contents. That it still reads "old" after the write shows
    // that a new file took over the name and the existing one was not overwritten in place.
    fs::create_hard_link(dir / "open.json", dir / "hardlink.json");
    atomic_private_write(dir / "open.json", "new");
    EXPECT_EQ(read_file(dir / "open.json"), "new");
    EXPECT_EQ(file_mode(dir / "open.json"), 0600u);
    EXPECT_EQ(read_file(dir / "hardlink.json"), "old");

    write_file(dir / "pointee", "pointee");
    fs::create_symlink(dir / "pointee", dir / "link.json");
    // The link itself is replaced by a regular file and its pointee stays unchanged. Empty
    // contents are valid and still produce a file with mode 0600.
    atomic_private_write(dir / "link.json", "");
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "link.json"), "");
    EXPECT_EQ(file_mode(dir / "link.json"), 0600u);
    EXPECT_EQ(read_file(dir / "pointee"), "pointee");

    // The exact listing shows that successful writes leave no temporary file behind.
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"hardlink.json", "link.json", "open.json", "pointee"}));
}

TEST(AtomicPrivateWrite, KivoSubdirectoryOfAnotherOwnerIsRefused) {
    TempHome home;
    fs::path tools = home.config_dir() / "tools.d";
    fs::create_directories(tools);
    if (!give_to_other_user(tools)) GTEST_SKIP() << "needs root to chown";
    // The owner is checked for subdirectories of the config directory as well, and before the
    // target appears.
    EXPECT_EQ(message_of([&] { atomic_private_write(tools / "a.json", "{}"); }),
              "private directory must be owned by the current user and not a symlink");
    EXPECT_FALSE(fs::exists(tools / "a.json"));
}

TEST(AtomicPrivateWrite, ForeignParentIsLeftAsItIs) {
    TempHome home;
    // A key file named by the user, in a shared directory and behind a link.
    fs::path shared = home.home() / "secrets";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    fs::create_directory_symlink(shared, home.home() / "via-link");
    // Without root the change of owner fails, but the test goes on: the write and the unchanged
    // mode are still checked, and just the owner check further down is left out.
    bool foreign_owner = give_to_other_user(shared);

    // The rules for private directories do not apply to a parent outside the program's own ones:
    // it may be a link, have mode 0755 or belong to someone else. The link in the middle of the
    // path is followed, whereas a link in the target's own place would be replaced.
    atomic_private_write(home.home() / "via-link" / "keys.env", "K=1\n");
    EXPECT_EQ(read_file(shared / "keys.env"), "K=1\n");
    EXPECT_EQ(file_mode(shared / "keys.env"), 0600u);
    EXPECT_EQ(file_mode(shared), 0755u);
    EXPECT_TRUE(fs::is_symlink(home.home() / "via-link"));
    if (foreign_owner) {
        struct stat st {};
        ::stat(shared.c_str(), &st);
        EXPECT_EQ(st.st_uid, 12345u);
    }

    // A missing foreign parent is created private.
    fs::path hypr = home.home() / "config" / "hypr";
    atomic_private_write(hypr / "kivo-bindings.lua", "--");
    EXPECT_EQ(file_mode(hypr), 0700u);
}

TEST(AtomicPrivateWrite, FailuresLeaveTheTargetAlone) {
    TempHome home;
    // Neither "/" nor the empty path has a file name to write to, so both are refused up front.
    EXPECT_EQ(message_of([] { atomic_private_write("/", "x"); }), "invalid private file path");
    EXPECT_EQ(message_of([] { atomic_private_write("", "x"); }), "invalid private file path");

    // A directory in the target's place cannot be renamed over.
    fs::path target = home.data_dir() / "busy";
    // The directory inside makes the target non-empty, and checking it afterwards shows that
    // nothing was cleared away to make room for the file.
    fs::create_directories(target / "inside");
    EXPECT_EQ(message_of([&] { atomic_private_write(target, "x"); }), "could not replace private file");
    EXPECT_TRUE(fs::is_directory(target / "inside"));

    // A non-directory where the parent should be.
    write_file(home.data_dir() / "plain", "p");
    EXPECT_EQ(message_of([&] { atomic_private_write(home.data_dir() / "plain" / "f", "x"); }),
              "could not create private directory");
    EXPECT_EQ(read_file(home.data_dir() / "plain"), "p");
}

TEST(AtomicPrivateWrite, FailedWriteRemovesTheTemporaryFile) {
    TempHome home;
    fs::path dir = home.config_dir();
    fs::create_directories(dir);
    write_file(dir / "settings.json", "old");

    // A file-size limit makes the write itself fail part-way.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file-size limit raises SIGXFSZ, which ends the process by default. Ignoring it
    // makes the write return an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. At 16 bytes
    // the 4096-byte contents cannot be written in full.
    tight.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The message is stored and checked after the limit and the signal handler are restored, so
    // the limit cannot affect the test's own output.
    std::string message = message_of([&] { atomic_private_write(dir / "settings.json", std::string(4096, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(message, "could not write private file");
    EXPECT_EQ(read_file(dir / "settings.json"), "old");
    // A failed write cleans up its temporary file, unlike a failed rename, which keeps it, as the
    // leftover test below relies on.
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"settings.json"}));
}

TEST(PrivateWriteLeftovers, OnlyTheWritersOwnNames) {
    const std::string uuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    // An empty target accepts a leftover of any file; otherwise the name embedded in the leftover
    // must match it.
    struct Case {
        std::string name;
        std::string target;
        bool leftover;
    };
    // A leftover is named as a dot, the target's name, a dot, a lower-case UUID and ".tmp". The
    // target may contain dots itself, as in ".keys.env.<uuid>.tmp" for "keys.env", but it may not
    // be empty.
    const Case cases[] = {
        {".keys.env." + uuid + ".tmp", "", true},
        {".keys.env." + uuid + ".tmp", "keys.env", true},
        {".keys.env." + uuid + ".tmp", "settings.json", false},
        {".a." + uuid + ".tmp", "", true},
        {".." + uuid + ".tmp", "", false},  // no target name
        {"." + uuid + ".tmp", "", false},
        {"keys.env." + uuid + ".tmp", "", false},  // no leading dot
        {".keys.env." + uuid + ".tmp.bak", "", false},
        {".keys.env." + uuid + ".TMP", "", false},
        {".keys.env.0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B.tmp", "", false},  // not as the writer spells it
        {".keys.env.0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0.tmp", "", false},    // a digit short
        {".keys.env.0f1e2d3c_4b5a-4978-8a6b-5c4d3e2f1a0b.tmp", "", false},
        {".keys.env.tmp", "", false},
        {".capture-note-initialized", "", false},
        {"keys.env", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_write_leftover(c.name, c.target), c.leftover) << c.name;
}

TEST(PrivateWriteLeftovers, RemovesWhatAnInterruptedWriteLeftAndNothingElse) {
    TempHome home;
    const fs::path dir = home.config_dir();
    fs::create_directories(dir);
    // A real leftover: the rename over a directory fails and keeps the temporary file.
    fs::create_directories(dir / "keys.env" / "inside");
    EXPECT_EQ(message_of([&] { atomic_private_write(dir / "keys.env", "SONIOX_API_KEY=s\n"); }),
              "could not replace private file");
    const auto names = dir_names(dir);
    ASSERT_EQ(names.size(), 2u);
    // The list is sorted and "." comes before "k", so the first entry is the temporary file and
    // the second is the "keys.env" directory.
    const std::string left = names[0];
    ASSERT_TRUE(is_private_write_leftover(left, "keys.env")) << left;
    fs::remove_all(dir / "keys.env");

    const std::string uuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    // These entries each miss one condition: no leading dot, no UUID, a directory, and a symbolic
    // link. Only the settings.json entry, a regular file with a full match, may be removed later.
    write_file(dir / ("keys.env." + uuid + ".tmp"), "a user's file");
    write_file(dir / ".notes.md.tmp", "another program's");
    fs::create_directories(dir / (".dir." + uuid + ".tmp"));
    write_file(home.home() / "elsewhere", "kept");
    fs::create_symlink(home.home() / "elsewhere", dir / (".link." + uuid + ".tmp"));
    write_file(dir / (".settings.json." + uuid + ".tmp"), "{}");

    // Limited to one target's name: the other leftover stays.
    EXPECT_EQ(remove_private_write_leftovers(dir, "keys.env"), 1u);
    EXPECT_FALSE(fs::exists(dir / left));
    EXPECT_TRUE(fs::exists(dir / (".settings.json." + uuid + ".tmp")));
    EXPECT_EQ(remove_private_write_leftovers(dir), 1u);
    // Names alone are not enough: the directory and the link match the pattern but stay, because
    // only regular files are removed.
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{".dir." + uuid + ".tmp", ".link." + uuid + ".tmp",
                                                        ".notes.md.tmp", "keys.env." + uuid + ".tmp"}));
    EXPECT_EQ(read_file(home.home() / "elsewhere"), "kept");
    // A directory that does not exist counts as having no leftovers and is not an error.
    EXPECT_EQ(remove_private_write_leftovers(home.home() / "missing"), 0u);
}

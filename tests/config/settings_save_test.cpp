/*
 * Checks writing settings.json: create() for a first file, and save_if_current() for replacing a
 * file that still holds the settings the caller last saw. Most tests prepare a file in a temporary
 * home, attempt a write and compare the message and the bytes left behind. A save must refuse if
 * the file's values changed, yet accept another layout and keep annotations. Writers also take
 * settings.lock, which is tested against another process and, with a replaceable wait, within one
 * process. The last test covers the key check on its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace kivo::config;
using kivo::test::file_mode;
using kivo::test::message_of;
using kivo::test::read_file;
using kivo::test::TempHome;
using kivo::test::write_file;
namespace fs = std::filesystem;

namespace {

// Another process holding an exclusive flock on a file until release().
class LockHolder {
public:
    // Returns only once the child holds the lock, or throws if it could not get it.
    explicit LockHolder(const fs::path& path) {
        // Two pipes join the processes: the child reports the outcome with one byte on ready, and
        // the parent tells it to finish by closing its end of release.
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) || ::pipe2(release, O_CLOEXEC)) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child closes its own copy of release's write end. Otherwise its read would never see
        // end of file and it would wait for ever.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            // This flock may block, and the parent waits with it, since the byte is sent only
            // afterwards.
            char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd_ = release[1];
        char c = 0;
        // Blocks until the child has answered. If the child died first, the read returns 0 bytes,
        // which counts as a failure too.
        if (::read(ready[0], &c, 1) != 1 || c != 'y') throw std::runtime_error("holder could not lock");
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    // Closing the pipe ends the child's read, and the child exits. Waiting for that exit matters:
    // the lock goes with the child's descriptor, so it is free by the time this returns.
    void release() {
        if (pid_ <= 0) return;
        ::close(release_fd_);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call, such as the destructor's, do nothing.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

}  // namespace

TEST(SettingsSave, CreateWritesThePrivateSortedDocument) {
    TempHome home;
    // Resolved after the temporary home exists; the checks below expect the file under
    // home.config_dir().
    Paths paths = Paths::resolve();
    Settings::defaults().create(paths);

    fs::path file = home.config_dir() / "settings.json";
    EXPECT_EQ(file_mode(home.config_dir()), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    const std::string text = read_file(file);
    // The underscore sorts before lower-case letters, so _help opens the document and _usage opens
    // the help.
    EXPECT_TRUE(text.starts_with("{\n  \"_help\": {\n    \"_usage\": \""));
    EXPECT_TRUE(text.ends_with("\n  \"soniox_screen_vocabulary\": false\n}"));
    EXPECT_NE(text.find("\n  },\n  \"archive_enabled\": false,\n"), std::string::npos);

    Json doc = Json::parse(text);
    // 56 published keys plus _help. The help has the same size for another reason: 56 texts plus
    // _usage.
    EXPECT_EQ(doc.size(), 57u);
    EXPECT_EQ(doc["_help"].size(), 57u);
    // Parsing and writing again gives the same bytes, so order and layout depend on the content
    // alone.
    EXPECT_EQ(dump_pretty(doc), text);
    EXPECT_TRUE(Settings::from_json(doc).same_published(Settings::defaults()));

    // create() is meant for a missing file: it refuses to overwrite even a document with identical
    // settings.
    EXPECT_EQ(message_of([&] { Settings::defaults().create(paths); }),
              "settings.json was created externally; retry startup");
    EXPECT_EQ(read_file(file), text);
}

TEST(SettingsSave, KeepsAnnotationsAndRegeneratesHelp) {
    TempHome home;
    Paths paths = Paths::resolve();
    const Settings d = Settings::defaults();
    d.create(paths);
    fs::path file = home.config_dir() / "settings.json";

    // A hand edit: annotations, a stale help, another layout and a legacy key
    // the reader maps onto the same value.
    Json doc = Json::parse(read_file(file));
    // An array of a string and an object, to show that nested annotations survive as well.
    doc["_notes"] = {"keep me", {{"n", 1}}};
    doc["_help"] = "stale";
    // Equals the value the defaults already have, so the file still counts as unchanged and the
    // save may go ahead.
    doc["stt_backend"] = "soniox";
    write_file(file, doc.dump(4));

    Settings changed = d;
    changed.retention_limit = 50;
    // The second argument is what the caller believes is on disk. The save goes ahead only if the
    // file still reads as those settings.
    changed.save_if_current(paths, d);

    Json saved = Json::parse(read_file(file));
    EXPECT_EQ(saved["_notes"], doc["_notes"]);
    EXPECT_EQ(saved["_help"], settings_help());
    EXPECT_EQ(saved["retention_limit"], 50);
    EXPECT_FALSE(saved.contains("stt_backend"));
    EXPECT_EQ(file_mode(file), 0600u);

    // Saving again over the annotated file keeps the annotation once more.
    changed.save_if_current(paths, changed);
    EXPECT_EQ(Json::parse(read_file(file))["_notes"], doc["_notes"]);
}

TEST(SettingsSave, RefusalsLeaveTheFileUntouched) {
    TempHome home;
    Paths paths = Paths::resolve();
    const Settings d = Settings::defaults();
    fs::path file = home.config_dir() / "settings.json";
    const std::string stale = "settings changed externally; reload-config and refresh before saving";

    struct Case {
        const char* name;
        // Receives its text only when called, so the large documents are built one at a time.
        std::function<std::string()> file_text;  // nullopt-like: empty function removes the file
        std::string want;
    };
    Json edited = d.to_json();
    // A valid document with one other value: the plain case of an edit made behind the caller's
    // back.
    edited["retention_limit"] = 7;
    Json bogus = d.to_json();
    bogus["bogus"] = 1;
    Json invalid_value = d.to_json();
    invalid_value["history_enabled"] = "yes";
    const Case cases[] = {
        {"edited value", [&] { return dump_pretty(edited); }, stale},
        {"array", [] { return std::string("[]"); }, "settings file must be a JSON object"},
        {"unknown key", [&] { return dump_pretty(bogus); }, "Unknown setting in settings.json; use _notes for annotations"},
        {"truncated", [] { return std::string("{\"onboarding"); },
         "could not save settings: existing settings file is invalid"},
        {"wrong type", [&] { return dump_pretty(invalid_value); }, "existing settings file is invalid"},
        {"removed", nullptr, "settings.json was removed; restore it before saving"},
        {"nested 160,000 levels deep",
         [&] { return "{\"_deep\":" + std::string(160000, '[') + std::string(160000, ']') + "}"; },
         "could not save settings: existing settings file is invalid"},
        {"larger than the bound",
         [&] { return dump_pretty(d.to_json()) + std::string(kMaxSettingsFileBytes, ' '); },
         "could not save settings: existing settings file is larger than 4 MiB"},
    };
    Settings value = d;
    // Differs from d, so a save that wrongly went through would show in the file.
    value.microphone = "usb";
    for (const auto& c : cases) {
        // Clears what the previous case left; for the removed case this is the whole setup.
        fs::remove(file);
        std::string before;
        if (c.file_text) {
            before = c.file_text();
            atomic_private_write(file, before);
        }
        EXPECT_EQ(message_of([&] { value.save_if_current(paths, d); }), c.want) << c.name;
        // The file must keep its exact bytes, and a removed file must not be brought back.
        if (c.file_text) EXPECT_EQ(read_file(file), before) << c.name;
        else EXPECT_FALSE(fs::exists(file)) << c.name;
    }

    // Something that is not a file (a FIFO nobody writes to would block a
    // plain open for ever) is refused at once.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(message_of([&] { value.save_if_current(paths, d); }), "could not read existing settings");
    EXPECT_EQ(message_of([&] { value.create(paths); }), "could not read existing settings");

    // A link to a missing file (a dotfiles link not yet checked out) is not
    // replaced by a new file when there is nothing to read.
    fs::remove(file);
    // Following the link finds nothing, so a check for existence alone would take the file for
    // missing and put a new one in the link's place.
    fs::create_symlink(home.home() / "dotfiles" / "settings.json", file);
    EXPECT_EQ(message_of([&] { value.create(paths); }),
              "settings.json is a symbolic link to a missing file; restore its target or remove the link");
    // symlink_status looks at the link itself; status would follow it to the missing target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    // The target's directory must not be created either.
    EXPECT_FALSE(fs::exists(home.home() / "dotfiles"));

    // Validation comes first; nothing is created.
    fs::remove(file);
    Settings bad = d;
    // One below the allowed range of 1 to 10000.
    bad.retention_limit = 0;
    EXPECT_EQ(message_of([&] { bad.create(paths); }), "retention limit must be between 1 and 10000 items");
    EXPECT_FALSE(fs::exists(file));
}

TEST(SettingsSave, ReformattedFileWithTheSameSettingsIsCurrent) {
    TempHome home;
    Paths paths = Paths::resolve();
    const Settings d = Settings::defaults();
    fs::path file = home.config_dir() / "settings.json";
    // Compact, other order, legacy spelling of the same time-outs is not the same:
    // only layout and accepted extras are tolerated here.
    OrderedJson reordered;
    Json published = d.to_json();
    // The ordered type keeps insertion order, so walking the sorted document backwards writes its
    // keys in descending order.
    for (auto it = published.rbegin(); it != published.rend(); ++it) reordered[it.key()] = *it;
    reordered["warm_microphone"] = true;
    reordered["_anything"] = nullptr;
    atomic_private_write(file, dump_compact(reordered));

    // Old and new settings are the same, yet the file is rewritten: the annotation stays and
    // warm_microphone goes.
    d.save_if_current(paths, d);
    Json saved = Json::parse(read_file(file));
    EXPECT_TRUE(saved.contains("_anything"));
    EXPECT_FALSE(saved.contains("warm_microphone"));
}

TEST(SettingsSave, HeldLockMakesTheSaveFailWithoutTouchingTheFile) {
    TempHome home;
    Paths paths = Paths::resolve();
    const Settings d = Settings::defaults();
    d.create(paths);
    fs::path file = home.config_dir() / "settings.json";
    const std::string before = read_file(file);

    // The holder is a separate process, as an editor would be.
    LockHolder holder(home.config_dir() / "settings.lock");
    Settings changed = d;
    changed.archive_enabled = true;
    EXPECT_EQ(message_of([&] { changed.save_if_current(paths, d); }),
              "settings are being edited; retry after the editor releases settings.lock");
    EXPECT_EQ(read_file(file), before);

    // The same save with the same expected settings now succeeds, so the failed attempt left
    // nothing that blocks a retry.
    holder.release();
    changed.save_if_current(paths, d);
    EXPECT_EQ(Json::parse(read_file(file))["archive_enabled"], true);
    // The lock file stays, empty and private.
    EXPECT_EQ(read_file(home.config_dir() / "settings.lock"), "");
    // No permission bit for group or others may be set.
    EXPECT_EQ(file_mode(home.config_dir() / "settings.lock") & 077u, 0u);
}

TEST(SettingsLock, WaitsOutAHolderThatReleasesWithinTheRetries) {
    TempHome home;
    fs::create_directories(home.config_dir());
    fs::path lock_path = home.config_dir() / "settings.lock";
    // flock conflicts between open file descriptions even within one process.
    int holder = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    int waits = 0;
    SettingsLock::Retry retry;
    // Called before each wait with the number of failed tries so far. The holder lets go after the
    // third failure, so the fourth try gets the lock, after 3 waits.
    retry.before_wait = [&](int failed) {
        ++waits;
        if (failed == 3) ::close(holder);
    };
    SettingsLock lock = SettingsLock::acquire(home.config_dir(), retry);
    EXPECT_EQ(waits, 3);

    // While held, another attempt gives up after exactly 25 tries.
    waits = 0;
    // The first callback has to be replaced: at the third failure it would close the holder's old
    // number again, which may belong to another descriptor by now.
    retry.before_wait = [&](int) { ++waits; };
    EXPECT_EQ(message_of([&] { SettingsLock::acquire(home.config_dir(), retry); }),
              "settings are being edited; retry after the editor releases settings.lock");
    // 25 tries have 24 gaps between them; there is no wait after the last failure.
    EXPECT_EQ(waits, 24);
}

TEST(DocumentKeys, AcceptedSets) {
    Json doc = Settings::defaults().to_json();
    // Any name with a leading underscore is accepted; the keys after it are legacy ones allowed by
    // name.
    doc["_anything"] = 1;
    doc["warm_microphone"] = true;
    doc["stt_backend"] = "soniox";
    doc["elevenlabs_screen_vocabulary"] = false;
    EXPECT_NO_THROW(validate_document_keys(doc));
    // Two unknown keys, sorting late and early, give the one fixed message, which names neither.
    doc["zz_late"] = 1;
    doc["aa_early"] = 1;
    EXPECT_EQ(message_of([&] { validate_document_keys(doc); }),
              "Unknown setting in settings.json; use _notes for annotations");
    // A document that is not an object is refused with its own message, since it has no keys to
    // check.
    EXPECT_EQ(message_of([] { validate_document_keys(Json::array({1})); }), "settings file must be a JSON object");
}

/*
 * Exercises the ways of reading settings from disk: load() may migrate and rewrite the file,
 * load_existing() requires it to exist, and inspect() leaves it as it is. Each test builds a
 * temporary home, puts a document there, loads it and then looks at the result, the file's bytes
 * or inode, and the backups. Legacy content must be backed up before a rewrite is attempted, and a
 * refused load must leave the document unchanged. The last test uses up the process's descriptors
 * to tell a passing failure from an invalid file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "config/settings.hpp"
#include "config/settings_load.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "support/support.hpp"

using namespace kivo;
using kivo::config::Settings;
using kivo::test::read_file;
using kivo::test::TempHome;
using kivo::test::write_file;
namespace fs = std::filesystem;

namespace {

using kivo::test::message_of;

// A temporary home with the paths that point into it. home must stay declared before paths,
// because members are initialised in declaration order and paths is built from home.
struct LoadHome {
    TempHome home;
    config::Paths paths{home.config_dir(), home.data_dir(), home.runtime_dir()};
    fs::path file() const { return home.config_dir() / "settings.json"; }
    fs::path first_backup() const { return home.config_dir() / "settings.json.before-dictionary-migration.bak"; }

    void put(std::string_view bytes) const {
        fs::create_directories(home.config_dir());
        write_file(file(), bytes);
    }
    // Lets a test see whether the file was replaced: a new file renamed into place has another
    // inode, while an untouched one keeps its own. Gives 0 if the file cannot be examined.
    ino_t inode() const {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Refuses duplicate keys, so a rewrite that left the same key twice would fail here and not
    // pass by luck.
    Json document() const { return parse_json(read_file(file()), DuplicateKeys::Refuse); }
    std::vector<std::string> later_backups() const {
        std::vector<std::string> out;
        // Directory order is unspecified, so callers check the count before they rely on an
        // element.
        for (const auto& e : fs::directory_iterator(home.config_dir()))
            if (e.path().filename().string().starts_with("settings.json.legacy-")) out.push_back(e.path().filename());
        return out;
    }
};

// A complete document as the program writes it.
std::string written_defaults(const LoadHome& h) {
    // create() refuses to replace an existing settings.json, so this needs a home that has none
    // yet.
    Settings::defaults().create(h.paths);
    return read_file(h.file());
}

}  // namespace

TEST(SettingsLoad, MissingFile) {
    LoadHome h;
    // load() answers a missing file with the defaults and does not create it; load_existing()
    // treats the same state as an error.
    EXPECT_TRUE(Settings::load(h.paths).same_published(Settings::defaults()));
    EXPECT_FALSE(fs::exists(h.file()));
    EXPECT_EQ(message_of([&] { Settings::load_existing(h.paths); }), "could not read settings");
    EXPECT_TRUE(Settings::inspect(h.paths).same_published(Settings::defaults()));
    // Not even the directory may appear as a side effect of the three calls.
    EXPECT_FALSE(fs::exists(h.home.config_dir()));
}

TEST(SettingsLoad, RewritesOnlyWhatNeedsIt) {
    LoadHome h;
    // {} reads as the defaults of a set-up user and is completed at once.
    h.put("{}");
    Settings loaded = Settings::load(h.paths);
    // Differs from Settings::defaults(), where onboarding is not completed: a file that exists but
    // lacks the key belongs to someone already set up.
    EXPECT_TRUE(loaded.onboarding_completed);
    Json doc = h.document();
    EXPECT_TRUE(doc.contains("_help"));
    for (auto key : config::published_keys()) EXPECT_TRUE(doc.contains(std::string(key))) << key;

    // What the program wrote loads without a write.
    auto inode = h.inode();
    // Equal inodes before and after show that a complete document is accepted as it stands.
    EXPECT_TRUE(Settings::load_existing(h.paths).same_published(loaded));
    EXPECT_EQ(h.inode(), inode);

    // warm_microphone goes; _notes stays.
    doc["warm_microphone"] = true;
    doc["_notes"] = "mine";
    h.put(dump_pretty(doc));
    Settings::load(h.paths);
    EXPECT_FALSE(h.document().contains("warm_microphone"));
    EXPECT_EQ(h.document()["_notes"], "mine");

    // A context switch left on is forced off and written back; inspect only reads.
    doc = h.document();
    // The rest of the document is complete, so this switch alone must cause the rewrite.
    doc["context_enabled"] = true;
    h.put(dump_pretty(doc));
    inode = h.inode();
    Settings inspected = Settings::inspect(h.paths);
    EXPECT_FALSE(inspected.context_enabled || inspected.diagnostic_context_enabled);
    // inspect() returns the corrected value but leaves the file with the switch still on, which
    // gives the load below something to write back.
    EXPECT_EQ(h.inode(), inode);
    EXPECT_FALSE(Settings::load(h.paths).context_enabled);
    EXPECT_EQ(h.document()["context_enabled"], false);
}

TEST(SettingsLoad, LegacyFileIsBackedUpOnceAndMigratedOnce) {
    LoadHome h;
    // stt_backend is what makes this document legacy; retention_limit shows that ordinary values
    // survive the migration.
    const std::string legacy = R"({"stt_backend": "soniox", "retention_limit": 50})";
    h.put(legacy);
    EXPECT_EQ(Settings::load(h.paths).retention_limit, 50u);
    // The backup holds the original bytes, not a reformatted copy.
    EXPECT_EQ(read_file(h.first_backup()), legacy);
    EXPECT_EQ(kivo::test::file_mode(h.first_backup()), 0600u);
    EXPECT_FALSE(h.document().contains("stt_backend"));

    // The migrated file no longer counts as legacy, so a second load neither rewrites it nor adds
    // a backup.
    auto inode = h.inode();
    Settings::load(h.paths);
    EXPECT_EQ(h.inode(), inode);
    EXPECT_TRUE(h.later_backups().empty());

    // A different legacy file gets a later backup; while settings.lock is held
    // the rewrite fails, and loading the same bytes again adds no backup.
    const std::string second = R"({"dictionary": "Kivo", "retention_limit": 60})";
    h.put(second);
    {
        // A flock belongs to the open file description, so this descriptor conflicts with the one
        // the loader opens although both are in the same process. It is released at the end of the
        // block.
        UniqueFd holder(::open((h.home.config_dir() / "settings.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(message_of([&] { Settings::load(h.paths); }),
                  "settings are being edited; retry after the editor releases settings.lock");
        // The backup of these bytes is made even though the rewrite fails; the count after the
        // block finds it.
        EXPECT_EQ(read_file(h.file()), second);
        EXPECT_EQ(message_of([&] { Settings::load(h.paths); }),
                  "settings are being edited; retry after the editor releases settings.lock");
        // A load that needs no rewrite does not need the lock.
        EXPECT_EQ(read_file(h.first_backup()), legacy);
    }
    auto later = h.later_backups();
    // Two failed loads, one backup: the second attempt recognised content that was already saved.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0].ends_with(".bak"));
    EXPECT_EQ(read_file(h.home.config_dir() / later[0]), second);
    // With the lock free the migration goes through, and it reuses the backup left by the failed
    // attempts.
    EXPECT_EQ(Settings::load(h.paths).retention_limit, 60u);
    EXPECT_EQ(h.later_backups().size(), 1u);
}

TEST(SettingsLoad, UnlockedLoadWithoutRewrite) {
    LoadHome h;
    written_defaults(h);
    // The lock is held for the whole test, so the load can succeed only if it does not try to take
    // it.
    UniqueFd holder(::open((h.home.config_dir() / "settings.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_NO_THROW(Settings::load(h.paths));
}

TEST(SettingsLoad, ImportsTheEarlierClipboardPrompt) {
    LoadHome h;
    fs::create_directories(h.home.config_dir() / "prompts");
    write_file(h.home.config_dir() / "prompts" / "clipboard-reply.txt", "Reply briefly.\n");
    // The document has no clipboard_reply_prompt of its own, so the text of the old prompt file is
    // taken over and written into settings.json.
    h.put(R"({"retention_limit": 10})");
    EXPECT_EQ(Settings::load(h.paths).clipboard_reply_prompt, "Reply briefly.\n");
    EXPECT_EQ(h.document()["clipboard_reply_prompt"], "Reply briefly.\n");
    // inspect neither imports nor writes.
    h.put(R"({"retention_limit": 10})");
    EXPECT_NE(Settings::inspect(h.paths).clipboard_reply_prompt, "Reply briefly.\n");

    // An imported prompt has to pass the same validation as any other value. The expected message
    // is taken from validate() itself, so that its wording is not repeated here.
    write_file(h.home.config_dir() / "prompts" / "clipboard-reply.txt", "   ");
    auto msg = message_of([&] { Settings::load(h.paths); });
    Settings blank = Settings::defaults();
    blank.clipboard_reply_prompt = "   ";
    EXPECT_EQ(msg, message_of([&] { blank.validate(); }));
    // The refusal comes before the write, so the short document is still there byte for byte.
    EXPECT_EQ(read_file(h.file()), R"({"retention_limit": 10})");

    fs::remove(h.home.config_dir() / "prompts" / "clipboard-reply.txt");
    // A directory under the prompt's name exists but cannot be read as a file. That must be an
    // error and not count as a missing prompt.
    fs::create_directory(h.home.config_dir() / "prompts" / "clipboard-reply.txt");
    EXPECT_EQ(message_of([&] { Settings::load(h.paths); }), "could not read legacy clipboard reply prompt");
}

TEST(SettingsLoad, RefusedDocuments) {
    LoadHome h;
    // Each text goes through all three entry points, which must refuse it with the same message.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[1]", "settings file must be a JSON object"},
        {R"({"retention_limit": 1)", "settings file is invalid"},
        {R"({"bogus": 1})", "Unknown setting in settings.json; use _notes for annotations"},
        {R"({"retention_limit": "many"})", "settings file is invalid"},
        // Refused by the reader before anything copies the value recursively.
        {"DEEP", "settings file is invalid"},
    };
    // About 320 KB, far below the 4 MiB bound, so it is the nesting and not the size that gets it
    // refused.
    const std::string deep = "{\"_deep\":" + std::string(160000, '[') + std::string(160000, ']') + "}";
    for (const auto& c : cases) {
        // DEEP is only a marker for the generated text, which keeps the huge document out of the
        // table and out of failure messages.
        const std::string text = std::string_view(c.text) == "DEEP" ? deep : c.text;
        h.put(text);
        EXPECT_EQ(message_of([&] { Settings::load(h.paths); }), c.message) << c.text;
        EXPECT_EQ(message_of([&] { Settings::load_existing(h.paths); }), c.message) << c.text;
        EXPECT_EQ(message_of([&] { Settings::inspect(h.paths); }), c.message) << c.text;
        EXPECT_EQ(read_file(h.file()), text);
    }
}

TEST(SettingsLoad, OnlyARegularFileWithinTheBoundIsRead) {
    LoadHome h;
    const std::string valid = written_defaults(h);

    // Sparse: a gigabyte on paper, refused from its size without reading it.
    ASSERT_EQ(::truncate(h.file().c_str(), 1L << 30), 0);
    // The three functions share one signature, so a list of pointers can run the same check on
    // each.
    for (auto load : {&Settings::load, &Settings::load_existing, &Settings::inspect})
        EXPECT_EQ(message_of([&] { load(h.paths); }), "settings file is larger than 4 MiB");
    // The size is unchanged, so the refusal neither cut nor replaced the file.
    EXPECT_EQ(fs::file_size(h.file()), 1UL << 30);

    // Nothing but a regular file is opened for reading: a FIFO without a
    // writer would block the load for ever.
    fs::remove(h.file());
    ASSERT_EQ(::mkfifo(h.file().c_str(), 0600), 0);
    for (auto load : {&Settings::load, &Settings::load_existing, &Settings::inspect})
        EXPECT_EQ(message_of([&] { load(h.paths); }), "could not read settings");

    // A link to the file is followed.
    fs::remove(h.file());
    // The target lies outside the config directory and under another name.
    write_file(h.home.home() / "elsewhere.json", valid);
    fs::create_symlink(h.home.home() / "elsewhere.json", h.file());
    EXPECT_TRUE(Settings::load_existing(h.paths).same_published(Settings::defaults()));
}

TEST(SettingsLoad, ApiDocuments) {
    EXPECT_EQ(message_of([] { Settings::from_api_document(Json::array()); }), "settings must be an object");
    // Stricter than reading the file: stt_backend and warm_microphone are tolerated there for old
    // documents, but a submitted document may not contain them.
    for (const char* key : {"bogus", "stt_backend", "execution_notes_file", "warm_microphone"})
        EXPECT_EQ(message_of([&] { Settings::from_api_document(Json{{key, true}}); }), "Unknown or retired setting")
            << key;
    // Keys left out take their defaults, and an underscore key is accepted as an annotation.
    Settings s = Settings::from_api_document(Json{{"_notes", "x"}, {"retention_limit", 7}});
    EXPECT_EQ(s.retention_limit, 7u);
    // Submitted context switches are kept, so validation can refuse them.
    EXPECT_NE(message_of([] { Settings::from_api_document(Json{{"context_enabled", true}}); }), "(no error)");
}

TEST(SettingsBackup, OneBackupPerDistinctContent) {
    LoadHome h;
    fs::create_directories(h.home.config_dir());
    // Occupies the first backup's name, so different content has to go to a later one.
    write_file(h.first_backup(), "first");
    config::backup_legacy_settings(h.home.config_dir(), "second");
    ASSERT_EQ(h.later_backups().size(), 1u);
    config::backup_legacy_settings(h.home.config_dir(), "second");
    EXPECT_EQ(h.later_backups().size(), 1u);
    // The first backup counts in the comparison as well, not just the later ones.
    config::backup_legacy_settings(h.home.config_dir(), "first");
    EXPECT_EQ(h.later_backups().size(), 1u);
}

namespace {

// Every descriptor the process may still open, taken, so that the next open
// fails with EMFILE; given back (and the limit restored) on release or
// destruction.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Capped at 512 so that the loop below ends quickly even where the limit is huge. The
        // minimum keeps a lower limit as it is.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &low);
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The failed open is the goal: from here on the process has no free descriptor.
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorShortage() { release(); }
    // Can be called again, as the destructor does after an explicit release: the list is empty by
    // then, so no descriptor number is closed twice.
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    // Owns the descriptors opened in the constructor until release() closes them.
    std::vector<int> held_;
};

}  // namespace

TEST(SettingsLoad, APassingShortageOfDescriptorsIsRetriedNotReportedInvalid) {
    LoadHome h;
    auto text = written_defaults(h);
    {
        // Gone within the retries: the load succeeds.
        DescriptorShortage shortage;
        // Frees the descriptors from a second thread while the load below is still retrying.
        std::thread giver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            shortage.release();
        });
        auto loaded = Settings::load_existing(h.paths);
        // Joined before shortage leaves the block, so the destructor's release() cannot run at the
        // same time as the thread's.
        giver.join();
        EXPECT_TRUE(loaded.same_published(Settings::defaults()));
    }
    {
        // Still there after them: an error of its own kind, for a later retry.
        DescriptorShortage shortage;
        // The exception is copied out of the handler so that it can be examined after the
        // descriptors are back. Any other exception leaves this empty, and the assertion below
        // then fails.
        std::optional<config::SettingsReadDeferred> deferred;
        try {
            Settings::load_existing(h.paths);
        } catch (const config::SettingsReadDeferred& e) {
            deferred = e;
        } catch (...) {
        }
        shortage.release();
        ASSERT_TRUE(deferred);
        EXPECT_EQ(deferred->message(), "could not read settings");
        // The system's reason is kept as a cause, apart from the general message.
        EXPECT_EQ(deferred->causes(), std::vector<std::string>{std::strerror(EMFILE)});
    }
    EXPECT_EQ(read_file(h.file()), text) << "nothing written";
}

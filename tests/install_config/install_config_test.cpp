/*
 * Checks the installer's input parsing, key file rewriting, locking and saving in-process, mostly
 * by comparing exact error messages. Tests that touch the disk build a Home and hand its paths to
 * configure, inspect, provider_keys and save_provider_keys, then look at the files themselves.
 * Within a test the steps share those files, so a later step often depends on what an earlier one
 * stored. The refusal cases also check that the files are as they were, since a refused call must
 * not leave half an installation.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "install_config/install_config.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace kivo::install_config;
using kivo::test::read_file;
using kivo::test::ScopedEnv;
using kivo::test::TempHome;
using kivo::test::write_file;
namespace fs = std::filesystem;

namespace {

using kivo::test::message_of;

// A temporary home and the paths derived from it. Members are initialized in the order they are
// declared, so home must stay above paths.
struct Home {
    TempHome home;
    config::Paths paths{home.config_dir(), home.data_dir(), home.runtime_dir()};
    fs::path keys() const { return home.config_dir() / "keys.env"; }
    fs::path settings() const { return home.config_dir() / "settings.json"; }

    // The modes are set with chmod after creation, so the umask has no say in them. Tests pass
    // 0640 or 0644 to get a file that must be refused for its mode alone.
    void write_private(const fs::path& p, std::string_view bytes, mode_t mode = 0600) const {
        fs::create_directories(p.parent_path());
        ::chmod(p.parent_path().c_str(), 0700);
        write_file(p, bytes);
        ::chmod(p.c_str(), mode);
    }
    bool settings_correction() const {
        return parse_json(read_file(settings()), DuplicateKeys::Refuse)["correction_enabled"].get<bool>();
    }
};

// Tells a file left alone from one replaced by a new file renamed over it, which has another
// inode. A write in place keeps the number. Gives 0 if the file cannot be examined.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One message covers a wrong mode, a wrong owner, a symbolic link, a FIFO and a device.
const std::string kPrivate = "key file must be a private regular file owned by you";

}  // namespace

TEST(InstallerInput, ParsesThreeLines) {
    // The shortest and longest keys accepted; the cases below refuse 7 and 4097 characters.
    std::string k8 = "abcdEFG1", k4096(4096, 'a');
    struct Case {
        std::string input;
        std::string error;  // empty: accepted
    } cases[] = {
        {"dictation\n\n\n", ""},
        {"dictation\nabcdefgh\nijklmnop", ""},  // no final LF: still three lines
        {"dictation\n\n", "installer input is invalid"},  // the final LF goes first: two lines
        {"correction\n" + k8 + "\n+-./=_09\n", ""},
        {"dictation\n" + k4096 + "\n\n", ""},
        {"dictation\n\n\n\n", "installer input is invalid"},  // three lines and two LFs
        {"dictation\n\n\nx", "installer input is invalid"},
        {"dictation\n", "installer input is invalid"},
        {"dictation\n\xff\n\n", "installer input is invalid"},
        {"Dictation\n\n\n", "installer mode is invalid"},
        {" dictation\n\n\n", "installer mode is invalid"},
        {"dictation\r\n\r\n\r\n", "installer mode is invalid"},
        {"dictation\nabcdefg\n\n", "API key format is invalid"},
        {"dictation\n" + std::string(4097, 'a') + "\n\n", "API key format is invalid"},
        {"dictation\nabcd efgh\n\n", "API key format is invalid"},
        {"dictation\n\nabcd:efgh\n", "API key format is invalid"},
        {"dictation\nabcdéfgh\n\n", "API key format is invalid"},
    };
    // message_of gives "(no error)" when nothing is thrown, so an empty expected error is turned
    // into that text before comparing.
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { parse_request(c.input); }), c.error.empty() ? "(no error)" : c.error) << c.input;

    // An empty key line becomes nullopt, not an empty string: it means no new key was given,
    // whereas an empty string would overwrite the stored one.
    auto r = parse_request("correction\n" + k8 + "\n\n");
    EXPECT_EQ(r.mode, Mode::correction);
    EXPECT_EQ(r.soniox, k8);
    EXPECT_EQ(r.cerebras, std::nullopt);

    // The prefix takes 11 bytes, leaving a third line of 16373 characters. At exactly 16384 bytes
    // the size rule passes and the key's own length is refused; one byte more and the size rule
    // answers first.
    std::string exact = "dictation\n\n" + std::string(16384 - 11, 'a');
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(message_of([&] { parse_request(exact); }), "API key format is invalid");  // past the size rule
    EXPECT_EQ(message_of([&] { parse_request(exact + "a"); }), "installer input is too large");
}

TEST(RewriteKeys, KeepsOtherLinesInPlace) {
    // nullopt for Cerebras leaves any Cerebras line in the file as it is.
    ProviderKeys soniox{"NEWkey_1234", std::nullopt};
    // For each key given, lines assigning it under either name are dropped and one new line goes
    // at the end, Soniox before Cerebras. Other lines keep their order, indentation and CRLF.
    // Names are matched by case, so soniox_KEY stays, while an export prefix does not hide
    // soniox_key. With no key given, only a missing final LF is added.
    struct Case {
        std::string existing;
        ProviderKeys keys;
        std::string want;
    } cases[] = {
        {"# my keys\n\nsoniox_key=old\nOTHER=1", soniox, "# my keys\n\nOTHER=1\nSONIOX_API_KEY=NEWkey_1234\n"},
        {"", soniox, "SONIOX_API_KEY=NEWkey_1234\n"},
        {"CEREBRAS_API_KEY=keep\r\nSONIOX_API_KEY=x\n  # indented note\n", soniox,
         "CEREBRAS_API_KEY=keep\r\n  # indented note\nSONIOX_API_KEY=NEWkey_1234\n"},
        {"cerebras_key=a\nSONIOX_API_KEY=b\n", {"s", "c"}, "SONIOX_API_KEY=s\nCEREBRAS_API_KEY=c\n"},
        {"soniox_key=old", {}, "soniox_key=old\n"},
        {"SONIOX_API_KEY=old\n", {"", std::nullopt}, "SONIOX_API_KEY=\n"},
        {"export soniox_key='quoted'\nsoniox_KEY=case\n", soniox, "soniox_KEY=case\nSONIOX_API_KEY=NEWkey_1234\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_keys(c.existing, c.keys), c.want) << c.existing;

    // No equals sign, an unclosed quote, a bare name on the second line, and a byte that is not
    // UTF-8. One bad line refuses the whole file, so nothing unreadable is carried over or lost.
    for (const char* bad : {"just words\n", "A='open\n", "A=1\nB\n", "\xff=1\n"})
        EXPECT_EQ(message_of([&] { rewrite_keys(bad, soniox); }), "key file is invalid") << bad;
    // The file holds 65532 bytes; the new line adds 27 and makes 65559.
    std::string big = "#" + std::string(65530, 'x') + "\n";
    EXPECT_EQ(message_of([&] { rewrite_keys(big, soniox); }), "key file would be too large");
}

TEST(ProviderKeysJson, ReadsAndWrites) {
    // Both members are written, an absent key as null.
    EXPECT_EQ((ProviderKeys{"s", std::nullopt}.to_json_text()), R"({"soniox":"s","cerebras":null})");
    EXPECT_EQ(ProviderKeys::from_json_text(R"({"cerebras":"c"})"), (ProviderKeys{std::nullopt, "c"}));
    // null and an empty string must stay distinct: the first leaves the stored key, the second
    // clears it.
    EXPECT_EQ(ProviderKeys::from_json_text(R"({"soniox":null,"cerebras":""})"), (ProviderKeys{std::nullopt, ""}));
    // An array is read by position, Soniox first, and needs both elements: the one-element array
    // below is refused.
    EXPECT_EQ(ProviderKeys::from_json_text(R"(["s",null])"), (ProviderKeys{"s", std::nullopt}));
    for (const char* bad : {R"({"soniox":"a","soniox":"b"})", R"({"openai":"x"})", R"({"soniox":1})", R"(["s"])",
                            R"("s")", "{"})
        EXPECT_THROW(ProviderKeys::from_json_text(bad), Error) << bad;
}

TEST(Configure, RequiresKeysGivenOrStored) {
    Home h;
    // Set for the whole test, to show that a key in the environment never counts as given or
    // stored.
    ScopedEnv env_key("CEREBRAS_API_KEY", "env-cerebras-key");
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }), "Soniox API key is required");
    EXPECT_FALSE(fs::exists(h.home.config_dir()));  // refused before anything was created

    h.write_private(h.keys(), "SONIOX_API_KEY=stored-soniox\n");
    EXPECT_EQ(message_of([&] { configure(h.paths, "correction\n\n\n"); }),
              "Cerebras API key is required for correction");
    // The keys are checked before settings are written, so a refusal leaves no settings file.
    EXPECT_FALSE(fs::exists(h.settings()));

    // Stored keys suffice; the key file is left alone and settings are created.
    auto before = inode_of(h.keys());
    configure(h.paths, "dictation\n\n\n");
    EXPECT_EQ(inode_of(h.keys()), before);
    EXPECT_FALSE(h.settings_correction());
    EXPECT_TRUE(parse_json(read_file(h.settings()), DuplicateKeys::Refuse).contains("_help"));
    EXPECT_EQ(inspect(h.paths), "dictation\nconfigured\nmissing\n");

    // Same mode again: settings.json is not rewritten.
    auto settings_inode = inode_of(h.settings());
    configure(h.paths, "dictation\n\n\n");
    EXPECT_EQ(inode_of(h.settings()), settings_inode);

    // The empty Soniox line keeps the stored key, and the new Cerebras line is appended after it.
    configure(h.paths, "correction\n\nCerebras-key-1\n");
    EXPECT_TRUE(h.settings_correction());
    EXPECT_EQ(read_file(h.keys()), "SONIOX_API_KEY=stored-soniox\nCEREBRAS_API_KEY=Cerebras-key-1\n");
    EXPECT_EQ(inspect(h.paths), "correction\nconfigured\nconfigured\n");
}

TEST(Configure, RewritesTheKeyFilePrivately) {
    Home h;
    // A value with a space and no quotes, on a last line without LF, must come through the rewrite
    // unchanged.
    h.write_private(h.keys(), "# mine\n\nsoniox_key=old-soniox\nOTHER_VAR=keep me");
    configure(h.paths, "dictation\nNEWkey_1234\n\n");
    EXPECT_EQ(read_file(h.keys()), "# mine\n\nOTHER_VAR=keep me\nSONIOX_API_KEY=NEWkey_1234\n");
    EXPECT_EQ(kivo::test::file_mode(h.keys()), 0600u);
    EXPECT_FALSE(h.settings_correction());
    EXPECT_EQ(inspect(h.paths), "dictation\nconfigured\nmissing\n");
}

TEST(Configure, RefusesUnsafeFilesAndWritesNothing) {
    Home h;
    h.write_private(h.keys(), "SONIOX_API_KEY=stored-soniox\n", 0640);
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\nNEWkey_1234\n\n"); }), kPrivate);
    EXPECT_EQ(message_of([&] { inspect(h.paths); }), kPrivate);
    EXPECT_EQ(read_file(h.keys()), "SONIOX_API_KEY=stored-soniox\n");

    ::chmod(h.keys().c_str(), 0600);
    // Giving the file to another user needs the privilege to do so; without it the test stops
    // here. The mode is 0600 again, so only the owner can cause the refusal.
    ASSERT_EQ(::chown(h.keys().c_str(), 65534, 65534), 0);
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\nNEWkey_1234\n\n"); }), kPrivate);
    ASSERT_EQ(::chown(h.keys().c_str(), ::geteuid(), ::getegid()), 0);

    // A symbolic link, a FIFO or /dev/null in the key file's place.
    auto real = h.home.home() / "real.env";
    // The link's target is a private file with a valid key, so the link itself is what gets
    // refused.
    h.write_private(real, "SONIOX_API_KEY=stored-soniox\n");
    auto link = h.home.home() / "link.env";
    fs::create_symlink(real, link);
    auto fifo = h.home.home() / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so the check must refuse it
    // without waiting.
    for (const fs::path& p : {link, fifo}) {
        ScopedEnv f("KIVO_KEYS_FILE", p.string());
        EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\nNEWkey_1234\n\n"); }), kPrivate) << p;
        EXPECT_EQ(message_of([&] { inspect(h.paths); }), kPrivate) << p;
    }
    // A save that renamed a new file into place would have replaced the link or the FIFO.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
    {
        ScopedEnv f("KIVO_KEYS_FILE", "/dev/null");  // read-only calls only: never a save
        EXPECT_EQ(message_of([&] { inspect(h.paths); }), kPrivate);
        EXPECT_EQ(message_of([&] { provider_keys(h.paths); }), kPrivate);
    }

    // The file is private now but its second line does not parse. configure reports that it could
    // not load the file, while provider_keys passes on the parser's own message.
    h.write_private(h.keys(), "SONIOX_API_KEY=stored-soniox\nnot valid\n");
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\nNEWkey_1234\n\n"); }), "could not load key file");
    EXPECT_EQ(message_of([&] { provider_keys(h.paths); }), "key file is invalid");
    EXPECT_FALSE(fs::exists(h.settings()));
}

TEST(Configure, RefusesSettingsThatNeedMigration) {
    Home h;
    h.write_private(h.keys(), "SONIOX_API_KEY=stored-soniox\n");
    h.write_private(h.settings(), R"({"context_enabled": true})");
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }),
              "settings require migration before installation");
    // A legacy document is left to the loader, which backs it up first.
    h.write_private(h.settings(), R"({"stt_backend": "soniox"})");
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }),
              "settings require migration before installation");
    EXPECT_EQ(read_file(h.settings()), R"({"stt_backend": "soniox"})");
    // When the mode is already the file's, the installer writes no settings
    // and has nothing to lose: the legacy file stays for the loader.
    const std::string dictation_legacy = R"({"stt_backend": "soniox", "correction_enabled": false})";
    // Dictation is already what this file says, so configure succeeds without touching it. Asking
    // for correction would need a write, and that is refused.
    h.write_private(h.settings(), dictation_legacy);
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }), "(no error)");
    EXPECT_EQ(read_file(h.settings()), dictation_legacy);
    // A valid Cerebras key is given so that the key requirement is met and only the settings can
    // stop the call.
    EXPECT_EQ(message_of([&] { configure(h.paths, "correction\n\ncerebras-key-1\n"); }),
              "settings require migration before installation");
    EXPECT_EQ(read_file(h.settings()), dictation_legacy);

    // The content is harmless; being readable by others is enough for both configure and inspect
    // to refuse.
    h.write_private(h.settings(), "{}", 0644);
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }),
              "settings file must be a private regular file owned by you");
    EXPECT_EQ(message_of([&] { inspect(h.paths); }), "settings file must be a private regular file owned by you");
}

TEST(Configure, Locks) {
    Home h;
    h.write_private(h.keys(), "SONIOX_API_KEY=stored-soniox\n");
    fs::path lock_path = h.home.config_dir() / "keys.lock";
    {
        // flock locks belong to the open file description, so this one conflicts with configure's
        // own open even within one process. It is released when holder closes at the end of the
        // block.
        UniqueFd holder(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        // configure must fail at once here: waiting for the lock would hang the test, as holder is
        // released only afterwards.
        EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }),
                  "settings are being edited; retry after the editor finishes");
        EXPECT_FALSE(fs::exists(h.settings()));
        // settings.lock was released: another writer can take it now.
        EXPECT_NO_THROW(lock_file(h.home.config_dir() / "settings.lock"));
    }
    ::chmod(lock_path.c_str(), 0660);
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\n\n\n"); }), "installer lock must be private");
    fs::remove(lock_path);
    // The link points to a private regular file, so it is refused for being a link and not for its
    // target's mode.
    fs::create_symlink(h.keys(), lock_path);
    EXPECT_EQ(message_of([&] { lock_file(lock_path); }), "could not open installer lock");
    fs::remove(lock_path);
    // With nothing in the way, configure creates the lock file itself, and it stays behind with
    // mode 0600.
    configure(h.paths, "dictation\n\n\n");
    EXPECT_EQ(kivo::test::file_mode(lock_path), 0600u);
}

TEST(KeysPage, RevisionsAndSaves) {
    Home h;
    // A revision depends on the file's bytes alone, and its double quotes are part of the value.
    EXPECT_EQ(key_revision(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
    auto empty = provider_keys(h.paths);
    EXPECT_EQ(empty.keys, ProviderKeys{});
    // A missing file has the same revision as an empty one, which is what lets the first save go
    // through.
    EXPECT_EQ(empty.revision, key_revision(""));

    // A save against the missing file's revision creates it.
    auto rev = save_provider_keys(h.paths, {"soniox-key-1", std::nullopt}, empty.revision);
    EXPECT_EQ(read_file(h.keys()), "SONIOX_API_KEY=soniox-key-1\n");
    // The returned revision is that of the bytes just written, so the caller can save again
    // without reading the file first.
    EXPECT_EQ(rev, key_revision(read_file(h.keys())));
    EXPECT_EQ(kivo::test::file_mode(h.keys()), 0600u);

    // The first save changed the file, so the revision from before it is stale. The save is
    // refused and the stored key stays.
    EXPECT_EQ(message_of([&] { save_provider_keys(h.paths, {"soniox-key-2", std::nullopt}, empty.revision); }),
              "API keys changed elsewhere. Reload before saving.");
    EXPECT_EQ(read_file(h.keys()), "SONIOX_API_KEY=soniox-key-1\n");
    EXPECT_EQ(message_of([&] { save_provider_keys(h.paths, {"bad key", std::nullopt}, rev); }),
              "API key format is invalid");

    // An empty string stores an empty assignment, which counts as missing.
    rev = save_provider_keys(h.paths, {std::nullopt, ""}, rev);
    EXPECT_EQ(provider_keys(h.paths).keys, (ProviderKeys{"soniox-key-1", ""}));
    EXPECT_EQ(inspect(h.paths), "correction\nconfigured\nmissing\n");

    // Neither key: the file is rewritten as it is, with a final LF.
    h.write_private(h.keys(), "soniox_key=first\nSONIOX_API_KEY=second");
    // Both names are present and the value of SONIOX_API_KEY is the one read. The save below gives
    // no key, so neither line is dropped.
    auto stored = provider_keys(h.paths);
    EXPECT_EQ(stored.keys, (ProviderKeys{"second", std::nullopt}));
    rev = save_provider_keys(h.paths, {}, stored.revision);
    EXPECT_EQ(read_file(h.keys()), "soniox_key=first\nSONIOX_API_KEY=second\n");
    EXPECT_EQ(rev, key_revision(read_file(h.keys())));
}

TEST(Command, InProcess) {
    Home h;
    // Feeds input to the command through a pipe and returns its status, output and error report.
    // Nobody reads while the input is written, so it must fit in the pipe's buffer. The write end
    // is closed before the command runs, or a read to the end of input would never finish.
    auto run = [&](bool inspect_only, std::string input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        std::ostringstream out;
        std::string err;
        int status = 0;
        // A failure arrives as an exception; it is turned into status 1 and the formatted report,
        // so one tuple describes either outcome.
        try {
            configure_install_command(inspect_only, fds[0], out);
        } catch (const std::exception& e) {
            status = 1;
            err = format_error_report(e);
        }
        ::close(fds[0]);
        return std::tuple(status, out.str(), err);
    };
    EXPECT_EQ(run(true, ""), std::tuple(0, std::string("correction\nmissing\nmissing\n"), std::string()));
    EXPECT_FALSE(fs::exists(h.home.config_dir()));
    auto [status, out, err] = run(false, "dictation\n\n\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Error: Soniox API key is required\n");
    // Success is silent: status 0 and nothing on either stream.
    EXPECT_EQ(run(false, "dictation\nNEWkey_1234\n\n"), std::tuple(0, std::string(), std::string()));
    EXPECT_EQ(std::get<1>(run(true, "")), "dictation\nconfigured\nmissing\n");
    {
        // The command takes no paths and finds them from the environment at each call, so removing
        // HOME makes even inspecting fail.
        ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(std::get<2>(run(true, "")), "Error: home directory is unavailable\n");
    }
}

TEST(Configure, EmptyKeyFileVariableNamesNoFile) {
    Home h;
    // Set but empty is not the same as unset: the default keys.env is not used instead. Inspecting
    // finds no keys, and there is nowhere to save one.
    ScopedEnv f("KIVO_KEYS_FILE", "");
    EXPECT_EQ(inspect(h.paths), "correction\nmissing\nmissing\n");
    EXPECT_EQ(message_of([&] { configure(h.paths, "dictation\nNEWkey_1234\n\n"); }), "could not save key file");
    // The failed key save must stop configure before it creates the settings file.
    EXPECT_FALSE(fs::exists(h.settings()));
}

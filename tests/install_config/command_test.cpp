/*
 * Runs configure-install through run_kivo with a controlled environment and standard input, and
 * checks the exit status, the output, the error text and the files left behind. Each test has its
 * own Account, so nothing passes from one test to another. In the rewrite test each step starts
 * from the files the previous one left, so the order of steps matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "support/support.hpp"

using kivo::test::read_file;
using kivo::test::run_kivo;
using kivo::test::RunOptions;
using kivo::test::TempDir;
using kivo::test::write_file;
namespace fs = std::filesystem;

namespace {

// A fresh account: HOME in a temporary directory, every XDG variable empty,
// no key in the environment.
struct Account {
    TempDir dir;
    fs::path config() const { return dir.path() / ".config" / "kivo"; }
    RunOptions options(std::string input = {}) const {
        RunOptions o;
        o.stdin_data = std::move(input);
        o.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
                 {"XDG_RUNTIME_DIR", ""},       {"KIVO_KEYS_FILE", std::nullopt},
                 {"SONIOX_API_KEY", std::nullopt}, {"CEREBRAS_API_KEY", std::nullopt}};
        return o;
    }
};

}  // namespace

TEST(ConfigureInstallCommand, FreshAccount) {
    Account a;
    // The three lines are the mode, the Soniox key's state and the Cerebras key's state.
    // Inspecting must not create even the configuration directory.
    auto r = run_kivo({"configure-install", "--inspect"}, a.options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "correction\nmissing\nmissing\n");
    EXPECT_TRUE(fs::is_empty(a.dir.path()));

    r = run_kivo({"configure-install"}, a.options("dictation\n\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Soniox API key is required"), std::string::npos) << r.err;

    // Only LF ends a line, so the mode read here still has its CR and is refused before either
    // key's format is checked.
    r = run_kivo({"configure-install"}, a.options("dictation\r\nNEWkey_1234\r\n\r\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("installer mode is invalid"), std::string::npos) << r.err;

    // The prefix is 11 bytes, so the input is 16395 bytes, past the limit of 16384.
    auto big = a.options("dictation\n\n" + std::string(16384, 'a'));
    r = run_kivo({"configure-install"}, big);
    EXPECT_NE(r.err.find("installer input is too large"), std::string::npos) << r.err;
}

TEST(ConfigureInstallCommand, RewritesAnExistingKeyFile) {
    Account a;
    fs::create_directories(a.config());
    ::chmod(a.config().c_str(), 0700);
    auto keys = a.config() / "keys.env";
    write_file(keys, "# mine\n\nsoniox_key=old-soniox-key\nOTHER_VAR=kept");
    ::chmod(keys.c_str(), 0600);

    // The file's soniox_key line already counts as the Soniox key, so the check gets as far as
    // Cerebras, which a key in the environment does not satisfy.
    auto env_cerebras = a.options("correction\n\n\n");
    env_cerebras.env["CEREBRAS_API_KEY"] = "env-cerebras-key";
    auto r = run_kivo({"configure-install"}, env_cerebras);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cerebras API key is required for correction"), std::string::npos) << r.err;

    // The soniox_key line goes and the new assignment is appended. OTHER_VAR had no final LF, so
    // one must be added first or the two lines would join.
    r = run_kivo({"configure-install"}, a.options("dictation\nNEWkey_1234\n\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(keys), "# mine\n\nOTHER_VAR=kept\nSONIOX_API_KEY=NEWkey_1234\n");
    EXPECT_EQ(kivo::test::file_mode(keys), 0600u);
    auto settings = kivo::parse_json(read_file(a.config() / "settings.json"), kivo::DuplicateKeys::Refuse);
    EXPECT_EQ(settings["correction_enabled"], false);

    r = run_kivo({"configure-install", "--inspect"}, a.options());
    EXPECT_EQ(r.out, "dictation\nconfigured\nmissing\n");

    ::chmod(keys.c_str(), 0640);
    r = run_kivo({"configure-install"}, a.options("dictation\nNEWkey_5678\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("key file must be a private regular file owned by you"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(keys), "# mine\n\nOTHER_VAR=kept\nSONIOX_API_KEY=NEWkey_1234\n");
}

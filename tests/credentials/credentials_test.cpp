/*
 * Follows API keys from dotenv text to the settings they enable. The Dotenv tests cover syntax,
 * expansion and its bound; the KeyFile tests add ownership, mode, file type and size rules on top
 * of that parser; the Keys tests then let environment variables override what the file gave.
 * Parser errors carry a line number, but the key file loader replaces them with one general
 * message. A missing file means no keys, while a file that breaks a rule is an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "credentials/dotenv.hpp"
#include "credentials/keys.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace kivo::credentials;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using kivo::test::TempHome;
using kivo::test::write_file;

namespace {

using kivo::test::message_of;

config::Paths paths_of(const TempHome& home) {
    return {home.config_dir(), home.data_dir(), home.runtime_dir()};
}

// Sets the mode after writing, since the umask or an existing file's mode would otherwise decide
// it. Repeated calls on one path therefore start again from 0600 unless told otherwise.
void write_private(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0600) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, bytes);
    ::chmod(p.c_str(), mode);
}

}  // namespace

// A "#" starts a comment only after white space, so "v # comment" gives "v" but "v#not-comment" is
// kept whole. Single quotes keep "$" and backslashes as written, while double quotes process
// escapes. A variable name is read as far as it goes: "$KIVO_TEST_DOTENV_UNSET_X." looks up the
// long unset name and leaves ".", not the value of the shorter one.
TEST(Dotenv, ReadsTheUsualForms) {
    ScopedEnv env("KIVO_TEST_DOTENV", "from-env");
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"A=plain", "A", "plain"},
        {"  A = spaced  ", "A", "spaced"},
        {"export A=x", "A", "x"},
        {"A=", "A", ""},
        {"A= # only a comment", "A", ""},
        {"A=v # comment", "A", "v"},
        {"A=v#not-comment", "A", "v#not-comment"},
        {"A=two words", "A", "two words"},
        {"A='lit $HOME \\n'", "A", "lit $HOME \\n"},
        {"A=\"esc \\\" \\n \\$X\"", "A", "esc \" \n $X"},
        {"A=\"q\" # c", "A", "q"},
        {"A=pre-${KIVO_TEST_DOTENV}-$KIVO_TEST_DOTENV", "A", "pre-from-env-from-env"},
        {"A=$KIVO_TEST_DOTENV_UNSET_X.", "A", "."},
        {"A=cost$", "A", "cost$"},
        {"a.b_C9=1", "a.b_C9", "1"},
        {"export=1", "export", "1"},
    };
    for (const auto& c : cases) {
        auto got = parse_dotenv_line(c.line);
        ASSERT_TRUE(got) << c.line;
        EXPECT_EQ(got->name, c.name) << c.line;
        EXPECT_EQ(got->value, c.value) << c.line;
    }
    // Blank and comment lines give an empty result and not an error, even when the comment
    // contains "=".
    for (const char* skipped : {"", "   ", "# note", "  # note = x"})
        EXPECT_FALSE(parse_dotenv_line(skipped)) << skipped;
}

// Malformed lines throw, unlike comments, which are skipped. They include a missing "=", a name
// starting with a digit or dash, an unclosed quote, text after a closing quote, an unknown escape
// and a broken "${".
TEST(Dotenv, RefusesBadSyntax) {
    for (const char* line : {"A", "A B=1", "1A=x", "=x", "A='open", "A=\"open", "A=\"x\" y", "A='x'y",
                             "A=\"\\q\"", "A=it's", "A=trailing\\", "A=${", "A=${1x}", "-A=1"})
        EXPECT_THROW(parse_dotenv_line(line), DotenvError) << line;
}

TEST(Dotenv, ExpandsEarlierAssignmentsAndReportsTheFailingLine) {
    auto all = parse_dotenv("BASE=abc\n\nKEY=${BASE}def\n");
    // The blank line yields no entry, so KEY is at index 1.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].value, "abcdef");
    try {
        parse_dotenv("A=1\n# c\nB='x\n");
        FAIL();
    } catch (const DotenvError& e) {
        EXPECT_EQ(e.line(), 3u);
    }
    // The byte 0xff cannot occur in UTF-8, so the text is refused.
    EXPECT_THROW(parse_dotenv("A=\xff\n"), DotenvError);
}

TEST(Dotenv, EveryLineBreakEndsALine) {
    // The last text mixes a CRLF with a lone CR: the pair counts as one break, the CR then ends an
    // empty line, and two assignments remain.
    for (const char* text : {"A=a\nB=b\n", "A=a\r\nB=b\r\n", "A=a\rB=b\r", "A=a\r\n\rB=b"}) {
        auto all = parse_dotenv(text);
        ASSERT_EQ(all.size(), 2u) << text;
        EXPECT_EQ(all[0].value, "a") << text;
        EXPECT_EQ(all[1].value, "b") << text;
    }
    // A quoted value cannot run on past a lone CR either.
    EXPECT_THROW(parse_dotenv("A=\"a\rB=b\""), DotenvError);
    // The single-line parser does not split its input, so a CR inside it is an error and not a
    // second assignment.
    EXPECT_THROW(parse_dotenv_line("A=a\rB=b"), DotenvError);
}

TEST(Dotenv, RefusesANulByte) {
    using namespace std::string_literals;
    // The s suffix keeps the whole literal; a plain C string would end at the NUL and the parser
    // would not see it. A NUL is refused even inside a comment.
    for (auto text : {"A=ab\0cd\n"s, "A='ab\0cd'\n"s, "A=\"x\0\"\n"s, "# note \0\nA=b\n"s, "A\0=b\n"s})
        EXPECT_THROW(parse_dotenv(text), DotenvError) << text.size();
}

TEST(Dotenv, ExpansionIsBounded) {
    // Each line doubles the value: forty lines would ask for a terabyte.
    std::string doubling = "A=xxxxxxxx\n";
    for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
    try {
        // The first 17 lines add up to 8 * (2^17 - 1) = 1,048,568 bytes, eight short of 1 MiB. The
        // limit must stop the work while it grows, not after the last line.
        parse_dotenv(doubling);
        FAIL();
    } catch (const DotenvError& e) {
        // The values read add up: 8 + 16 + ... + 8 * 2^16 stays under 1 MiB,
        // the next doubling (line 18) passes it.
        EXPECT_EQ(e.line(), 18u);
    }
    // Many copies of one large value count together.
    std::string big(400 * 1024, 'x');
    // Two values of 409,600 bytes make 819,200 and fit under 1 MiB; a third makes 1,228,800 and
    // does not, although each value alone is well within the limit.
    EXPECT_NO_THROW(parse_dotenv("A=" + big + "\nB=$A\n"));
    EXPECT_THROW(parse_dotenv("A=" + big + "\nB=$A\nC=$A\n"), DotenvError);
}

TEST(KeyFile, NameRulesAndBlankValues) {
    TempDir dir;
    auto p = dir.path() / "keys.env";
    write_private(p,
                  "# keys\n"
                  "soniox_key=first\n"
                  "SONIOX_API_KEY=second\n"
                  "SONIOX_API_KEY=\n"
                  "SONIOX_API_KEY='   '\n"
                  "cerebras_key=' padded '\n"
                  "Soniox_Api_Key=wrong-case\n"
                  "OPENAI_API_KEY=ignored\n");
    Keys keys = load_dotenv_keys(p);
    // Both spellings set the same key and the later one wins, so "first" gives way to "second".
    // The empty and all-space assignments after it do not erase it, and the mixed-case name does
    // not match.
    EXPECT_EQ(keys.soniox, "second");
    EXPECT_EQ(keys.cerebras, " padded ");  // stored as read, not trimmed

    write_private(p, "OPENAI_API_KEY=x\n");
    // A file with only unknown names is valid and simply gives no keys.
    EXPECT_EQ(load_dotenv_keys(p), Keys{});
}

TEST(KeyFile, FileRules) {
    TempDir dir;
    auto p = dir.path() / "keys.env";
    const std::string mode_msg = "key file must be owned by you with mode 600 (chmod 600 your-key-file)";

    EXPECT_EQ(load_dotenv_keys(dir.path() / "missing.env"), Keys{});
    EXPECT_EQ(load_dotenv_keys(""), Keys{});  // an empty path counts as missing
    // /dev/null is accepted as an empty key file even with a doubled slash in its path, although
    // it is a device and would otherwise fail the file rules.
    EXPECT_EQ(load_dotenv_keys("/dev//null"), Keys{});

    write_private(p, "SONIOX_API_KEY=abcdefgh\n", 0640);
    EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), mode_msg);
    ::chmod(p.c_str(), 0400);
    // Mode 0400 passes although the message speaks of 600, whereas the group read bit in 0640 is
    // enough for a refusal.
    EXPECT_EQ(load_dotenv_keys(p).soniox, "abcdefgh");

    ::chmod(p.c_str(), 0600);
    // Giving the file away needs root, so this test stops here for an ordinary user. Root could
    // still open the file, which leaves the ownership check as the only reason for the refusal.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);  // another owner
    EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), mode_msg);
    // Ownership must come back, or the later cases would fail for the wrong reason.
    ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);

    // A symbolic link is followed.
    auto link = dir.path() / "link.env";
    std::filesystem::create_symlink(p, link);
    // Owner and mode are judged on the target; a link's own mode on Linux is 0777 and would not
    // pass.
    EXPECT_EQ(load_dotenv_keys(link).soniox, "abcdefgh");

    // Neither a directory, a device other than /dev/null nor a FIFO is read;
    // the FIFO has no writer and would block a blocking open.
    auto fifo = dir.path() / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(message_of([&] { load_dotenv_keys(fifo); }), mode_msg);
    EXPECT_EQ(message_of([&] { load_dotenv_keys("/dev/zero"); }), mode_msg);
    EXPECT_EQ(message_of([&] { load_dotenv_keys(dir.path()); }), mode_msg);

    // Bad syntax, a NUL byte or a runaway expansion refuse the whole file.
    std::string doubling = "SONIOX_API_KEY=abcdefgh\nA=x\n";
    for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
    // The explicit length of 25 carries the text past its NUL. The second text starts with a valid
    // key, which must not survive the failure further down.
    for (const std::string& text : {std::string("SONIOX_API_KEY=abc\0defgh\n", 25), doubling}) {
        write_private(p, text);
        EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), "could not load key file");
    }
    write_private(p, "SONIOX_API_KEY=a\rCEREBRAS_API_KEY=b\r");
    // The initializer lists cerebras first and soniox second, the reverse of the file's order.
    EXPECT_EQ(load_dotenv_keys(p), (Keys{"b", "a"}));

    write_private(p, "A='open\n");
    EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), "could not load key file");
    write_private(p, "SONIOX_API_KEY=\xff\xfe\n");
    EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), "could not load key file");
}

TEST(KeyFile, SizeLimit) {
    TempDir dir;
    auto p = dir.path() / "keys.env";
    std::string head = "SONIOX_API_KEY=abcdefgh\n#";
    // The head is 25 bytes, so 65,510 filler characters and a line feed make exactly 65,536. The
    // filler sits in a comment, so only the size can matter.
    std::string exact = head + std::string(65536 - head.size() - 1, 'x') + "\n";
    ASSERT_EQ(exact.size(), 65536u);
    write_private(p, exact);
    EXPECT_EQ(load_dotenv_keys(p).soniox, "abcdefgh");
    // One byte more is refused. The extra "x" would also be a syntax error, so the message shows
    // that size is checked before parsing.
    write_private(p, exact + "x");
    EXPECT_EQ(message_of([&] { load_dotenv_keys(p); }), "key file is too large");
}

TEST(Keys, PathAndEnvironmentOverride) {
    TempHome home;
    auto paths = paths_of(home);
    EXPECT_EQ(Keys::file_path(paths), home.config_dir() / "keys.env");
    EXPECT_EQ(Keys::load(paths).status().to_json(), Json::parse(R"({"cerebras":false,"soniox":false})"));

    write_private(home.config_dir() / "keys.env", "SONIOX_API_KEY=file-soniox\nCEREBRAS_API_KEY=file-cerebras\n");
    {
        ScopedEnv s("SONIOX_API_KEY", "env-soniox");
        ScopedEnv c("CEREBRAS_API_KEY", "   ");  // blank: the file's key stays
        Keys keys = Keys::load(paths);
        EXPECT_EQ(keys.soniox, "env-soniox");
        EXPECT_EQ(keys.cerebras, "file-cerebras");
        // The saved status never looks at the environment.
        EXPECT_EQ(Keys::saved_install_status(paths), (InstallStatus{true, true}));
    }
    {
        // Each block's overrides end with it, so the next one starts again from keys.env.
        ScopedEnv f("KIVO_KEYS_FILE", "/dev/null");
        ScopedEnv s("SONIOX_API_KEY", "env-soniox");
        EXPECT_EQ(Keys::file_path(paths), "/dev/null");
        Keys keys = Keys::load(paths);
        // The file now gives nothing, but the environment key still counts here. The saved status
        // below follows the changed file path yet leaves that key out.
        EXPECT_EQ(keys.status(), (KeyStatus{false, true}));
        EXPECT_EQ(Keys::saved_install_status(paths), (InstallStatus{false, false}));
    }
    {
        ScopedEnv f("KIVO_KEYS_FILE", "");
        // A variable set to an empty string does not fall back to the default path: keys.env still
        // holds two keys, and none is loaded.
        EXPECT_EQ(Keys::load(paths), Keys{});
    }
    {
        ScopedEnv c("CEREBRAS_API_KEY", "bad\xff");  // not UTF-8: ignored
        EXPECT_EQ(Keys::load(paths).cerebras, "file-cerebras");
    }
}

TEST(Keys, EffectiveSettingsNeedBothKeys) {
    config::Settings s;
    s.correction_enabled = s.soniox_screen_vocabulary = s.execution_enabled = true;
    s.edit_dictionary_suggestions_enabled = s.history_enabled = true;
    // The four features that depend on keys must be off while history, which does not, keeps its
    // value.
    auto off = [](const config::Settings& e) {
        return !e.correction_enabled && !e.soniox_screen_vocabulary && !e.execution_enabled &&
               !e.edit_dictionary_suggestions_enabled && e.history_enabled;
    };
    // One key alone, whichever it is, turns off all four, just as having none does.
    EXPECT_TRUE(off(Keys{"c", std::nullopt}.effective_settings(s)));
    EXPECT_TRUE(off(Keys{std::nullopt, "s"}.effective_settings(s)));
    EXPECT_TRUE(off(Keys{}.effective_settings(s)));
    // This relies on the calls above leaving s unchanged, since the features must still be on in
    // it.
    auto both = Keys{"c", "s"}.effective_settings(s);
    EXPECT_TRUE(both.correction_enabled && both.soniox_screen_vocabulary && both.execution_enabled &&
                both.edit_dictionary_suggestions_enabled);
}

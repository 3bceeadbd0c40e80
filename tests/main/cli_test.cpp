/*
 * Checks how command lines are parsed, what the help pages say and how bad input is refused. Most
 * checks call the parser inside the test process; run_kivo is used where the exit status and the
 * split between standard output and standard error have to be seen from outside. An outcome holds
 * either parsed commands or an exit status with the text to print. None of the invocations carries
 * out a real command: they are parsed only, print help or the version, or are refused. Many texts
 * are compared word for word, so a new command, option or version needs a matching change here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "main/cli.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

using test::run_kivo;

// The order is part of the expectation, as the whole list is compared with the help page. The last
// entry, help, is listed but is not a value of Command, so 38 of these 39 names come up in the
// table test below.
const std::vector<std::string> kVisibleInOrder = {
    "build-info",     "actions",           "action-conversation", "toggle",
    "doctor",         "export-history",    "daemon",              "settings",
    "onboarding",     "history",           "feedback",            "reload-config",
    "reload-keys",    "status",            "press",               "release",
    "super-release",  "start",             "execute-start",       "execute-press",
    "execution-catalog", "execution-open", "execution-undo",      "execution-dismiss",
    "dictionary-accept", "dictionary-reject", "dictionary-discard", "dictionary",
    "stop",           "cancel",            "recover",             "submit-continue",
    "submit-stop",    "paste",             "copy",                "test-start",
    "test-stop",      "replay",            "help",
};

// These parse like other commands and are only left out of the root help page. The 12 names here
// and the 38 visible ones other than help make up the 50 commands counted below.
const std::vector<std::string> kHidden = {
    "draft-clipboard-reply", "capture-note",     "configure-install", "check-caps-hyper",
    "vocabulary-gym",        "last-transcription-available", "recent-dictations", "copy-dictation",
    "tray",                  "prepare-restart",  "abort-restart",     "copy-last-transcription",
};

// The subcommand names listed under "Commands:" in a help page.
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    std::string line;
    bool in_commands = false;
    while (std::getline(lines, line)) {
        // Only a line that is exactly this heading starts the list; the description and usage
        // above it are skipped.
        if (line == "Commands:") {
            in_commands = true;
            continue;
        }
        if (!in_commands) continue;
        // The first blank line ends the section, which keeps the options that follow from being
        // read as commands.
        if (line.empty()) break;
        std::istringstream words(line);
        std::string name;
        // Extraction skips the indent and stops at the next space, so a command with no
        // description still gives its name. Each line up to the blank one counts as a command, so
        // a description wrapped onto a second line would add a false name.
        words >> name;
        names.push_back(name);
    }
    return names;
}

// Runs the parser directly, without starting a process, so exit statuses and texts are read from
// the outcome.
ParseOutcome parse(std::vector<std::string> args) { return Cli::try_parse(args); }

TEST(CommandLine, EverySubcommandParsesToItsOwnCommandInTableOrder) {
    std::vector<std::string> names;
    // The cast relies on the values of Command running from 0 to kCommandCount - 1 without gaps.
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        auto command = static_cast<Command>(i);
        names.emplace_back(command_name(command));
        std::vector<std::string> args = {names.back()};
        // The required arguments of the commands that have one.
        switch (command) {
            case Command::DraftClipboardReply: args.insert(args.end(), {"--instructions", "i.md"}); break;
            case Command::CaptureNote: args.insert(args.end(), {"--file", "notes.md"}); break;
            case Command::Replay: args.push_back("x.wav"); break;
            // These commands share one case because each needs a single id. A new command with a
            // required argument must be added to this switch, or the parse check below fails for
            // it.
            case Command::CopyDictation:
            case Command::ExecutionOpen:
            case Command::ExecutionUndo:
            case Command::ExecutionDismiss:
            case Command::DictionaryAccept:
            case Command::DictionaryReject:
            case Command::DictionaryDiscard: args.push_back("id-1"); break;
            default: break;
        }
        auto outcome = parse(args);
        // Fatal, because the commands of an outcome that did not parse say nothing about the
        // mapping.
        ASSERT_TRUE(outcome.parsed) << names.back() << ": " << outcome.err;
        EXPECT_EQ(outcome.commands.command, command) << names.back();
    }
    // The count and the two end names catch a command that is added, dropped or moved to either
    // end of the table.
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(names.front(), "build-info");
    EXPECT_EQ(names.back(), "replay");
}

TEST(CommandLine, HelpListsVisibleSubcommandsInOrderAndNoHiddenOnes) {
    auto result = run_kivo({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // rfind with position 0 can match only at the very start, so a result of 0 means the page
    // begins with this text.
    EXPECT_EQ(result.out.rfind(
                  "Kivo \u2014 Omarchy dictation. Use your dictation shortcut to speak; kivo settings to configure.\n\n"
                  "Usage: kivo <COMMAND>\n",
                  0),
              0u);
    EXPECT_EQ(listed_commands(result.out), kVisibleInOrder);
    // The spaces on both sides keep a short name such as tray from matching inside a longer word.
    for (const auto& hidden : kHidden) EXPECT_EQ(result.out.find(" " + hidden + " "), std::string::npos) << hidden;
    EXPECT_NE(result.out.find("\n  -V, --version  Print version\n"), std::string::npos);
    // Commands without a help text are listed with an empty description.
    EXPECT_NE(result.out.find("\n  start\n"), std::string::npos);

    // The short option and the help command must give the very page that the executable printed
    // for --help.
    EXPECT_EQ(parse({"-h"}).out, result.out);
    EXPECT_EQ(parse({"help"}).out, result.out);
}

// A missing command is treated as a usage error: the list goes to standard error, and standard
// output stays empty for anything that reads it.
TEST(CommandLine, BareInvocationPrintsHelpOnStandardErrorWithStatus2) {
    auto result = run_kivo({});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(listed_commands(result.err), kVisibleInOrder);
}

TEST(CommandLine, VersionOnTheRootOnly) {
    auto result = run_kivo({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "kivo 0.2.276\n");
    EXPECT_EQ(parse({"-V"}).out, "kivo 0.2.276\n");
    // After a subcommand the version option is refused like an unknown argument, in its long form
    // and its short one.
    EXPECT_EQ(run_kivo({"status", "--version"}).status, 2);
    EXPECT_EQ(parse({"status", "-V"}).exit_status, 2);
}

TEST(CommandLine, SubcommandHelp) {
    // A hidden command still has its own help page.
    auto tray = run_kivo({"tray", "--help"});
    EXPECT_EQ(tray.status, 0);
    EXPECT_EQ(tray.out,
              "Run Kivo's native StatusNotifier item\n\nUsage: kivo tray\n\nOptions:\n  -h, --help  Print help\n");

    // The longest entry, --port <PORT>, sets the column where descriptions begin, so the text
    // after --help is padded to line up with it. Options without a short form are indented to
    // align with the long names.
    auto daemon = parse({"help", "daemon"});
    EXPECT_EQ(daemon.exit_status, 0);
    EXPECT_EQ(daemon.out,
              "Run the persistent audio and transcription service\n\n"
              "Usage: kivo daemon [OPTIONS]\n\n"
              "Options:\n"
              "      --port <PORT>  [default: 17843]\n"
              "      --headless\n"
              "  -h, --help         Print help\n");

    EXPECT_EQ(parse({"copy-dictation", "-h"}).out,
              "Copy a selected saved dictation without pasting it\n\n"
              "Usage: kivo copy-dictation <SESSION_ID>\n\n"
              "Arguments:\n  <SESSION_ID>\n\n"
              "Options:\n  -h, --help  Print help\n");
    EXPECT_NE(parse({"doctor", "--help"})
                  .out.find("--allow-missing-keys  Check installation readiness so the app can open before keys are added"),
              std::string::npos);
    // A required option is spelled out in the usage line, while the optional ones of daemon are
    // folded into [OPTIONS].
    EXPECT_NE(parse({"capture-note", "--help"}).out.find("Usage: kivo capture-note --file <FILE>\n"), std::string::npos);
    EXPECT_EQ(parse({"help", "help"}).out.rfind("Print this message or the help of the given subcommand(s)\n\n"
                                                "Usage: kivo help [COMMAND]...\n", 0),
              0u);
    EXPECT_EQ(parse({"help", "--help"}).out, parse({"help", "help"}).out);
    // No help text: the page starts with the usage line.
    EXPECT_EQ(parse({"stop", "--help"}).out.rfind("Usage: kivo stop\n", 0), 0u);
}

TEST(CommandLine, AcceptedArguments) {
    struct Case {
        std::vector<std::string> args;
        // Each check looks only at the fields its arguments should have set, or left at their
        // defaults.
        std::function<void(const Commands&)> check;
    };
    // The cases cover both ends of the port range, 0 and 65535, values given as a separate word or
    // after an equals sign, and flags in either order. Ids are taken as they come, even empty or
    // with spaces, so judging them is left to later code. A lone "-" counts as a value, not as an
    // option.
    const std::vector<Case> cases = {
        {{"daemon"}, [](const Commands& c) { EXPECT_EQ(c.port, 17843); EXPECT_FALSE(c.headless); }},
        {{"daemon", "--port", "0", "--headless"}, [](const Commands& c) { EXPECT_EQ(c.port, 0); EXPECT_TRUE(c.headless); }},
        {{"daemon", "--headless", "--port=65535"}, [](const Commands& c) { EXPECT_EQ(c.port, 65535); EXPECT_TRUE(c.headless); }},
        {{"doctor"}, [](const Commands& c) { EXPECT_FALSE(c.json); EXPECT_FALSE(c.allow_missing_keys); }},
        {{"doctor", "--allow-missing-keys", "--json"}, [](const Commands& c) { EXPECT_TRUE(c.json); EXPECT_TRUE(c.allow_missing_keys); }},
        {{"doctor", "--json", "--allow-missing-keys"}, [](const Commands& c) { EXPECT_TRUE(c.json); EXPECT_TRUE(c.allow_missing_keys); }},
        {{"configure-install", "--inspect"}, [](const Commands& c) { EXPECT_TRUE(c.inspect); }},
        {{"configure-install"}, [](const Commands& c) { EXPECT_FALSE(c.inspect); }},
        {{"check-caps-hyper", "--applied"}, [](const Commands& c) { EXPECT_TRUE(c.applied); }},
        {{"capture-note", "--file", "notes.md"}, [](const Commands& c) { EXPECT_EQ(c.file, "notes.md"); }},
        {{"draft-clipboard-reply", "--instructions=/a b/i.md"}, [](const Commands& c) { EXPECT_EQ(c.instructions, "/a b/i.md"); }},
        {{"copy-dictation", ""}, [](const Commands& c) { EXPECT_EQ(c.session_id, ""); }},
        {{"copy-dictation", "not an id!"}, [](const Commands& c) { EXPECT_EQ(c.session_id, "not an id!"); }},
        // The tray passes ids after "--" so that one starting with "-" is never read as an option.
        {{"copy-dictation", "--", "-abc"}, [](const Commands& c) { EXPECT_EQ(c.session_id, "-abc"); }},
        {{"copy-dictation", "--", "--help"}, [](const Commands& c) { EXPECT_EQ(c.session_id, "--help"); }},
        {{"execution-undo", "-"}, [](const Commands& c) { EXPECT_EQ(c.session_id, "-"); }},
        {{"replay", "./x.wav"}, [](const Commands& c) { EXPECT_EQ(c.path, "./x.wav"); }},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        // Stops at the first refusal, so a check never runs on commands that were not parsed.
        ASSERT_TRUE(outcome.parsed) << c.args[0] << ": " << outcome.err;
        c.check(outcome.commands);
    }
}

TEST(CommandLine, RefusedArgumentsExitWith2AndNameTheProblem) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // expected first line of standard error
    };
    // 65536 is one past the accepted range and gets a range error, while 80a fails as a number.
    // For -1 the leading dash makes it look like an option, so the port counts as missing. An
    // empty path or file is refused although an empty id is accepted above. The byte 0xff can
    // never occur in valid UTF-8.
    const std::vector<Case> cases = {
        {{"sett"}, "error: unrecognized subcommand 'sett'"},
        {{"Status"}, "error: unrecognized subcommand 'Status'"},
        {{"--verbose"}, "error: unexpected argument '--verbose' found"},
        {{"daemon", "--port", "65536"}, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
        {{"daemon", "--port", "80a"}, "error: invalid value '80a' for '--port <PORT>': invalid digit found in string"},
        {{"daemon", "--port", "-1"}, "error: a value is required for '--port <PORT>' but none was supplied"},
        {{"daemon", "--port"}, "error: a value is required for '--port <PORT>' but none was supplied"},
        {{"daemon", "--port", "1", "--port", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
        {{"doctor", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
        {{"configure-install", "--inspect=yes"}, "error: unexpected value 'yes' for '--inspect' found; no more were expected"},
        {{"replay", ""}, "error: a value is required for '<PATH>' but none was supplied"},
        {{"replay"}, "error: the following required arguments were not provided:"},
        {{"copy-dictation"}, "error: the following required arguments were not provided:"},
        {{"capture-note"}, "error: the following required arguments were not provided:"},
        {{"capture-note", "--file", ""}, "error: a value is required for '--file <FILE>' but none was supplied"},
        {{"copy-dictation", "a", "b"}, "error: unexpected argument 'b' found"},
        {{"copy-dictation", "-abc"}, "error: unexpected argument '-abc' found"},
        {{"copy-dictation", "id\xff"}, "error: invalid UTF-8 was detected"},
        {{"status", "extra"}, "error: unexpected argument 'extra' found"},
        {{"status", "--port", "1"}, "error: unexpected argument '--port' found"},
        {{"help", "sett"}, "error: unrecognized subcommand 'sett'"},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        EXPECT_FALSE(outcome.parsed) << c.args[0];
        EXPECT_EQ(outcome.exit_status, 2) << c.args[0];
        EXPECT_EQ(outcome.out, "");
        // Only the first line is compared, since tips and usage follow it; without a line break
        // the whole text would be compared.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.error);
        EXPECT_NE(outcome.err.find("\nUsage: kivo "), std::string::npos) << outcome.err;
    }

    // Missing arguments are named on indented lines of their own, between the error and the usage.
    auto missing = parse({"capture-note"});
    EXPECT_NE(missing.err.find("not provided:\n  --file <FILE>\n\nUsage: kivo capture-note --file <FILE>\n"),
              std::string::npos)
        << missing.err;
    // The tip proposes the form with "--" that the accepted cases above show to work.
    auto dashed = parse({"copy-dictation", "-abc"});
    EXPECT_NE(dashed.err.find("tip: to pass '-abc' as a value, use '-- -abc'"), std::string::npos) << dashed.err;
    EXPECT_NE(parse({"sett"}).err.find("tip: a similar subcommand exists: 'settings'"), std::string::npos);

    // The same refusals through the executable, to show that the parser's status 2 becomes the
    // exit status of the process.
    auto executable = run_kivo({"daemon", "--port", "65536"});
    EXPECT_EQ(executable.status, 2);
    EXPECT_EQ(executable.out, "");
    EXPECT_EQ(run_kivo({"replay", ""}).status, 2);
    EXPECT_EQ(run_kivo({"sett"}).status, 2);
}

}  // namespace
}  // namespace kivo

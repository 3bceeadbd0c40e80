/*
 * Turns the argument list of the process into a filled Commands value, or into text to print with
 * an exit status. The constant table kSubcommands drives name lookup, help pages, usage lines and
 * argument checks alike, so a new table row reaches them together. Cli::try_parse looks at the
 * first argument, answers the root options and the word help itself, and hands the remaining
 * arguments to a SubcommandParser built for the matching row. The parsing functions only build a
 * ParseOutcome; writing to the standard streams and ending the process happen in Cli::parse alone.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/build_info.hpp"
#include "main/utf8.hpp"

namespace kivo {

namespace {

// Selects the checks in SubcommandParser::assign: a Path must not be empty, a String must be
// UTF-8, a Port must be a number up to 65535. A Flag takes no value and goes through set_flag
// instead.
enum class Kind : std::uint8_t { Path, String, Flag, Port };

// Identifies an argument independently of its spelling, both for spotting repeats and for choosing
// the Commands member it fills. A new flag also needs a case in set_flag, and a new Path needs a
// branch in assign, or its value lands in Commands::path.
enum class Field : std::uint8_t {
    Instructions,
    File,
    Inspect,
    Applied,
    Json,
    AllowMissingKeys,
    Port,
    Headless,
    SessionId,
    Path,
};

// A null long_name is what makes an argument positional throughout the parser and the help. Names
// are stored without the leading dashes, which option_display adds. A positional must have a
// value_name, because positional_display appends it without a null check.
struct ArgSpec {
    Field field;
    const char* long_name;   // options and flags; nullptr for a positional
    const char* value_name;  // options and positionals; nullptr for a flag
    Kind kind;
    bool required;
    const char* help;          // nullptr: none
    const char* default_text;  // nullptr: none
};

constexpr ArgSpec kInstructions{Field::Instructions, "instructions", "INSTRUCTIONS", Kind::Path, true, nullptr, nullptr};
constexpr ArgSpec kFile{Field::File, "file", "FILE", Kind::Path, true, nullptr, nullptr};
constexpr ArgSpec kInspect{Field::Inspect, "inspect", nullptr, Kind::Flag, false, nullptr, nullptr};
constexpr ArgSpec kApplied{Field::Applied, "applied", nullptr, Kind::Flag, false, nullptr, nullptr};
constexpr ArgSpec kJson{Field::Json, "json", nullptr, Kind::Flag, false, nullptr, nullptr};
constexpr ArgSpec kAllowMissingKeys{Field::AllowMissingKeys, "allow-missing-keys", nullptr, Kind::Flag, false,
                                    "Check installation readiness so the app can open before keys are added", nullptr};
// The text 17843 here only feeds the help page. The port used when the option is absent comes from
// kDefaultPort through the initialiser of Commands::port, so the two must be changed together.
constexpr ArgSpec kPort{Field::Port, "port", "PORT", Kind::Port, false, nullptr, "17843"};
constexpr ArgSpec kHeadless{Field::Headless, "headless", nullptr, Kind::Flag, false, nullptr, nullptr};
constexpr ArgSpec kSessionId{Field::SessionId, nullptr, "SESSION_ID", Kind::String, true, nullptr, nullptr};
constexpr ArgSpec kPath{Field::Path, nullptr, "PATH", Kind::Path, true, nullptr, nullptr};

// These arrays live at namespace scope because the table rows keep only spans onto them. Their
// order is the order of the help rows, and it would also be the order in which several positionals
// are filled.
constexpr ArgSpec kDraftArgs[] = {kInstructions};
constexpr ArgSpec kCaptureArgs[] = {kFile};
constexpr ArgSpec kConfigureArgs[] = {kInspect};
constexpr ArgSpec kCapsArgs[] = {kApplied};
constexpr ArgSpec kDoctorArgs[] = {kJson, kAllowMissingKeys};
constexpr ArgSpec kDaemonArgs[] = {kPort, kHeadless};
constexpr ArgSpec kItemArgs[] = {kSessionId};
constexpr ArgSpec kReplayArgs[] = {kPath};

// The hidden mark only removes a row from the root help and from the spelling suggestions. A
// hidden subcommand still runs, and its own help page is still printed on request.
struct SubcommandSpec {
    const char* name;
    Command command;
    bool hidden;
    const char* help;  // nullptr: listed with an empty description
    std::span<const ArgSpec> args;
};

// The declaration order is the order of help and of `Command`.
constexpr SubcommandSpec kSubcommands[] = {
    {"build-info", Command::BuildInfo, false, "Show the compiled build identity without starting services", {}},
    {"draft-clipboard-reply", Command::DraftClipboardReply, true,
     "Internal adapter for the optional clipboard reply tool", kDraftArgs},
    {"capture-note", Command::CaptureNote, true, "Internal Markdown note adapter", kCaptureArgs},
    {"actions", Command::Actions, false, "Open voice action settings", {}},
    {"action-conversation", Command::ActionConversation, false, "Open the discussion of an unresolved action", {}},
    {"configure-install", Command::ConfigureInstall, true, "Internal offline interface for the guided installer",
     kConfigureArgs},
    {"check-caps-hyper", Command::CheckCapsHyper, true,
     "Read-only compatibility check for optional native Caps Lock shortcuts", kCapsArgs},
    {"toggle", Command::Toggle, false, "Start or stop dictation from any standard Omarchy keybinding", {}},
    {"vocabulary-gym", Command::VocabularyGym, true,
     "Offline screen-vocabulary preparation and validation for local experiments", {}},
    {"doctor", Command::Doctor, false, "Check setup without recording audio, contacting providers, or changing files",
     kDoctorArgs},
    {"export-history", Command::ExportHistory, false, "Export retained history as portable JSON to standard output", {}},
    {"daemon", Command::Daemon, false, "Run the persistent audio and transcription service", kDaemonArgs},
    {"settings", Command::Settings, false, "Open settings, history, and shortcut help", {}},
    {"onboarding", Command::Onboarding, false, "Open the guided first-time setup in its own window", {}},
    {"history", Command::History, false, "Open the saved dictation history", {}},
    {"feedback", Command::Feedback, false, "Open your private conversation with the Kivo developer", {}},
    {"last-transcription-available", Command::LastTranscriptionAvailable, true,
     "Internal tray query for whether a saved dictation can be copied", {}},
    {"recent-dictations", Command::RecentDictations, true, "Internal tray query for recent saved dictations", {}},
    {"copy-dictation", Command::CopyDictation, true, "Copy a selected saved dictation without pasting it", kItemArgs},
    {"tray", Command::Tray, true, "Run Kivo's native StatusNotifier item", {}},
    {"reload-config", Command::ReloadConfig, false, "Validate and apply edits to settings.json without restarting", {}},
    {"reload-keys", Command::ReloadKeys, false, "Reload your provider keys without interrupting an active session", {}},
    {"status", Command::Status, false, "Show live machine-readable status", {}},
    {"prepare-restart", Command::PrepareRestart, true,
     "Wait until the daemon can be restarted without interrupting a session", {}},
    {"abort-restart", Command::AbortRestart, true, "Release a prepared restart if installation did not complete", {}},
    {"press", Command::Press, false, "Activation key down (tap to toggle; hold for push-to-talk)", {}},
    {"release", Command::Release, false, "Activation key released", {}},
    {"super-release", Command::SuperRelease, false,
     "Super released, including activation chord release-order fallback", {}},
    {"start", Command::Start, false, nullptr, {}},
    {"execute-start", Command::ExecuteStart, false,
     "Start a voice execution session: correct speech, then plan actions without paste", {}},
    {"execute-press", Command::ExecutePress, false,
     "Execution shortcut key down (tap to toggle; hold for push-to-talk)", {}},
    {"execution-catalog", Command::ExecutionCatalog, false,
     "Inspect the current application and local tool catalog without executing", {}},
    {"execution-open", Command::ExecutionOpen, false, "Open the exact execution result in History", kItemArgs},
    {"execution-undo", Command::ExecutionUndo, false, "Undo the current result using its originating adapter",
     kItemArgs},
    {"execution-dismiss", Command::ExecutionDismiss, false, "Dismiss feedback without reversing the action",
     kItemArgs},
    {"dictionary-accept", Command::DictionaryAccept, false,
     "Accept a dictionary suggestion. Add a description on the Dictionary page", kItemArgs},
    {"dictionary-reject", Command::DictionaryReject, false, "Permanently suppress this suggested spelling", kItemArgs},
    {"dictionary-discard", Command::DictionaryDiscard, false, "Forget this suggestion, allowing it to recur",
     kItemArgs},
    {"dictionary", Command::Dictionary, false, "Open dictionary suggestions and accepted terms", {}},
    {"stop", Command::Stop, false, nullptr, {}},
    {"cancel", Command::Cancel, false, nullptr, {}},
    {"recover", Command::Recover, false, nullptr, {}},
    {"submit-continue", Command::SubmitContinue, false, nullptr, {}},
    {"submit-stop", Command::SubmitStop, false, nullptr, {}},
    {"paste", Command::Paste, false, "Paste the held result into the currently focused application", {}},
    {"copy", Command::Copy, false, "Copy the most recent result without inserting it", {}},
    {"copy-last-transcription", Command::CopyLastTranscription, true,
     "Copy the same saved dictation selected by the double-tap gesture", {}},
    {"test-start", Command::TestStart, false, "Test microphone and meter without contacting providers", {}},
    {"test-stop", Command::TestStop, false, nullptr, {}},
    {"replay", Command::Replay, false, "Transcribe an existing WAV for evaluation. Never automatically pastes",
     kReplayArgs},
};

// The expected count is derived from Command::Replay, so that enumerator has to stay the last one
// for this check to mean anything.
static_assert(std::size(kSubcommands) == kCommandCount);
// Equal counts alone would let two swapped rows through. If the press and release rows changed
// places, command_name(Command::Press) would return "release", since it indexes the table by the
// enum value.
static_assert([] {
    for (std::size_t i = 0; i < std::size(kSubcommands); ++i)
        if (static_cast<std::size_t>(kSubcommands[i].command) != i) return false;
    return true;
}());

constexpr const char* kRootAbout =
    "Kivo \u2014 Omarchy dictation. Use your dictation shortcut to speak; kivo settings to configure.";
constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The match is exact and case-sensitive, and includes hidden rows. The returned pointer refers to
// the constant table, so callers may keep it; null means there is no such name.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& spec : kSubcommands)
        if (name == spec.name) return &spec;
    return nullptr;
}

// ---- rendering -------------------------------------------------------------

struct Row {
    // Includes the row's own indentation, which therefore counts towards the column width.
    std::string left;
    std::string right;
};

// The right column starts two spaces after the longest left cell, measured in bytes. For doctor,
// the longest cell "      --allow-missing-keys" has 26 bytes and "  -h, --help" has 12, so the
// latter gets 26 - 12 + 2 = 16 spaces. A row with an empty right cell gets no padding, which
// avoids trailing blanks.
void append_rows(std::string& out, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.left.size());
    for (const auto& row : rows) {
        std::string line = row.left;
        if (!row.right.empty()) {
            line.append(width - row.left.size() + 2, ' ');
            line += row.right;
        }
        out += line;
        out += '\n';
    }
}

std::string option_display(const ArgSpec& arg) {
    std::string text = "--";
    text += arg.long_name;
    if (arg.value_name) {
        text += " <";
        text += arg.value_name;
        text += '>';
    }
    return text;
}

std::string positional_display(const ArgSpec& arg) { return std::string("<") + arg.value_name + ">"; }

std::string arg_display(const ArgSpec& arg) { return arg.long_name ? option_display(arg) : positional_display(arg); }

// Separate passes over the arguments fix the order of the parts whatever their order in the table:
// [OPTIONS], then required options spelled out, then positionals. Optional ones collapse into the
// single marker, so daemon gives "Usage: kivo daemon [OPTIONS]". The built-in --help does not
// count, so toggle gives just "Usage: kivo toggle".
std::string usage_line(std::string_view program, const SubcommandSpec& spec) {
    std::string line = "Usage: ";
    line += program;
    line += ' ';
    line += spec.name;
    bool optional_options = false;
    for (const auto& arg : spec.args)
        if (arg.long_name && !arg.required) optional_options = true;
    if (optional_options) line += " [OPTIONS]";
    for (const auto& arg : spec.args)
        if (arg.long_name && arg.required) line += ' ' + option_display(arg);
    for (const auto& arg : spec.args)
        if (!arg.long_name) line += ' ' + positional_display(arg);
    return line;
}

std::string root_usage(std::string_view program) { return "Usage: " + std::string(program) + " <COMMAND>"; }

std::string help_command_usage(std::string_view program) {
    return "Usage: " + std::string(program) + " help [COMMAND]...";
}

std::string subcommand_help(std::string_view program, const SubcommandSpec& spec) {
    std::string out;
    if (spec.help) {
        out += spec.help;
        out += "\n\n";
    }
    out += usage_line(program, spec);
    out += '\n';
    std::vector<Row> positionals;
    std::vector<Row> options;
    for (const auto& arg : spec.args) {
        std::string right = arg.help ? arg.help : "";
        // The separating space is added only after a help text. The port has none, so its cell is
        // exactly "[default: 17843]".
        if (arg.default_text) right += std::string(right.empty() ? "" : " ") + "[default: " + arg.default_text + "]";
        // Six spaces are the width of "  -h, ", which lines the long names up with --help in the
        // row added below.
        if (arg.long_name) options.push_back({"      " + option_display(arg), right});
        else positionals.push_back({"  " + positional_display(arg), right});
    }
    // Added by hand because --help is handled directly in SubcommandParser::parse and has no
    // ArgSpec. It also means the options section is never empty.
    options.push_back({"  -h, --help", "Print help"});
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        append_rows(out, positionals);
    }
    out += "\nOptions:\n";
    append_rows(out, options);
    return out;
}

std::string help_command_help(std::string_view program) {
    std::string out = kHelpCommandAbout;
    out += "\n\n" + help_command_usage(program) + "\n\nArguments:\n";
    append_rows(out, {{"  [COMMAND]...", "Print help for the subcommand(s)"}});
    return out;
}

std::string root_help(std::string_view program) {
    std::string out = kRootAbout;
    out += "\n\n" + root_usage(program) + "\n\nCommands:\n";
    std::vector<Row> rows;
    // Rows without a help text still appear, with the name alone on the line.
    for (const auto& spec : kSubcommands)
        if (!spec.hidden) rows.push_back({std::string("  ") + spec.name, spec.help ? spec.help : ""});
    // The word help is not in the table, since try_parse intercepts it before the lookup, so its
    // row is added here.
    rows.push_back({"  help", kHelpCommandAbout});
    append_rows(out, rows);
    out += "\nOptions:\n";
    append_rows(out, {{"  -h, --help", "Print help"}, {"  -V, --version", "Print version"}});
    return out;
}

// ---- refusals ----------------------------------------------------------------

// Names that a mistyped subcommand probably meant: the visible subcommands that
// start with what was typed or are within two edits of it.
std::optional<std::string_view> similar_subcommand(std::string_view typed) {
    // Edit distance (insert, delete, replace) computed with a single row. After round i, row[j] is
    // the distance between the first i characters of a and the first j of b. Swapped neighbours
    // cost two edits, so "cpoy" is at distance 2 from "copy".
    auto distance = [](std::string_view a, std::string_view b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            // Keeps the previous round's value for j - 1, which the single row is about to
            // overwrite and the replace step still needs.
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    // A single letter would be a prefix of many names, or within two edits of short ones, so it
    // gets no suggestion.
    if (typed.size() < 2) return std::nullopt;
    std::optional<std::string_view> best;
    // Starting at 3 with a strict comparison admits distances up to 2 and lets the earlier table
    // row win a tie.
    std::size_t best_distance = 3;
    for (const auto& spec : kSubcommands) {
        if (spec.hidden) continue;
        std::string_view name = spec.name;
        // A prefix counts as one edit however much is left to type. "dict" therefore scores 1
        // against dictionary-accept, and the later dictionary row only ties with it, so the former
        // is suggested.
        std::size_t d = name.starts_with(typed) ? 1 : distance(typed, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

// The message is a fragment that follows "error: ", and usage is a complete line including its
// "Usage: " prefix. Neither ends in a line break, because refuse adds the blank lines between the
// parts.
struct Refusal {
    std::string message;
    std::string tip;  // empty: none
    std::string usage;
};

ParseOutcome refuse(const Refusal& refusal) {
    ParseOutcome outcome;
    outcome.exit_status = 2;
    outcome.err = "error: " + refusal.message + "\n\n";
    if (!refusal.tip.empty()) outcome.err += "  tip: " + refusal.tip + "\n\n";
    outcome.err += refusal.usage + "\n\nFor more information, try '--help'.\n";
    return outcome;
}

// The text goes out as it is, so callers supply the final line break.
ParseOutcome print(std::string text) {
    ParseOutcome outcome;
    outcome.exit_status = 0;
    outcome.out = std::move(text);
    return outcome;
}

// ---- values ------------------------------------------------------------------

// Decimal 0..=65535, an optional leading '+' allowed; the reason on refusal.
std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return "cannot parse integer from empty string";
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here keeps the 64-bit value from overflowing on very long input: before each
        // step it is at most 0xFFFFFFFF, and ten times that plus 9 still fits. Characters after
        // this point are not examined, so "9999999999x" is reported as out of range and not as an
        // invalid digit.
        if (value > 0xFFFFFFFFull) break;
    }
    // The message quotes the input as typed, with any '+'. The caller's port is written only after
    // this check, so a refusal leaves it unchanged. Leading zeros are accepted: "+0080" gives 80.
    if (value > 65535) return std::string(text) + " is not in 0..=65535";
    port = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

// A field without a case here is silently ignored, so a flag missing from the switch would be
// accepted on the command line but have no effect.
void set_flag(Commands& commands, Field field) {
    switch (field) {
        case Field::Inspect: commands.inspect = true; break;
        case Field::Applied: commands.applied = true; break;
        case Field::Json: commands.json = true; break;
        case Field::AllowMissingKeys: commands.allow_missing_keys = true; break;
        case Field::Headless: commands.headless = true; break;
        default: break;
    }
}

// Parses the arguments of one subcommand. Results and the record of seen fields build up in the
// object, so each instance serves a single parse call. It keeps a view of the program name and a
// reference to the table row, and both must outlive it.
class SubcommandParser {
public:
    SubcommandParser(std::string_view program, const SubcommandSpec& spec) : program_(program), spec_(spec) {
        commands_.command = spec.command;
    }

    // Works from left to right and returns at the first problem or help request. "replay --help"
    // thus prints help although PATH is absent, because required arguments are checked after the
    // loop, while "replay --bad --help" is refused for --bad.
    ParseOutcome parse(std::span<const std::string> args) {
        bool positional_only = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Only the first "--" is a separator. A later one is treated as a positional value,
            // like everything else after the first.
            if (!positional_only && arg == "--") {
                positional_only = true;
                continue;
            }
            if (!positional_only && arg.starts_with("--")) {
                // Splits at the first '=', so "--file=a=b" has the name "file" and the value
                // "a=b". The length eq - 2 leaves out the two dashes.
                auto eq = arg.find('=');
                std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::optional<std::string> inline_value;
                if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
                if (name == "help") {
                    if (inline_value)
                        return refusal("unexpected value '" + *inline_value + "' for '--help' found; no more were expected");
                    return print(subcommand_help(program_, spec_));
                }
                const ArgSpec* option = find_option(name);
                if (!option) return unexpected("--" + name);
                // Tested before the value is looked at, so a repeated option is reported as such
                // even if its second value is absent or malformed.
                if (seen(option->field)) {
                    return refusal("the argument '" + option_display(*option) + "' cannot be used multiple times");
                }
                seen_.push_back(option->field);
                if (option->kind == Kind::Flag) {
                    // An empty value counts too: "--json=" is refused just like "--json=true",
                    // because the optional is set whenever there is an '='.
                    if (inline_value)
                        return refusal("unexpected value '" + *inline_value + "' for '--" + option->long_name +
                                       "' found; no more were expected");
                    set_flag(commands_, option->field);
                    continue;
                }
                std::string value;
                // A value joined with '=' may begin with a dash, but one in the next argument may
                // not. "--port=-1" reaches parse_port and is refused for its invalid digit,
                // whereas "--port -1" is refused for lacking a value.
                if (inline_value) {
                    value = *inline_value;
                } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                    // Advancing i consumes the value, so the loop does not read it again as a
                    // positional.
                    value = args[++i];
                } else {
                    return refusal("a value is required for '" + option_display(*option) + "' but none was supplied");
                }
                if (auto refused = assign(*option, value)) return *refused;
                continue;
            }
            // Single-dash arguments are not split into letters: "-h" must stand alone, and "-hx"
            // is unexpected.
            if (!positional_only && looks_like_option(arg)) {
                if (arg == "-h") return print(subcommand_help(program_, spec_));
                return unexpected(arg);
            }
            const ArgSpec* positional = next_positional();
            if (!positional) return unexpected(arg);
            seen_.push_back(positional->field);
            if (auto refused = assign(*positional, arg)) return *refused;
        }

        std::string missing;
        // Collects every absent required argument, so that one refusal lists them all, each on its
        // own line.
        for (const auto& arg : spec_.args)
            if (arg.required && !seen(arg.field)) missing += "\n  " + arg_display(arg);
        if (!missing.empty()) return refusal("the following required arguments were not provided:" + missing);

        ParseOutcome outcome;
        outcome.parsed = true;
        outcome.commands = commands_;
        return outcome;
    }

private:
    // A lone "-" is an ordinary value, while "--" counts as an option and so cannot be taken as
    // the separate value of the option before it.
    static bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg.front() == '-'; }

    bool seen(Field field) const { return std::find(seen_.begin(), seen_.end(), field) != seen_.end(); }

    const ArgSpec* find_option(std::string_view name) const {
        for (const auto& arg : spec_.args)
            if (arg.long_name && name == arg.long_name) return &arg;
        return nullptr;
    }

    // Positionals are filled in table order. parse records each one in seen_, which makes the next
    // call move on; null means that no place is left.
    const ArgSpec* next_positional() const {
        for (const auto& arg : spec_.args)
            if (!arg.long_name && !seen(arg.field)) return &arg;
        return nullptr;
    }

    bool has_positional() const {
        return std::any_of(spec_.args.begin(), spec_.args.end(), [](const ArgSpec& a) { return !a.long_name; });
    }

    ParseOutcome refusal(std::string message, std::string tip = {}) const {
        return refuse({std::move(message), std::move(tip), usage_line(program_, spec_)});
    }

    ParseOutcome unexpected(const std::string& arg) const {
        std::string tip;
        // The hint is given only where a positional could take the text. For "replay -x.wav" it
        // suggests '-- -x.wav'; for a subcommand without positionals the separator would not help.
        if (has_positional() && arg.front() == '-') tip = "to pass '" + arg + "' as a value, use '-- " + arg + "'";
        return refusal("unexpected argument '" + arg + "' found", std::move(tip));
    }

    // Stores a checked value in commands_ and returns nothing on success, or the finished refusal
    // that parse passes on. Text given as String always goes to session_id, so a second String
    // argument would need a choice by field, as Path has.
    std::optional<ParseOutcome> assign(const ArgSpec& arg, const std::string& value) {
        switch (arg.kind) {
            case Kind::Path:
                // Reached by "--file=" or by an empty quoted argument. The wording matches the
                // refusal for an option with no value after it.
                if (value.empty())
                    return refusal("a value is required for '" + arg_display(arg) + "' but none was supplied");
                (arg.field == Field::Instructions ? commands_.instructions
                 : arg.field == Field::File       ? commands_.file
                                                  : commands_.path) = value;
                return std::nullopt;
            case Kind::String:
                // Text arguments are sent on as JSON text, which must be UTF-8.
                if (!cli::is_utf8(value)) return refusal("invalid UTF-8 was detected");
                commands_.session_id = value;
                return std::nullopt;
            case Kind::Port:
                if (auto reason = parse_port(value, commands_.port))
                    return refusal("invalid value '" + value + "' for '" + arg_display(arg) + "': " + *reason);
                return std::nullopt;
            // parse handles flags before it calls assign, so this case only completes the switch.
            case Kind::Flag:
                break;
        }
        return std::nullopt;
    }

    std::string_view program_;
    const SubcommandSpec& spec_;
    Commands commands_;
    // Needed because commands_ cannot show whether an argument was given: "--port 17843" leaves
    // the same value as no option. It serves the repeat check, the required check and the progress
    // through positionals.
    std::vector<Field> seen_;
};

// Handles what follows the word help. Subcommands have no nested ones, so a second name is refused
// as unrecognized, but only after the first has been found: "help nope extra" complains about
// nope. After "-h" or "--help", further arguments are ignored.
ParseOutcome parse_help_command(std::string_view program, std::span<const std::string> args) {
    if (args.empty()) return print(root_help(program));
    const std::string& name = args[0];
    if (name == "-h" || name == "--help") return print(help_command_help(program));
    if (name == "help") {
        if (args.size() > 1) return refuse({"unrecognized subcommand '" + args[1] + "'", {}, help_command_usage(program)});
        return print(help_command_help(program));
    }
    const SubcommandSpec* spec = find_subcommand(name);
    if (!spec) {
        std::string tip;
        if (auto similar = similar_subcommand(name)) tip = "a similar subcommand exists: '" + std::string(*similar) + "'";
        return refuse({"unrecognized subcommand '" + name + "'", std::move(tip), help_command_usage(program)});
    }
    if (args.size() > 1) return refuse({"unrecognized subcommand '" + args[1] + "'", {}, help_command_usage(program)});
    return print(subcommand_help(program, *spec));
}

}  // namespace

// The assertions on the table make the enum value a valid index to the right row. The view refers
// to a string literal and stays valid.
std::string_view command_name(Command command) { return kSubcommands[static_cast<std::size_t>(command)].name; }

std::string Cli::help(std::string_view program) { return root_help(program); }

// A bare call is a refusal: the help page goes to the error text with status 2, whereas --help
// sends the same page to the normal output with status 0. Root options count only in first place,
// and arguments after them are ignored.
ParseOutcome Cli::try_parse(const std::vector<std::string>& args, std::string_view program) {
    if (args.empty()) {
        ParseOutcome outcome;
        outcome.exit_status = 2;
        outcome.err = root_help(program);
        return outcome;
    }
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") return print(root_help(program));
    if (first == "-V" || first == "--version") return print("kivo " + std::string(build_info::kVersion) + "\n");
    if (first == "help") return parse_help_command(program, std::span(args).subspan(1));
    // Reached after the known root options, so any other dashed argument is refused without a
    // spelling suggestion. A lone "-" passes on to the name lookup.
    if (first.size() > 1 && first.front() == '-')
        return refuse({"unexpected argument '" + first + "' found", {}, root_usage(program)});
    const SubcommandSpec* spec = find_subcommand(first);
    if (!spec) {
        std::string tip;
        if (auto similar = similar_subcommand(first)) tip = "a similar subcommand exists: '" + std::string(*similar) + "'";
        return refuse({"unrecognized subcommand '" + first + "'", std::move(tip), root_usage(program)});
    }
    return SubcommandParser(program, *spec).parse(std::span(args).subspan(1));
}

Cli Cli::parse(int argc, char** argv) {
    std::string_view program = "kivo";
    // The first argument may be absent, null or empty, and then the fixed name stays. Otherwise
    // the part after the last slash is shown in usage lines: "/usr/bin/kivo" gives "kivo", and a
    // path ending in a slash falls back to the fixed name.
    if (argc > 0 && argv[0] && *argv[0]) {
        program = argv[0];
        if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
        if (program.empty()) program = "kivo";
    }
    std::vector<std::string> args;
    // The test avoids turning a negative count into a huge unsigned size when argc is 0.
    args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    ParseOutcome outcome = try_parse(args, program);
    if (outcome.parsed) return Cli{outcome.commands};
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
    std::fflush(stdout);
    // Does not return, so callers receive a Cli only for an accepted command line. Objects local
    // to the calling functions are not destroyed on this path.
    std::exit(outcome.exit_status);
}

}  // namespace kivo

#pragma once
// The `kivo` command line: the fixed list of subcommands, their arguments and
// the typed result of parsing. The definition is a table (cli.cpp) so that the
// help texts, order and hidden marks stay exactly as the users and scripts
// that call `kivo` expect.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// One value per subcommand, in the order of the definition table.
enum class Command : std::uint8_t {
    BuildInfo,
    DraftClipboardReply,
    CaptureNote,
    Actions,
    ActionConversation,
    ConfigureInstall,
    CheckCapsHyper,
    Toggle,
    VocabularyGym,
    Doctor,
    ExportHistory,
    Daemon,
    Settings,
    Onboarding,
    History,
    Feedback,
    LastTranscriptionAvailable,
    RecentDictations,
    CopyDictation,
    Tray,
    ReloadConfig,
    ReloadKeys,
    Status,
    PrepareRestart,
    AbortRestart,
    Press,
    Release,
    SuperRelease,
    Start,
    ExecuteStart,
    ExecutePress,
    ExecutionCatalog,
    ExecutionOpen,
    ExecutionUndo,
    ExecutionDismiss,
    DictionaryAccept,
    DictionaryReject,
    DictionaryDiscard,
    Dictionary,
    Stop,
    Cancel,
    Recover,
    SubmitContinue,
    SubmitStop,
    Paste,
    Copy,
    CopyLastTranscription,
    TestStart,
    TestStop,
    Replay,
};

inline constexpr std::size_t kCommandCount = static_cast<std::size_t>(Command::Replay) + 1;
inline constexpr std::uint16_t kDefaultPort = 17843;

// The subcommand's name on the command line (kebab-case).
std::string_view command_name(Command command);

// The chosen subcommand and its arguments. Only the fields of the chosen
// command are meaningful; the others keep their defaults.
struct Commands {
    Command command = Command::Status;
    std::filesystem::path instructions;  // DraftClipboardReply
    std::filesystem::path file;          // CaptureNote
    bool inspect = false;                // ConfigureInstall
    bool applied = false;                // CheckCapsHyper
    bool json = false;                   // Doctor
    bool allow_missing_keys = false;     // Doctor
    std::uint16_t port = kDefaultPort;   // Daemon
    bool headless = false;               // Daemon
    std::string session_id;              // CopyDictation, ExecutionOpen/Undo/Dismiss, Dictionary{Accept,Reject,Discard}
    std::filesystem::path path;          // Replay
};

// What the parser decided: a command to run, or text to print and an exit
// status (help and version: 0 on standard output; refusals: 2 on standard error).
struct ParseOutcome {
    bool parsed = false;
    Commands commands;
    int exit_status = 0;
    std::string out;
    std::string err;
};

struct Cli {
    Commands command;

    // `args` excludes the program path; `program` is the name shown in usage lines.
    static ParseOutcome try_parse(const std::vector<std::string>& args, std::string_view program = "kivo");

    // Parses the process's arguments. Prints and ends the process on help,
    // version or a refused command line.
    static Cli parse(int argc, char** argv);

    // The root help page, as `kivo --help` prints it.
    static std::string help(std::string_view program = "kivo");
};

}  // namespace kivo

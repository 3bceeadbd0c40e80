#include "main/dispatch.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "clipboard_reply/command.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "daemon/run.hpp"
#include "doctor/report.hpp"
#include "execution/catalog.hpp"
#include "execution/notes.hpp"
#include "install_config/install_config.hpp"
#include "main/launcher.hpp"
#include "main/page_commands.hpp"
#include "notes_tool/notes_tool.hpp"
#include "shortcuts/caps_hyper.hpp"
#include "store/store.hpp"
#include "tray/tray.hpp"
#include "vocabulary_gym/gym.hpp"

namespace kivo {

namespace {

// The voice-action catalog as the settings narrow it, indented; nothing is
// printed unless the whole catalog loaded.
void print_execution_catalog(const config::Paths& paths) {
    const auto settings = config::Settings::load(paths);
    std::string text = dump_pretty(execution::configured_tools(paths.config_dir, settings));
    text += '\n';
    write_stdout(text);
}

int run_tray() {
    tray::RunOptions options;
    // The tray runs `kivo recent-dictations` every second: point it at the
    // light launcher when this is the full program started through it.
    if (auto launcher = sibling_launcher()) options.executable = *launcher;
    return tray::run(options);
}

// The daemon's note-capture set-up. The manifest it writes runs the note
// writer as a new process: through the light launcher when this is the full
// program started by it, so the tool keeps working with what the user
// installed as `kivo`.
void init_notes_tool(const config::Paths& paths, const config::Settings& settings) {
    auto executable = sibling_launcher();
    if (!executable) executable = own_executable();
    notes_tool::initialize(paths.config_dir, settings, executable);
}

}  // namespace

int run_command(const Commands& commands) {
    const Command command = commands.command;

    if (auto page = main::page_kind(command)) {
        main::run_page_command(*page, config::Paths::discover());
        return 0;
    }

    switch (command) {
        case Command::ExportHistory:
            store::export_history_command(config::Paths::discover());
            return 0;
        case Command::ExecutionCatalog:
            print_execution_catalog(config::Paths::discover());
            return 0;
        case Command::ConfigureInstall:
            install_config::configure_install_command(commands.inspect);
            return 0;
        case Command::Doctor:
            doctor::doctor_command(commands.json, commands.allow_missing_keys);
            return 0;
        case Command::Tray:
            return run_tray();
        case Command::Daemon:
            // Only the daemon logs: short commands report through their output alone.
            log::install_writer();
            daemon::run(commands.port, commands.headless, init_notes_tool);
            return 0;
        case Command::CheckCapsHyper:
            if (commands.applied)
                shortcuts::verify_caps_hyper();
            else
                shortcuts::check_caps_hyper();
            return 0;
        case Command::DraftClipboardReply:
            // The instructions given to the model are a setting; the
            // --instructions path is accepted for the tool's manifest and
            // never opened.
            clipboard_reply::draft_command();
            return 0;
        case Command::CaptureNote:
            execution::capture_note_command(commands.file, STDIN_FILENO);
            return 0;
        case Command::VocabularyGym:
            vocabulary_gym::command(STDIN_FILENO);
            return 0;
        default:
            break;
    }
    throw Error("kivo " + std::string(command_name(command)) + " has no handler in the full program");
}

}  // namespace kivo

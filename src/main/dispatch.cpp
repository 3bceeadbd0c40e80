#include "main/dispatch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/paths.hpp"
#include "core/build_info.hpp"
#include "core/error.hpp"
#include "main/socket_client.hpp"

namespace kivo {

namespace {

void print_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Error(std::strerror(errno));
}

void print_build_info() {
    std::string line = "{\"build\":\"";
    line += build_info::kBuild;
    line += "\",\"profile\":\"";
    line += build_info::kProfile;
    line += "\",\"version\":\"";
    line += build_info::kVersion;
    line += "\"}\n";
    print_stdout(line);
}

// Commands whose work lives in modules that are not part of this build yet.
[[noreturn]] void unavailable(Command command) {
    throw Error("kivo " + std::string(command_name(command)) + " is not available in this build yet");
}

bool is_page_command(Command command) {
    switch (command) {
        case Command::Settings:
        case Command::Onboarding:
        case Command::History:
        case Command::Feedback:
        case Command::Actions:
        case Command::ActionConversation:
        case Command::Dictionary:
            return true;
        default:
            return false;
    }
}

}  // namespace

void run_command(const Commands& commands) {
    const Command command = commands.command;

    if (cli::is_socket_command(command)) {
        config::Paths paths = config::Paths::discover();
        cli::run_socket_command(commands, paths.runtime_dir);
        return;
    }
    if (is_page_command(command)) {
        config::Paths paths = config::Paths::discover();
        (void)paths;
        unavailable(command);
    }

    switch (command) {
        case Command::BuildInfo:
            print_build_info();
            return;
        case Command::ExportHistory:
        case Command::ExecutionCatalog: {
            config::Paths paths = config::Paths::discover();
            (void)paths;
            unavailable(command);
        }
        case Command::Daemon:
        case Command::ConfigureInstall:
        case Command::CheckCapsHyper:
        case Command::Doctor:
        case Command::DraftClipboardReply:
        case Command::CaptureNote:
        case Command::VocabularyGym:
        case Command::Tray:
            unavailable(command);
        default:
            break;
    }
    throw Error("kivo " + std::string(command_name(command)) + " has no handler");
}

int run_main(int argc, char** argv) {
    // Before anything can create a file: everything this program creates is private.
    ::umask(077);
    Cli cli = Cli::parse(argc, argv);
    try {
        run_command(cli.command);
        return 0;
    } catch (const Error& e) {
        std::string report = format_error_report(e);
        std::fwrite(report.data(), 1, report.size(), stderr);
    } catch (const std::exception& e) {
        std::string report = format_error_report(Error(e.what()));
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    return 1;
}

}  // namespace kivo

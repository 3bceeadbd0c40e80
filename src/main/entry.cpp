#include "main/entry.hpp"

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

void print_build_info() {
    std::string line = "{\"build\":\"";
    line += build_info::kBuild;
    line += "\",\"profile\":\"";
    line += build_info::kProfile;
    line += "\",\"version\":\"";
    line += build_info::kVersion;
    line += "\"}\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        throw Error(std::strerror(errno));
}

}  // namespace

bool is_light_command(Command command) { return command == Command::BuildInfo || cli::is_socket_command(command); }

int run_entry(int argc, char** argv, FullRunner full) {
    // Before anything can create a file: everything this program creates is private.
    ::umask(077);
    const Commands commands = Cli::parse(argc, argv).command;
    try {
        if (commands.command == Command::BuildInfo) {
            print_build_info();
            return 0;
        }
        if (cli::is_socket_command(commands.command)) {
            config::Paths paths = config::Paths::discover();
            cli::run_socket_command(commands, paths.runtime_dir);
            return 0;
        }
        return full(commands, argc, argv);
    } catch (const std::exception& e) {
        print_error_report(e);
    }
    return 1;
}

}  // namespace kivo

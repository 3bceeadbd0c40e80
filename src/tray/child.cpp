#include "tray/child.hpp"

#include "desktop/process.hpp"

namespace kivo::tray {

namespace {

std::vector<std::string> command(const std::string& executable, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(executable);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The tray's children are its own commands: they end by themselves, show their
// own failures, and are waited for without a limit.
desktop::RunOptions untimed(bool capture_stdout) {
    desktop::RunOptions options;
    options.timeout = std::nullopt;
    options.output_cap = std::nullopt;
    options.capture_stdout = capture_stdout;
    options.capture_stderr = false;
    return options;
}

}  // namespace

void run_quietly(const std::string& executable, const std::vector<std::string>& args) {
    try {
        desktop::run_blocking(command(executable, args), untimed(false));
    } catch (const Error&) {
        // A child that cannot start is dropped like one that fails.
    }
}

void start_quietly(std::string executable, std::vector<std::string> args) {
    try {
        desktop::Child::spawn(command(executable, args), {}).reap_in_background();
    } catch (const std::exception&) {
        // Not started, or no thread to reap it with: the menu command is dropped.
    }
}

std::optional<std::string> run_capturing(const std::string& executable, const std::vector<std::string>& args) {
    try {
        auto result = desktop::run_blocking(command(executable, args), untimed(true));
        if (!result.success()) return std::nullopt;
        return std::move(result.out);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace kivo::tray

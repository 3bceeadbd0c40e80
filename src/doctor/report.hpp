#pragma once
// `kivo doctor`: whether this machine is ready to run the service, found
// without starting it, contacting a provider or changing any file. The
// recorder and the clipboard tool are asked about their options (a run of
// each, bounded in time): found on PATH is not enough when they lack one that
// Kivo passes them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"

namespace kivo::doctor {

struct Check {
    std::string name;
    std::string detail;
    bool ok = false;
    bool required = true;
};

struct Report {
    std::vector<Check> checks;
    std::string version;
    std::string build;
    bool ready = false;

    // Runs every check against the resolved (not created) private paths.
    // Cannot fail: each problem is a failed check.
    static Report inspect(const config::Paths& paths);

    // Makes the two provider-key checks optional (an installer lets the
    // application open before keys are added). An unusable key file stays required.
    void allow_missing_keys();

    // The human-readable form, every line ended by a line feed.
    std::string text() const;
    // Pretty (two-space) JSON, keys in report order, without a final line feed.
    std::string json() const;
};

// The long options of `argv` that `help` (a program's --help text) does not
// list as a word of their own, in argv order.
std::vector<std::string> options_missing_from_help(std::string_view help, const std::vector<std::string>& argv);

// The command: resolves the paths, prints the report (JSON or text) on
// standard output and throws kivo::Error("Complete the required setup checks
// before starting Kivo") when the report is not ready.
void doctor_command(bool json, bool allow_missing_keys);

}  // namespace kivo::doctor

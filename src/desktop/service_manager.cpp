#include "desktop/service_manager.hpp"

#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "desktop/async_process.hpp"

namespace kivo::desktop {

namespace {

constexpr auto kLimit = std::chrono::milliseconds(2000);
// busctl's own wait for the reply, inside ours.
constexpr const char* kCallTimeout = "--timeout=2";

// The first line of what busctl printed on failure, without white space at its ends.
std::string first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

}  // namespace

std::vector<std::string> start_scope_arguments(const std::string& unit, const std::string& description,
                                               const std::vector<pid_t>& pids) {
    // busctl writes an array as its length and then its entries, a variant
    // as its signature and then its value (busctl(1), "Parameter formatting").
    std::vector<std::string> args{"--user",
                                  "--quiet",
                                  kCallTimeout,
                                  "call",
                                  "org.freedesktop.systemd1",
                                  "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager",
                                  "StartTransientUnit",
                                  "ssa(sv)a(sa(sv))",
                                  unit,
                                  "fail",
                                  "3",
                                  "Description",
                                  "s",
                                  description,
                                  "CollectMode",
                                  "s",
                                  "inactive-or-failed",
                                  "PIDs",
                                  "au",
                                  std::to_string(pids.size())};
    for (pid_t pid : pids) args.push_back(std::to_string(pid));
    args.emplace_back("0");  // no auxiliary units
    return args;
}

runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids) {
    auto args = start_scope_arguments(unit, description, pids);
    args.insert(args.begin(), "busctl");
    RunOptions options;
    options.timeout = kLimit;
    options.output_cap = 4096;
    options.on_timeout = RunOptions::OnTimeout::Kill;
    RunResult result;
    try {
        result = co_await run(std::move(args), std::move(options));
    } catch (const SpawnError& e) {
        throw e.wrap("could not run busctl");
    }
    if (result.timed_out) throw Error("service manager timed out");
    if (!result.status.success()) {
        auto said = first_line(result.err);
        throw Error(said.empty() ? "busctl failed (" + result.status.text() + ")" : said);
    }
}

}  // namespace kivo::desktop

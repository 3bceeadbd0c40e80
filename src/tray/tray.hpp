#pragma once
// `kivo tray`: the StatusNotifierItem with the pages and the recent
// dictations. The tray never talks to the daemon; it runs this same
// executable as short child commands (`recent-dictations` every second, and
// the page and copy commands from its menu).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tray/menu.hpp"
#include "tray/status_notifier.hpp"

namespace kivo::tray {

// The item's model: the executable every child runs and the list it shows.
class KivoTray : public TrayModel {
public:
    KivoTray(std::string executable, std::vector<RecentDictation> dictations = {})
        : executable_(std::move(executable)), dictations_(std::move(dictations)) {}

    std::string id() const override { return "kivo"; }
    std::string title() const override { return "Kivo"; }
    std::string icon_name() const override { return "kivo-tilde-symbolic"; }
    ToolTip tool_tip() const override { return {"kivo-tilde-symbolic", "Kivo", ""}; }
    std::vector<MenuItem> menu() const override;

    const std::vector<RecentDictation>& dictations() const { return dictations_; }
    void set_dictations(std::vector<RecentDictation> dictations) { dictations_ = std::move(dictations); }

    // `<executable> <subcommand>` with every standard stream on the null
    // device; waits for it and ignores how it ended.
    static void run(const std::string& executable, const std::string& subcommand);
    // `<executable> copy-dictation -- <id>`; "--" keeps an id that starts
    // with "-" from reading as an option.
    static void copy_dictation(const std::string& executable, const std::string& id);

private:
    std::string executable_;
    std::vector<RecentDictation> dictations_;
};

// Runs `<executable> recent-dictations` and returns its list; any failure
// (no start, a non-zero or signal exit, an invalid reply) gives an empty list.
std::vector<RecentDictation> recent_dictations(const std::string& executable);

struct RunOptions {
    // Executable for every child command; empty: this process's own.
    std::filesystem::path executable;
    // Bus to publish on; nullopt: the session bus of the environment.
    std::optional<std::string> bus_address;
    std::chrono::milliseconds refresh_period{1000};
};

// The body of `kivo tray`: publishes the item, refreshes its list every
// period until SIGTERM, then withdraws it and returns 0. Throws kivo::Error
// ("locating the Kivo executable", "starting the Kivo StatusNotifier item",
// or the system error of the SIGTERM subscription) for the caller to report
// with exit status 1. An interrupt keeps its default action.
int run();
int run(const RunOptions& options);

}  // namespace kivo::tray

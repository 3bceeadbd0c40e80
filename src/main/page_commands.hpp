#pragma once
// The seven page commands (`kivo settings`, `kivo history`, ...): find the
// daemon's web port, close the on-screen overlay, and open the page in a
// floating window of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/paths.hpp"
#include "main/cli.hpp"
#include "webapp/open.hpp"

namespace kivo::main {

enum class PageKind { Settings, Onboarding, History, Feedback, Actions, ActionConversation, Dictionary };

// The page command a subcommand stands for, if it is one.
std::optional<PageKind> page_kind(Command command);

struct PageRoute {
    std::string_view page;   // path of the local web page
    bool onboarding_redirect; // opens the setup page while first-run setup is unfinished
    bool strict_port;         // a missing or bad port file is an error instead of 17843
    bool dismisses_overlay;
};
PageRoute page_route(PageKind kind);

inline constexpr std::uint16_t kFallbackPort = 17843;

// The daemon's port from its `port` file. Lenient: any problem gives 17843.
// Strict: a read failure throws the system's error, a bad number the number
// parser's ("invalid digit found in string", ...).
std::uint16_t read_port_lenient(const std::filesystem::path& port_file);
std::uint16_t read_port_strict(const std::filesystem::path& port_file);

// Passes when a socket of our own account listens on 127.0.0.1:`port`.
// Throws kivo::Error cli::kNotRunning when nothing listens there, another
// sentence when another account's socket does, and the lookup's error when
// that cannot be checked.
void check_port_holder(std::uint16_t port);

// Asks the daemon to close the on-screen overlay: writes one `dismiss` request
// to <runtime dir>/kivo.sock and closes the connection without reading the
// reply. Throws kivo::Error when the daemon cannot be reached.
void dismiss_overlay(const config::Paths& paths);

// Runs one page command with the discovered paths; opens the page only at a
// port our own daemon listens on. Throws kivo::Error: the settings' error for
// an unreadable settings file (redirecting pages only), the strict port
// read's error, check_port_holder's, or the page opener's.
void run_page_command(PageKind kind, const config::Paths& paths);
void run_page_command(PageKind kind, const config::Paths& paths, const webapp::OpenTimings& timings);

}  // namespace kivo::main

#include "main/page_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/private_file.hpp"
#include "core/unicode.hpp"
#include "http/peer.hpp"
#include "main/socket_client.hpp"

namespace kivo::main {

namespace {

constexpr std::string_view kOnboardingPage = "/onboarding";

// The whole port file as text; throws the system's error.
std::string read_port_text(const std::filesystem::path& port_file) {
    UniqueFd fd = open_private_file(port_file, O_RDONLY);
    if (!fd) throw Error(std::strerror(errno));
    std::string text;
    char buf[256];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The daemon writes a handful of digits; anything large is not a port file.
        if (text.size() > 4096) break;
    }
    if (!unicode::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

// Decimal text to a port, as the standard number parser reads it: an
// optional "+", then digits only.
std::uint16_t parse_port(std::string_view text) {
    if (text.empty()) throw Error("cannot parse integer from empty string");
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) throw Error("invalid digit found in string");
    std::uint32_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') throw Error("invalid digit found in string");
        if (!too_large) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) too_large = true;
        }
    }
    if (too_large) throw Error("number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<PageKind> page_kind(Command command) {
    switch (command) {
        case Command::Settings: return PageKind::Settings;
        case Command::Onboarding: return PageKind::Onboarding;
        case Command::History: return PageKind::History;
        case Command::Feedback: return PageKind::Feedback;
        case Command::Actions: return PageKind::Actions;
        case Command::ActionConversation: return PageKind::ActionConversation;
        case Command::Dictionary: return PageKind::Dictionary;
        default: return std::nullopt;
    }
}

PageRoute page_route(PageKind kind) {
    switch (kind) {
        case PageKind::Settings: return {"/", true, false, true};
        case PageKind::Onboarding: return {kOnboardingPage, false, false, true};
        case PageKind::History: return {"/history", true, false, true};
        case PageKind::Feedback: return {"/feedback", true, false, true};
        case PageKind::Actions: return {"/execution", true, true, false};
        case PageKind::ActionConversation: return {"/action-conversation", false, true, false};
        case PageKind::Dictionary: return {"/dictionary", true, true, false};
    }
    return {"/", false, false, false};
}

std::uint16_t read_port_lenient(const std::filesystem::path& port_file) {
    std::string text;
    try {
        text = read_port_text(port_file);
    } catch (const Error&) {
        text = std::to_string(kFallbackPort);
    }
    try {
        return parse_port(unicode::trim(text));
    } catch (const Error&) {
        return kFallbackPort;
    }
}

std::uint16_t read_port_strict(const std::filesystem::path& port_file) {
    return parse_port(unicode::trim(read_port_text(port_file)));
}

void check_port_holder(std::uint16_t port) {
    http::ListenerOwner owner;
    try {
        owner = http::listener_owner(port);
    } catch (const Error& e) {
        throw e.wrap("could not check who holds port " + std::to_string(port));
    }
    // With nothing there, any account could take the port in the moment
    // before the browser connects, and be shown in Kivo's window.
    if (!owner.uid) throw Error(cli::kNotRunning, {"nothing listens on 127.0.0.1:" + std::to_string(port)});
    if (*owner.uid != ::geteuid())
        throw Error("Port " + std::to_string(port) +
                    " is held by another account and Kivo is not running; the page was not opened.");
}

void dismiss_overlay(const config::Paths& paths) {
    cli::SocketConnection connection(paths.runtime_dir / "kivo.sock");
    connection.write_all(cli::encode_request_line("dismiss", std::nullopt, std::nullopt));
}

void run_page_command(PageKind kind, const config::Paths& paths) {
    run_page_command(kind, paths, webapp::OpenTimings{});
}

void run_page_command(PageKind kind, const config::Paths& paths, const webapp::OpenTimings& timings) {
    PageRoute route = page_route(kind);
    if (route.onboarding_redirect) {
        const config::Settings settings = config::Settings::inspect(paths);
        if (!settings.onboarding_completed && !settings.onboarding_dismissed)
            route = page_route(PageKind::Onboarding);
    }

    const auto port_file = paths.runtime_dir / "port";
    const std::uint16_t port = route.strict_port ? read_port_strict(port_file) : read_port_lenient(port_file);

    // Only our own daemon's pages are opened: another account's server there
    // would show look-alike pages of its own (a setup page asking for the keys).
    check_port_holder(port);

    if (route.dismisses_overlay) {
        // Closing the overlay is a courtesy: the page opens whether or not the daemon takes it.
        try {
            dismiss_overlay(paths);
        } catch (const std::exception&) {
        }
    }
    webapp::open(port, route.page, timings);
}

}  // namespace kivo::main

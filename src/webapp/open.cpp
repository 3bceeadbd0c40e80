/*
 * Opens a page by launching it through `omarchy` and steering its window with `hyprctl` child
 * processes. `open` first reads the monitor geometry and the addresses of the page's existing
 * windows, then installs a floating rule and launches; that order matters because a window counts
 * as new only by being absent from the earlier set. The setup page is then waited for on the
 * calling thread, while other pages are left to a detached thread. Trouble with Hyprland while
 * querying or placing is swallowed or logged, whereas a failed launch or focus is thrown.
 */
#include "webapp/open.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "desktop/process.hpp"
#include "desktop/window_address.hpp"

namespace kivo::webapp {

namespace {

constexpr const char* kTarget = "kivo::webapp";
// Upper bound, in bytes, on the launcher output held in memory.
constexpr std::size_t kStderrKeep = 4096;

using Clock = std::chrono::steady_clock;

desktop::RunResult hyprctl(std::vector<std::string> args, const OpenTimings& timings) {
    args.insert(args.begin(), "hyprctl");
    desktop::RunOptions options;
    options.timeout = timings.hyprctl_timeout;
    return desktop::run_blocking(args, options);
}

// The client list, or nullopt when Hyprland did not answer with one.
std::optional<Json> clients(const OpenTimings& timings) {
    try {
        auto r = hyprctl({"clients", "-j"}, timings);
        if (!r.success()) return std::nullopt;
        auto parsed = try_parse_json(r.out, DuplicateKeys::KeepLast);
        if (!parsed || !parsed->is_array()) return std::nullopt;
        return parsed;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Invalid UTF-8 shown as U+FFFD, surrounding white space removed.
std::string lenient_text(std::string_view bytes) { return unicode::trim(unicode::encode(unicode::decode(bytes))); }

std::optional<PageGeometry> geometry(const OpenTimings& timings) {
    try {
        auto monitors = hyprctl({"monitors", "-j"}, timings);
        if (!monitors.success()) return std::nullopt;
        auto parsed = try_parse_json(monitors.out, DuplicateKeys::KeepLast);
        if (!parsed) return std::nullopt;
        std::optional<std::string> option;
        // The border is optional: when this query fails, `option` stays empty,
        // `border_from_option` supplies 2, and the geometry is still computed.
        try {
            auto r = hyprctl({"getoption", "general:border_size", "-j"}, timings);
            if (r.success()) option = r.out;
        } catch (const Error&) {
        }
        return page_geometry(*parsed, border_from_option(option));
    } catch (const Error&) {
        return std::nullopt;
    }
}

void install_rule(const PageWindow& page, const std::optional<PageGeometry>& geo, const OpenTimings& timings) {
    std::string failure;
    try {
        auto r = hyprctl({"eval", window_rule(page, geo)}, timings);
        // A successful exit is not enough: the reply must also start with "ok", otherwise its text
        // becomes the logged reason.
        if (r.success() && r.out.starts_with("ok")) return;
        std::string said = r.timed_out ? "Hyprland command timed out" : lenient_text(r.out);
        if (said.empty()) said = lenient_text(r.err);
        failure = "Hyprland rejected the page floating rule: " + said;
    } catch (const desktop::SpawnError&) {
        failure = "Could not contact Hyprland";
    }
    // Only logged, because the launch can go on without the rule: `keep_new_page_floating` still
    // floats the window after it appears.
    log::warn(kTarget, "page_float_rule_unavailable", {{"error", failure}});
}

// Best effort: the result is dropped, so a refusal by Hyprland passes as silently as a failure to
// run the command.
void dispatch_quietly(const std::string& expression, const OpenTimings& timings) {
    try {
        hyprctl({"dispatch", expression}, timings);
    } catch (const Error&) {
    }
}

// What the onboarding launcher says on standard error, kept for its failure message.
struct LauncherErrors {
    // Guards `kept` and `ended`, which the reader thread writes and the waiting thread reads.
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::string kept;
    bool ended = false;

    // Returns what has arrived once the reader finishes or `grace` runs out, whichever is first.
    // The limit is needed because a process that inherited the pipe can hold it open after the
    // launcher itself has exited.
    std::string wait_and_take(std::chrono::milliseconds grace) {
        std::unique_lock lock(mutex);
        ended_cv.wait_for(lock, grace, [&] { return ended; });
        return kept;
    }
};

// Runs on a detached thread until end of file or a read error. It owns the descriptor and shares
// ownership of `errors`, since the waiting side may return while this is still reading.
void read_launcher_errors(UniqueFd fd, std::shared_ptr<LauncherErrors> errors) {
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(errors->mutex);
        // Reading goes on when the buffer is full, so the launcher cannot block on a full pipe.
        // With 4000 bytes kept and 300 just read, `room` is 96 and the other 204 are dropped.
        std::size_t room = kStderrKeep - std::min(kStderrKeep, errors->kept.size());
        errors->kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    {
        std::lock_guard lock(errors->mutex);
        errors->ended = true;
    }
    errors->ended_cv.notify_all();
}

desktop::Child launch(const std::string& address, bool capture_stderr) {
    desktop::Child::Options options;
    options.stderr_mode = capture_stderr ? desktop::Child::Stream::Pipe : desktop::Child::Stream::Null;
    try {
        return desktop::Child::spawn({"omarchy", "launch", "webapp", address}, options);
    } catch (const desktop::SpawnError& e) {
        throw e.wrap("Could not launch the Omarchy web app");
    }
}

void wait_for_setup_window(desktop::Child& launcher, const PageWindow& page,
                           const std::optional<PageGeometry>& geo, const std::set<std::string>& known,
                           const OpenTimings& timings) {
    auto errors = std::make_shared<LauncherErrors>();
    std::thread(read_launcher_errors, std::move(launcher.stderr_fd()), errors).detach();

    // Sampled once before the loop. If Hyprland did not answer here, a launcher that exits
    // successfully ends the wait; if it did, the loop goes on, as the launcher may exit before its
    // window shows.
    const bool hyprland_answers = clients(timings).has_value();
    const auto deadline = Clock::now() + timings.window_wait;
    while (true) {
        if (auto status = launcher.try_wait()) {
            if (!status->success()) {
                std::string said = lenient_text(errors->wait_and_take(timings.stderr_grace));
                throw Error("Could not launch Kivo (" + status->text() + "): " + said);
            }
            // Without Hyprland there is no window to wait for.
            if (!hyprland_answers) return;
        }
        if (auto list = clients(timings)) {
            if (auto window = new_page(*list, page, known)) {
                const auto& address = (*window)["address"].get_ref<const std::string&>();
                if (desktop::valid_target_address(address)) {
                    // Blocks until the window has settled or the keeping time is over, so the
                    // focus request comes after the placement ones.
                    keep_new_page_floating(page, geo, known, timings);
                    focus_page(address, timings);
                    launcher.reap_in_background();
                    return;
                }
            }
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(timings.poll_interval);
        // Checked again after the sleep so that no further round of queries starts past the
        // deadline.
        if (Clock::now() >= deadline) break;
    }
    launcher.reap_in_background();
    throw Error("The Kivo window did not appear. Check your default browser and try again.");
}

}  // namespace

void focus_page(std::string_view address, const OpenTimings& timings) {
    // The address is spliced into a Hyprland expression, so it is checked before any text is built
    // from it.
    if (!desktop::valid_target_address(address)) throw Error("Invalid Kivo window address");
    desktop::RunResult r;
    try {
        r = hyprctl({"dispatch", focus_expression(address)}, timings);
    } catch (const desktop::SpawnError& e) {
        throw Error(e.message());
    }
    if (!r.success() || !r.out.starts_with("ok")) throw Error("Could not focus the Kivo window");
}

// Polls until the new window has been seen for `float_settle`, or until `float_keep` has passed.
// With the defaults, a window first seen at 0.8 s is watched until about 1.8 s, and if none
// appears the loop ends at about 5 s. The window is looked up afresh in each round, so one that
// gets tiled again in that span is floated again.
void keep_new_page_floating(const PageWindow& page, const std::optional<PageGeometry>& geo,
                            const std::set<std::string>& known, const OpenTimings& timings) {
    const auto deadline = Clock::now() + timings.float_keep;
    std::optional<Clock::time_point> first_seen;
    while (Clock::now() < deadline) {
        if (auto list = clients(timings)) {
            if (auto window = new_page(*list, page, known)) {
                if (!first_seen) first_seen = Clock::now();
                auto floating = window->find("floating");
                const auto& address = (*window)["address"].get_ref<const std::string&>();
                // Acts only on an explicit `false`. A window that already floats is neither
                // resized nor moved, so a placement made by the rule stands.
                if (floating != window->end() && floating->is_boolean() && !floating->get<bool>() &&
                    desktop::valid_target_address(address)) {
                    dispatch_quietly(float_expression(address), timings);
                    if (geo) {
                        dispatch_quietly(resize_expression(*geo, address), timings);
                        dispatch_quietly(move_expression(*geo, address), timings);
                    } else {
                        dispatch_quietly(center_expression(address), timings);
                    }
                }
                if (Clock::now() - *first_seen >= timings.float_settle) return;
            }
        }
        std::this_thread::sleep_for(timings.poll_interval);
    }
}

void open(std::uint16_t port, std::string_view path) { open(port, path, OpenTimings{}); }

void open(std::uint16_t port, std::string_view path, const OpenTimings& timings) {
    // The path follows the port directly, so it must bring its own leading slash.
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    const PageWindow page = page_for_path(path);
    const std::optional<PageGeometry> geo = geometry(timings);

    std::set<std::string> known;
    // An unreadable list leaves the set empty, in which case the setup page goes on to a launch.
    if (auto list = clients(timings)) known = page_windows(*list, page);

    if (page.is_onboarding()) {
        for (const auto& existing : known)
            if (desktop::valid_target_address(existing)) return focus_page(existing, timings);
    }

    install_rule(page, geo, timings);
    // Standard error is piped only for the setup page, the one case where a reader is started for
    // it.
    desktop::Child launcher = launch(address, page.is_onboarding());

    if (page.is_onboarding()) return wait_for_setup_window(launcher, page, geo, known, timings);

    launcher.reap_in_background();
    // Captured by value because the detached thread outlives this call and its locals.
    std::thread([page, geo, known, timings] {
        keep_new_page_floating(page, geo, known, timings);
    }).detach();
}

}  // namespace kivo::webapp

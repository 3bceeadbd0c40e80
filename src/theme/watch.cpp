#include "theme/watch.hpp"

#include <sys/stat.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "config_watch/watcher.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "desktop/async_process.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace kivo::theme {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "kivo::theme";
constexpr auto kSettle = 75ms;
constexpr int kAttempts = 4;
constexpr auto kRetryPause = 100ms;
constexpr auto kResolverLimit = 3000ms;

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// HOME as a path without a trailing separator, so that it compares equal,
// component by component, to the same directory reached from the file.
std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    fs::path path(home);
    if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

// One watcher on the file and on every directory above it up to (not
// including) HOME or the root, so that replacing any of them is noticed, plus
// one on the light-mode marker. A path whose directory does not exist yet is
// skipped: an ancestor's watcher sees it appear.
std::vector<runtime::Task<void>> arm(runtime::Executor ex, const fs::path& colors,
                                     const config_watch::PingSender& notices) {
    std::vector<runtime::Task<void>> watchers;
    auto start = [&](const fs::path& path) {
        try {
            watchers.push_back(config_watch::start_file(ex, path, notices));
        } catch (...) {
        }
    };
    const auto home = home_dir();
    for (fs::path path = colors; path.has_parent_path() && path.parent_path() != path; path = path.parent_path()) {
        if (home && path == *home) break;
        start(path);
    }
    start(colors.parent_path() / "light.mode");
    return watchers;
}

// Up to four resolutions 100 ms apart; the palette in force stays when all fail.
runtime::Awaitable<void> refresh(const fs::path& colors, const Publish& publish) {
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::optional<Palette> palette;
        try {
            palette.emplace(co_await resolve(colors));
        } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            last_error = message_of(std::current_exception());
        }
        if (palette) {
            co_await publish(std::move(*palette));
            co_return;
        }
        if (attempt < kAttempts) co_await runtime::sleep_for(kRetryPause);
    }
    log::debug(kTarget, "theme_reload_kept_previous_palette", {{"error", last_error}});
}

}  // namespace

runtime::Awaitable<Palette> resolve(fs::path colors) {
    auto examine = [colors] {
        struct stat st {};
        if (::stat(colors.c_str(), &st) != 0) throw Error(std::strerror(errno));
    };
    co_await runtime::spawn_blocking(std::move(examine));

    desktop::RunOptions options;
    options.timeout = kResolverLimit;
    options.on_timeout = desktop::RunOptions::OnTimeout::Kill;
    std::vector<std::string> argv{"omarchy-theme-color", "--file", colors.string(), "--all"};
    desktop::RunResult result = co_await desktop::run(std::move(argv), std::move(options));
    if (result.timed_out) throw Error("deadline has elapsed");
    if (!result.status.success()) throw Error("Omarchy palette resolver failed");
    if (!unicode::is_valid_utf8(result.out)) throw Error("invalid utf-8 sequence");
    co_return Palette::parse(result.out);
}

runtime::Awaitable<void> watch(fs::path colors, Publish publish) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Holding a sender keeps the channel open: the task ends only when aborted.
    auto [notices, changes] = runtime::channel<config_watch::Ping>(1);
    std::vector<runtime::Task<void>> watchers;
    for (;;) {
        // Re-armed before reading, so a change made meanwhile is seen by the
        // reading that follows; replaced directories get new watchers.
        watchers.clear();
        watchers = arm(ex, colors, notices);
        if (watchers.empty()) log::warn(kTarget, "theme_notifications_unavailable");
        co_await refresh(colors, publish);

        co_await changes.recv();
        // One cycle for the burst of events a theme switch makes.
        co_await runtime::sleep_for(kSettle);
        while (changes.try_recv()) {
        }
    }
}

}  // namespace kivo::theme

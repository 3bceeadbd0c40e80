#include "config_watch/watcher.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <memory>

#include "config_watch/inotify.hpp"
#include "core/error.hpp"
#include "runtime/io.hpp"

namespace kivo::config_watch {
namespace {

PingFn ping_on(const PingSender& sender) {
    return [&sender] {
        auto refused = sender.send_or_refusal(Ping{});
        if (!refused) return PingResult::sent;
        return *refused == runtime::SendError::Full ? PingResult::full : PingResult::closed;
    };
}

runtime::Awaitable<void> watch_loop(std::unique_ptr<runtime::FdWatch> watch, PingSender sender, WatchTarget target) {
    std::vector<std::byte> buffer(kReadBufferSize);
    const PingFn ping = ping_on(sender);
    DirectoryWatch directory(watch->fd(), target.directory);
    auto note = [&directory](std::span<const std::byte> read) { directory.note(read); };
    for (;;) {
        try {
            co_await watch->wait_readable();
        } catch (const boost::system::system_error& e) {
            // An aborted task ends quietly; anything else leaves the user
            // with manual reloads, which the log says.
            if (e.code() == boost::asio::error::operation_aborted) throw;
            log_stop_wait_failed(e.what());
            co_return;
        }
        DrainResult r = drain_events(watch->fd(), buffer, ping, target.name, note);
        if (r.kind != DrainResult::would_block) {
            log_stop(r);
            co_return;
        }
        if (!directory.needs_rewatch()) continue;
        switch (directory.rewatch()) {
            case DirectoryWatch::Rewatch::watching:
                (void)ping();  // the file may have come back with the directory
                break;
            case DirectoryWatch::Rewatch::waiting:
                break;
            case DirectoryWatch::Rewatch::failed:
                log_stop({DrainResult::failed, directory.error()});
                co_return;
        }
    }
}

}  // namespace

void notify_for_events(std::span<const std::byte> buffer, const PingSender& sender, std::string_view watched_name) {
    notify_for_events(buffer, ping_on(sender), watched_name);
}

namespace {

// Sets up the watch (throwing the start errors) and returns its loop.
runtime::Awaitable<void> open_file(runtime::Executor ex, const std::filesystem::path& path, PingSender sender) {
    PingSender owned = std::move(sender);  // dropped on every failure below
    WatchTarget target = split_watch_path(path);
    UniqueFd fd = open_watch(target);
    std::unique_ptr<runtime::FdWatch> watch;
    try {
        watch = std::make_unique<runtime::FdWatch>(ex, std::move(fd));
    } catch (const boost::system::system_error& e) {
        throw system_error("could not register settings watcher", e.code().value());
    } catch (const std::exception&) {
        throw system_error("could not register settings watcher", errno ? errno : EINVAL);
    }
    return watch_loop(std::move(watch), std::move(owned), std::move(target));
}

}  // namespace

runtime::Task<void> start_file(runtime::TaskScope& tasks, const std::filesystem::path& path, PingSender sender) {
    return tasks.spawn(open_file(tasks.executor(), path, std::move(sender)));
}

runtime::Task<void> start_file(runtime::Executor ex, const std::filesystem::path& path, PingSender sender) {
    return runtime::spawn(ex, open_file(ex, path, std::move(sender)));
}

runtime::Task<void> start(runtime::TaskScope& tasks, const std::filesystem::path& config_dir, PingSender sender) {
    return start_file(tasks, config_dir / "settings.json", std::move(sender));
}

}  // namespace kivo::config_watch

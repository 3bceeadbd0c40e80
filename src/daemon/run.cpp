#include "daemon/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/paths.hpp"
#include "config_watch/watcher.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/unix_socket.hpp"
#include "credentials/keys.hpp"
#include "daemon/http/http.hpp"
#include "daemon/ipc.hpp"
#include "daemon/lease.hpp"
#include "daemon/recover.hpp"
#include "daemon/reload.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/hyprland.hpp"
#include "desktop/process.hpp"
#include "execution/manifests.hpp"
#include "runtime/io.hpp"
#include "runtime/select.hpp"
#include "shortcuts/wrapper.hpp"
#include "store/repository.hpp"
#include "store/store.hpp"
#include "theme/watch.hpp"

namespace kivo::daemon {

namespace asio = boost::asio;
namespace rt = kivo::runtime;

namespace {

constexpr const char* kTarget = "kivo::daemon";

// How long the "already running" probe waits for a daemon to take the
// connection. One whose backlog stays full is stuck; it still holds the lease,
// which then refuses the start.
constexpr auto kProbeLimit = std::chrono::seconds(1);

bool daemon_answers(const std::filesystem::path& socket_path) {
    try {
        unix_socket::connect(socket_path, kProbeLimit);
        return true;
    } catch (const Error&) {
        return false;
    }
}

[[noreturn]] void fail_with_system_error() { throw Error(std::strerror(errno)); }

// 127.0.0.1:<port>; returns the listener and the port actually bound.
std::pair<UniqueFd, std::uint16_t> bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail_with_system_error();
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_with_system_error();
    if (::listen(fd.get(), SOMAXCONN) != 0) fail_with_system_error();
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail_with_system_error();
    return {std::move(fd), ntohs(address.sin_port)};
}

// Written whole by a rename, so a client never reads a port file that exists
// but is still empty.
void write_port_file(const std::filesystem::path& path, std::uint16_t port) {
    config::atomic_private_write(path, std::to_string(port));
}

// The key watcher only watches something that is, or will be, a plain file:
// a watch on /dev would fire on every write to /dev/null.
bool key_file_watchable(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}


// Ends when one of the waiter's signals arrives. The task owns the waiter, so
// nothing it waits on can go away under it.
rt::Awaitable<void> wait_signal(std::unique_ptr<rt::SignalWaiter> signals) { (void)co_await signals->wait(); }

// How long the stop waits for the children it ended to be reaped.
constexpr auto kChildrenReaped = std::chrono::seconds(1);
constexpr auto kChildrenPoll = std::chrono::milliseconds(10);

// A helper the service left running (a hung wl-copy, a hyprctl) must not
// outlive it: everything it started and nobody reaped yet is ended.
rt::Awaitable<void> end_children() {
    auto ended = desktop::end_all_children();
    if (ended == 0) co_return;
    const auto deadline = rt::Clock::now() + kChildrenReaped;
    while (desktop::running_children() > 0 && rt::Clock::now() < deadline) co_await rt::sleep_for(kChildrenPoll);
    log::info(kTarget, "children_ended", {{"count", ended}, {"unreaped", desktop::running_children()}});
}

rt::Awaitable<void> shutdown_handshake(App app, const rt::Task<void>& engine) {
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    engine::Envelope message(engine::envelope::Shutdown{std::move(ack_tx)});
    if (co_await app.tx.send(std::move(message))) (void)co_await ack_rx.recv();
    co_await engine.wait();
}

rt::Awaitable<void> publish_theme(std::shared_ptr<rt::RwLock<Status>> status, theme::Palette palette) {
    auto guard = co_await status->write();
    guard->theme = std::move(palette);
}

// The theme watcher, publishing into the live status.
rt::Awaitable<void> watch_theme(std::filesystem::path colors, App app) {
    theme::Publish publish = [status = app.status](theme::Palette palette) {
        return publish_theme(status, std::move(palette));
    };
    co_await theme::watch(std::move(colors), std::move(publish));
}

// A save killed before its rename leaves its temporary file behind: beside
// keys.env that is both API keys, never removed. Only the writer's own names
// go, and outside Kivo's directories only those of Kivo's own files.
void remove_write_leftovers(const config::Paths& paths) {
    std::size_t removed = 0;
    for (const auto& dir : {paths.config_dir, execution::tools_dir(paths.config_dir), paths.data_dir,
                            paths.data_dir / "archive", paths.runtime_dir})
        removed += config::remove_private_write_leftovers(dir);
    std::vector<std::filesystem::path> own_files = {shortcuts::wrapper_path(paths.config_dir),
                                                    shortcuts::backup_path(paths.config_dir)};
    if (auto keys = credentials::Keys::file_path(paths); !credentials::is_dev_null(keys)) own_files.push_back(keys);
    for (const auto& file : own_files)
        removed += config::remove_private_write_leftovers(file.parent_path(), file.filename().native());
    if (removed > 0) log::info(kTarget, "write_leftovers_removed", {{"count", removed}});
}

// The history as the last run left it: sessions it left in progress marked
// interrupted, the rows over the retention limit pruned. While another
// program holds a write lock on the file those writes wait: what to run once
// the lock goes is returned, and the daemon starts without them (the
// reading, and the clean-up of recordings no session owns, are done).
std::optional<DeferredHistoryWork> prepare_history(const config::Paths& paths, std::uint64_t retention_limit) {
    try {
        store::database::Kept history(paths);
        auto interrupted = find_interrupted(history);
        auto write = [interrupted, retention_limit](store::database::Kept& history, const store::AudioInUse& in_use) {
            recover_sessions(history, interrupted, retention_limit);
            store::prune_records(history, retention_limit, in_use);
        };
        try {
            store::repository::LockWaitFor brief(history, store::repository::Repository::LockWait::Brief);
            write(history, {});
            return std::nullopt;
        } catch (const std::exception& e) {
            if (!store::database::is_locked(e)) throw;
            log::warn(kTarget, "history_recovery_deferred",
                      {{"error", store::database::history_error(paths, e).message()},
                       {"sessions", interrupted.size()}});
            return DeferredHistoryWork{.run = std::move(write), .failure = std::current_exception()};
        }
    } catch (const std::exception& e) {
        // What keeps the history file from being used: the user reads
        // which file, why, and the way out, not SQLite's sentence alone.
        throw store::database::history_error(paths, e);
    }
}

ShortcutLabels read_shortcut_labels(const std::filesystem::path& config_dir) {
    auto read = shortcuts::read(config_dir);
    return {std::move(read.dictation), std::move(read.execution)};
}

}  // namespace

rt::Awaitable<void> run(RunOptions options) {
    auto ex = co_await asio::this_coro::executor;

    // The signal handlers go in first: a SIGTERM that arrives while the daemon
    // is still starting is held until the main wait, which then shuts down
    // cleanly (socket and port file removed) instead of dying half-started.
    // A failure here ends the run with the system error.
    std::unique_ptr<rt::SignalWaiter> terminate(new rt::SignalWaiter(ex, {SIGTERM}));
    std::unique_ptr<rt::SignalWaiter> interrupt;
    try {
        interrupt.reset(new rt::SignalWaiter(ex, {SIGINT}));
    } catch (const std::exception& e) {
        log::error(kTarget, "interrupt_handler_unavailable", {{"error", e.what()}});
    }

    // Directories, probe, lease, socket.
    auto paths = config::Paths::discover();
    auto socket_path = paths.runtime_dir / "kivo.sock";
    if (daemon_answers(socket_path)) throw Error("Kivo is already running");
    auto lease = RuntimeLease::acquire(paths.runtime_dir);
    // With the lease held no other daemon writes; nothing of this one has yet.
    remove_write_leftovers(paths);
    {
        std::error_code ec;
        if (std::filesystem::exists(socket_path, ec) && !std::filesystem::remove(socket_path, ec) && ec)
            throw Error(ec.message());
    }
    auto unix_listener = unix_socket::listen(socket_path);

    // Everything from here on runs in one scope: every task started below is
    // aborted and awaited before run() returns (or rethrows a start-up
    // failure), and only then is the lease dropped.
    auto serve = [&](rt::TaskScope& tasks) -> rt::Awaitable<void> {
        // Settings, notes tool, recovery, pruning, submap, canonical settings file, keys.
        auto settings = config::Settings::load(paths);
        settings.validate();
        if (options.init_notes_tool) options.init_notes_tool(paths, settings);
        auto deferred = prepare_history(paths, settings.retention_limit);
        if (!options.headless && options.reset_submap) {
            auto reset = tasks.spawn(options.reset_submap());
            // Apart from the co_await: g++ 12 mishandles a temporary (the
            // error) in an expression that also awaits.
            bool ended = co_await reset.wait_for(options.submap_limit);
            if (!ended || reset.error()) log::warn(kTarget, "startup_submap_recovery_failed");
        }
        if (std::filesystem::exists(paths.config_dir / "settings.json"))
            settings.save_if_current(paths, settings);
        else
            settings.create(paths);
        auto keys = credentials::Keys::load(paths);

        // Web listener, engine channel, provider HTTP client, shared state.
        auto [tcp_listener, bound_port] = bind_loopback(options.port);
        auto [engine_tx, engine_rx] = engine::engine_channel();
        provider_http::Client provider_client(
            provider_http::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
        auto app = App::create(paths, settings, std::move(keys), std::move(engine_tx), bound_port,
                               std::move(provider_client));
        if (deferred) app.history_line->defer(std::move(*deferred));
        app.shortcuts = options.shortcuts;
        app.limits = options.limits;

        // Theme watcher.
        rt::Task<void> theme;
        if (const char* home = std::getenv("HOME"); home && options.theme_watch) {
            theme = tasks.spawn(options.theme_watch(
                std::filesystem::path(home) / ".local/state/omarchy/current/theme/colors.toml", app));
        }

        // Port file.
        write_port_file(paths.runtime_dir / "port", bound_port);

        // Watchers.
        auto [settings_tx, settings_rx] = rt::channel<Ping>(1);
        rt::Task<void> settings_watcher;
        try {
            settings_watcher = config_watch::start(tasks, paths.config_dir, settings_tx);
        } catch (...) {
            log::warn(kTarget, "settings_watcher_unavailable_manual_reload_required",
                      {{"error", kivo::message_of(std::current_exception())}});
        }
        (void)settings_tx.send_or_refusal(Ping{});
        { auto dropped = std::move(settings_tx); }

        auto [keys_tx, keys_rx] = rt::channel<Ping>(1);
        rt::Task<void> keys_watcher;
        auto key_file = credentials::Keys::file_path(paths);
        if (key_file_watchable(key_file)) {
            try {
                keys_watcher = config_watch::start_file(tasks, key_file, std::move(keys_tx));
            } catch (...) {
                log::warn(kTarget, "keys_watcher_unavailable_manual_reload_required",
                          {{"error", kivo::message_of(std::current_exception())}});
            }
        } else {
            log::debug(kTarget, "keys_watcher_skipped", {{"path", key_file.string()}});
            auto dropped = std::move(keys_tx);
        }

        // Reload tasks, engine, socket server.
        auto settings_reload = tasks.spawn(
            reload_task(std::move(settings_rx), app.tx, ReloadKind::Settings, options.quiet_period));
        auto keys_reload =
            tasks.spawn(reload_task(std::move(keys_rx), app.tx, ReloadKind::Keys, options.quiet_period));
        auto engine = tasks.spawn(options.engine(app, std::move(engine_rx), options.headless));
        auto socket_server = tasks.spawn(ipc::serve(tasks, std::move(unix_listener), app));

        log::info(kTarget, "daemon_started", {{"port", bound_port}});
        auto http_body = options.http ? options.http : http::serve;
        auto http = tasks.spawn(http_body(tasks, std::move(tcp_listener), app));

        // Main wait. A missing interrupt handler simply never fires.
        auto on_terminate = tasks.spawn(wait_signal(std::move(terminate)));
        rt::Task<void> on_interrupt;
        if (interrupt) on_interrupt = tasks.spawn(wait_signal(std::move(interrupt)));
        bool unexpected = false;
        bool engine_ended = false;
        rt::SelectOptions in_turn{.random_start = true};
        auto interrupted = rt::when(on_interrupt.valid(), on_interrupt);
        auto first = co_await rt::select(in_turn, on_terminate, interrupted, http, engine, socket_server, options.stop);
        switch (first.index()) {
            case 2:
                log::error(kTarget, "http_server_stopped");
                unexpected = true;
                break;
            case 3:
                log::error(kTarget, "session_actor_stopped");
                unexpected = true;
                engine_ended = true;
                break;
            case 4:
                log::error(kTarget, "socket_server_stopped");
                unexpected = true;
                break;
            default:
                break;
        }

        // Shutdown. Every wait below has its limit.
        app.cancel->exchange(true);
        socket_server.abort();
        http.abort();
        if (!engine_ended) {
            auto handshake = tasks.spawn(shutdown_handshake(app, engine));
            if (!co_await handshake.wait_for(options.shutdown_limit)) {
                unexpected = true;
                handshake.abort();
                engine.abort();
                (void)co_await engine.wait_for(options.task_end_limit);
                log::error(kTarget, "shutdown_timed_out");
            }
        }
        settings_watcher.abort();
        keys_watcher.abort();
        settings_reload.abort();
        keys_reload.abort();
        theme.abort();
        if (!options.headless && options.reset_submap) {
            // Its error is of no use any more; its end is awaited for a while.
            auto reset = tasks.spawn(options.reset_submap());
            if (!co_await reset.wait_for(options.submap_limit)) reset.abort();
        }
        // A restore or a hand-over of the clipboard under way may end first:
        // what it leaves on the clipboard then outlives the daemon.
        co_await desktop::finish_clipboard_work(co_await rt::asio::this_coro::executor);
        co_await end_children();
        log::info(kTarget, "daemon_stopped");
        if (unexpected) throw Error(kStoppedUnexpectedly);
    };
    co_await rt::scoped(options.task_end_limit, std::move(serve));
}

namespace {

// Blocks this large (a relayed feedback conversation, an exported history)
// get mappings of their own, which go back to the system when freed. By
// default the allocator raises this threshold to the largest block freed so
// far; the next such blocks then come from the threads' arenas, whose free
// tops malloc_trim does not hand back, and every arena that ever held one
// document, accepted or refused, keeps its size for good.
constexpr int kOwnMappingBytes = 1 << 20;

void map_large_blocks_apart() {
    if (::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) != 1) log::warn(kTarget, "allocator_threshold_unchanged");
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const auto soft = limit.rlim_cur;
    // The programs we start keep the limit we were started with.
    if (!desktop::set_child_descriptor_limit(soft))
        log::warn(kTarget, "child_descriptor_limit_unavailable", {{"soft", static_cast<std::uint64_t>(soft)}});
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log::warn(kTarget, "descriptor_limit_unchanged",
                  {{"soft", static_cast<std::uint64_t>(soft)}, {"error", std::string(std::strerror(errno))}});
}

}  // namespace

void run(std::uint16_t port, bool headless, NotesToolInit init_notes_tool) {
    // The user service's soft limit (1,024) is a default for programs that
    // still use select(); the daemon does not, and every connection, history
    // file and program it starts takes descriptors from the same table. The
    // programs themselves start with the default.
    raise_descriptor_limit();
    map_large_blocks_apart();
    runtime::Runtime process_runtime(kRuntimeThreads);
    RunOptions options;
    options.port = port;
    options.headless = headless;
    options.init_notes_tool = std::move(init_notes_tool);
    options.theme_watch = watch_theme;
    options.shortcuts = read_shortcut_labels;
    options.reset_submap = [] { return desktop::submap("reset"); };
    process_runtime.block_on(run(std::move(options)));
}

int run_command(std::uint16_t port, bool headless) {
    ::umask(077);
    runtime::init_process();
    log::install_writer();
    try {
        run(port, headless);
        return 0;
    } catch (const std::exception& e) {
        print_error_report(e);
    }
    return 1;
}

}  // namespace kivo::daemon

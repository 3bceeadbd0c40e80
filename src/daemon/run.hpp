#pragma once
// The life of `kivo daemon`: start-up in its fixed order, the main wait,
// and the bounded shutdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/fd.hpp"
#include "daemon/app.hpp"
#include "daemon/engine/engine.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon {

inline constexpr const char* kStoppedUnexpectedly = "Kivo stopped unexpectedly; inspect the service journal";

// One-time set-up of the note-capture tool; its error ends the start.
using NotesToolInit = std::function<void(const config::Paths&, const config::Settings&)>;

// The pieces of start-up that belong to other subsystems, and the waits tests
// shorten. The defaults are what `kivo daemon` runs.
struct RunOptions {
    std::uint16_t port = 17843;
    bool headless = false;

    // Session engine task body.
    engine::EngineBody engine = engine::run;
    // Serves the web interface on the bound 127.0.0.1 listener, each
    // connection a task of the given scope (runtime::accept_loop); ends only
    // when serving ends. The default is the web server (http::serve).
    std::function<runtime::Awaitable<void>(runtime::TaskScope& connections, UniqueFd listener, App app)> http;
    // Returns the compositor to its default submap (skipped when headless).
    std::function<runtime::Awaitable<void>()> reset_submap;
    NotesToolInit init_notes_tool;
    // Desktop theme watcher task body; none when empty.
    std::function<runtime::Awaitable<void>(std::filesystem::path colors, App app)> theme_watch;
    ShortcutsReader shortcuts;

    // Set to stop the daemon as SIGTERM would.
    runtime::Event stop;

    std::chrono::milliseconds shutdown_limit{8000};
    // How long aborted tasks may take to end (the engine after a late
    // handshake, and every task at the very end), and the longest wait for
    // the compositor's submap reset.
    std::chrono::milliseconds task_end_limit{2000};
    std::chrono::milliseconds submap_limit{6000};
    std::chrono::milliseconds quiet_period{250};
    Limits limits;
};

// Worker threads of the daemon's runtime. Its tasks are I/O-bound and file and
// SQLite work goes to the blocking pool; every further idle worker turns more
// of a request's steps into cross-thread wake-ups (status round trips on the
// socket from 8 clients, bench_daemon_socket on a busy 8-core machine: about
// 12,000/s with 2 workers, 11,000/s with 4, 7,000/s with 8).
inline constexpr unsigned kRuntimeThreads = 2;

// Runs the daemon on the calling coroutine's runtime until SIGTERM, an
// interrupt, or the end of a component. Throws kivo::Error with the failing
// step's own message, or kStoppedUnexpectedly.
runtime::Awaitable<void> run(RunOptions options);

// Blocking form for the process entry: runs the daemon on a runtime of its own.
void run(std::uint16_t port, bool headless, NotesToolInit init_notes_tool = {});

// The whole `kivo daemon` command: umask 077, the JSON log writer (filter from
// KIVO_LOG, default kivo=info), the daemon, and on failure the error report on
// standard error. Returns the exit status.
int run_command(std::uint16_t port, bool headless);

}  // namespace kivo::daemon

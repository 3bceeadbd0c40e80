#include "tray/tray.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/error.hpp"
#include "tray/child.hpp"

namespace kivo::tray {

std::vector<MenuItem> KivoTray::menu() const {
    auto page = [this](const char* label, const char* subcommand) {
        return MenuItem{MenuItem::Kind::Standard, label, true,
                        [executable = executable_, subcommand] { start_quietly(executable, {subcommand}); }};
    };
    std::vector<MenuItem> items{
        page("Settings\u2026", "settings"),
        page("History\u2026", "history"),
        page("Feedback\u2026", "feedback"),
        MenuItem::separator(),
        MenuItem{MenuItem::Kind::Standard, "Recent dictations", false, {}},
        MenuItem::separator(),
    };
    if (dictations_.empty()) {
        items.push_back(MenuItem{MenuItem::Kind::Standard, "No recent dictations", false, {}});
        return items;
    }
    for (const auto& dictation : dictations_) {
        items.push_back(MenuItem{MenuItem::Kind::Standard, dictation_label(dictation.preview), true,
                                 [executable = executable_, id = dictation.id] {
                                     start_quietly(executable, {"copy-dictation", "--", id});
                                 }});
    }
    return items;
}

void KivoTray::run(const std::string& executable, const std::string& subcommand) {
    run_quietly(executable, {subcommand});
}

void KivoTray::copy_dictation(const std::string& executable, const std::string& id) {
    run_quietly(executable, {"copy-dictation", "--", id});
}

std::vector<RecentDictation> recent_dictations(const std::string& executable) {
    auto output = run_capturing(executable, {"recent-dictations"});
    if (!output) return {};
    auto parsed = parse_recent_dictations(*output);
    return parsed ? std::move(*parsed) : std::vector<RecentDictation>{};
}

namespace {

std::string own_executable() {
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) throw system_error("locating the Kivo executable", errno);
    if (static_cast<std::size_t>(n) >= path.size()) throw system_error("locating the Kivo executable", ENAMETOOLONG);
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// SIGTERM arrives on whichever thread the kernel picks; its handler only
// wakes the tray loop through a pipe.
std::atomic<int> sigterm_pipe{-1};

extern "C" void on_sigterm(int) {
    int saved = errno;
    int fd = sigterm_pipe.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// The handler's pipe lives as long as the process: a handler still running
// on another thread when a subscription ends must never write to a
// descriptor closed, and perhaps reused, since.
struct SigtermPipe {
    int read_end = -1;
    int write_end = -1;
};

const SigtermPipe& sigterm_pipe_ends() {
    static const SigtermPipe ends = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Error(std::strerror(errno));
        return SigtermPipe{fds[0], fds[1]};
    }();
    return ends;
}

// The SIGTERM subscription; restores the previous disposition when dropped.
class SigtermSubscription {
public:
    SigtermSubscription() : ends_(sigterm_pipe_ends()) {
        // A SIGTERM of an earlier subscription is not this one's.
        char stale[64];
        while (::read(ends_.read_end, stale, sizeof stale) > 0) {
        }
        sigterm_pipe.store(ends_.write_end);
        struct sigaction action {};
        action.sa_handler = on_sigterm;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGTERM, &action, &previous_) != 0) {
            int err = errno;
            sigterm_pipe.store(-1);
            throw Error(std::strerror(err));
        }
    }
    ~SigtermSubscription() {
        ::sigaction(SIGTERM, &previous_, nullptr);
        sigterm_pipe.store(-1);
    }
    SigtermSubscription(const SigtermSubscription&) = delete;
    SigtermSubscription& operator=(const SigtermSubscription&) = delete;

    int fd() const { return ends_.read_end; }

private:
    const SigtermPipe& ends_;
    struct sigaction previous_ {};
};

// Waits until `deadline` (true) or a SIGTERM (false); a SIGTERM that is
// already pending wins over a tick that is already due only by chance, as
// both are ready.
bool wait_for_tick(int sigterm_fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        pollfd fd{sigterm_fd, POLLIN, 0};
        int ready = ::poll(&fd, 1, timeout);
        if (ready > 0) return false;
        if (ready == 0) return true;
        if (errno != EINTR) return true;
    }
}

}  // namespace

int run() { return run(RunOptions{}); }

int run(const RunOptions& options) {
    std::string executable = options.executable.empty() ? own_executable() : options.executable.string();

    std::unique_ptr<StatusNotifierItem> item;
    try {
        item = StatusNotifierItem::publish(std::make_unique<KivoTray>(executable), PublishOptions{options.bus_address});
    } catch (const Error&) {
        rethrow_with_context("starting the Kivo StatusNotifier item");
    }

    SigtermSubscription sigterm;

    // A one-second ticker whose first tick is due at once; ticks missed while
    // a refresh ran fall due immediately, one after another.
    std::vector<RecentDictation> last_handed_over;
    auto next_tick = std::chrono::steady_clock::now();
    while (wait_for_tick(sigterm.fd(), next_tick)) {
        next_tick += options.refresh_period;
        auto fresh = recent_dictations(executable);
        if (fresh == last_handed_over) continue;
        last_handed_over = fresh;
        item->update([list = std::move(fresh)](TrayModel& model) mutable {
            static_cast<KivoTray&>(model).set_dictations(std::move(list));
        });
    }

    item->shutdown();
    return 0;
}

}  // namespace kivo::tray

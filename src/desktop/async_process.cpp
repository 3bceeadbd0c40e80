#include "desktop/async_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace kivo::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::Awaitable;
using runtime::race_branch;
using runtime::TimePoint;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a child killed at its time-out may take to be reaped before it is
// left to the background reaper (a child stuck in the kernel ignores SIGKILL).
constexpr auto kKillReapLimit = std::chrono::seconds(1);

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Hands `fd` to a descriptor of the runtime; the fd is closed if that fails.
std::optional<Descriptor> adopt(runtime::Executor ex, UniqueFd fd) {
    if (!fd) return std::nullopt;
    Descriptor d(ex);
    boost::system::error_code ec;
    d.assign(fd.get(), ec);
    if (ec) return std::nullopt;
    fd.release();
    // Reads after the child's exit must not wait for a descendant that still
    // holds the pipe; the asynchronous operations handle would_block themselves.
    d.non_blocking(true, ec);
    return d;
}

[[noreturn]] void throw_io_error(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw Error(ec.message());
}

// Suspends until cancelled.
Awaitable<void> park() {
    asio::steady_timer forever(co_await asio::this_coro::executor, TimePoint::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Blocks SIGPIPE on this thread while a private io_context writes to a child,
// for callers in processes that never set up the runtime.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                timespec zero{0, 0};
                ::sigtimedwait(&set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

struct Process::Impl {
    Impl(runtime::Executor ex, Child c, bool kill) : child(std::move(c)), kill_on_drop(kill) {
        in = adopt(ex, std::move(child.stdin_fd()));
        out = adopt(ex, std::move(child.stdout_fd()));
        err = adopt(ex, std::move(child.stderr_fd()));
        pidfd = adopt(ex, UniqueFd(open_pidfd(child.pid())));
        if (!pidfd) poll_timer.emplace(ex);
    }

    ~Impl() {
        std::lock_guard lock(mutex);
        try {
            if (child.try_wait()) return;
            if (kill_on_drop) ::kill(-child.pid(), SIGKILL);
            child.reap_in_background();
        } catch (...) {
            // Nothing to wait with: the child stays a zombie until we exit.
        }
    }

    std::optional<ExitStatus> reap() {
        std::lock_guard lock(mutex);
        return child.try_wait();
    }

    // Signals `target` unless the child has been reaped (its pid may be reused then).
    void send(pid_t target, int sig) {
        std::lock_guard lock(mutex);
        if (!child.try_wait()) ::kill(target, sig);
    }

    Descriptor* output(Output from) {
        auto& d = from == Output::Stdout ? out : err;
        return d ? &*d : nullptr;
    }

    // Takes what is already in the pipe without waiting for more.
    void drain(Output from, std::string& sink, const std::optional<std::size_t>& cap, bool& truncated);

    std::mutex mutex;  // the child's status against signals from other threads
    Child child;
    bool kill_on_drop;
    std::optional<Descriptor> in, out, err, pidfd;
    std::optional<asio::steady_timer> poll_timer;  // without a pidfd
};

namespace {

void keep(std::string& sink, const char* data, std::size_t n, const std::optional<std::size_t>& cap,
          bool& truncated) {
    std::size_t room = cap ? (sink.size() < *cap ? *cap - sink.size() : 0) : n;
    std::size_t kept = std::min(room, n);
    sink.append(data, kept);
    if (kept < n) truncated = true;
}

// Reads what `fd` (non-blocking) holds now into `sink`. False once the stream
// has ended or broken.
bool read_available(int fd, std::string& sink, const std::optional<std::size_t>& cap, bool& truncated) {
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            keep(sink, buf, static_cast<std::size_t>(n), cap, truncated);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

void Process::Impl::drain(Output from, std::string& sink, const std::optional<std::size_t>& cap, bool& truncated) {
    Descriptor* d = output(from);
    if (!d || !d->is_open()) return;
    // The descriptor is non-blocking (see adopt).
    read_available(d->native_handle(), sink, cap, truncated);
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::spawn(runtime::Executor executor, const std::vector<std::string>& argv, Options options) {
    Child::Options child_options;
    child_options.stdin_mode = options.stdin_mode;
    child_options.stdout_mode = options.stdout_mode;
    child_options.stderr_mode = options.stderr_mode;
    child_options.env = std::move(options.env);
    child_options.new_process_group = true;
    child_options.stdout_pipe_size = options.stdout_pipe_size;
    child_options.stdin_file = options.stdin_file;
    Child child = Child::spawn(argv, child_options);
    return Process(std::make_shared<Impl>(executor, std::move(child), options.kill_on_drop));
}

pid_t Process::pid() const { return impl_->child.pid(); }

bool Process::has_output(Output from) const { return impl_->output(from) != nullptr; }

Awaitable<std::size_t> Process::read_some(Output from, std::span<char> buffer) {
    Descriptor* d = impl_->output(from);
    if (!d) throw Error("the child's output is not a pipe");
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw_io_error(ec);
    co_return n;
}

namespace {

// The error of a failed write, or null once every byte was taken.
Awaitable<std::exception_ptr> write_bytes(Descriptor& in, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::make_exception_ptr(Error(ec.message()));
    co_return nullptr;
}

}  // namespace

namespace {

// The write racing its deadline, owning what it uses; nullopt: the deadline came first.
Awaitable<std::optional<std::exception_ptr>> write_before(std::shared_ptr<Process::Impl> impl, std::string bytes,
                                                          TimePoint deadline) {
    co_return co_await runtime::before(deadline, write_bytes(*impl->in, bytes));
}

}  // namespace

Awaitable<bool> Process::write_all(std::string_view bytes, std::optional<TimePoint> deadline) {
    if (!impl_->in || !impl_->in->is_open()) throw Error("the child's input is not a pipe");
    std::exception_ptr failure;
    if (!deadline) {
        failure = co_await write_bytes(*impl_->in, bytes);
    } else {
        auto outcome = co_await runtime::isolated(write_before(impl_, std::string(bytes), *deadline));
        if (!outcome) co_return false;
        failure = *outcome;
    }
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

void Process::close_stdin() {
    if (impl_->in) {
        boost::system::error_code ec;
        impl_->in->close(ec);
    }
}

UniqueFd Process::take_output(Output from) {
    auto& d = from == Output::Stdout ? impl_->out : impl_->err;
    if (!d || !d->is_open()) return UniqueFd();
    UniqueFd fd(d->release());
    d.reset();
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void Process::close_output(Output from) {
    if (Descriptor* d = impl_->output(from)) {
        boost::system::error_code ec;
        d->close(ec);
    }
}

std::optional<ExitStatus> Process::try_wait() { return impl_->reap(); }

namespace {

Awaitable<ExitStatus> wait_shared(std::shared_ptr<Process::Impl> impl) {
    while (true) {
        if (auto status = impl->reap()) co_return *status;
        if (impl->pidfd) {
            auto [ec] = co_await impl->pidfd->async_wait(Descriptor::wait_read, kTuple);
            if (ec) throw_io_error(ec);
        } else {
            impl->poll_timer->expires_after(std::chrono::milliseconds(5));
            auto [ec] = co_await impl->poll_timer->async_wait(kTuple);
            if (ec) throw_io_error(ec);
        }
    }
}

Awaitable<std::optional<ExitStatus>> wait_before(std::shared_ptr<Process::Impl> impl, TimePoint deadline) {
    if (auto status = co_await runtime::before(deadline, wait_shared(impl))) co_return status;
    co_return impl->reap();
}

}  // namespace

Awaitable<ExitStatus> Process::wait() { co_return co_await wait_shared(impl_); }

Awaitable<std::optional<ExitStatus>> Process::wait_until(TimePoint deadline) {
    if (auto status = impl_->reap()) co_return status;
    co_return co_await runtime::isolated(wait_before(impl_, deadline));
}

void Process::signal(int sig) const { impl_->send(impl_->child.pid(), sig); }

void Process::kill() const { impl_->send(-impl_->child.pid(), SIGKILL); }

void Process::leave_running_when_dropped() {
    std::lock_guard lock(impl_->mutex);
    impl_->kill_on_drop = false;
}

namespace {

// A cap past a mebibyte is for a clipboard's worth of output: such a run
// gets a larger pipe and reads in larger steps (each step is a resumption,
// and each full pipe a hand-over between the child and us).
constexpr std::size_t kLargeOutput = std::size_t{1} << 20;
bool large_output(const std::optional<std::size_t>& cap) { return cap && *cap > kLargeOutput; }

// Reads one output stream to its end, then waits to be cancelled: only the
// child's exit or the time limit ends a run.
Awaitable<void> collect(Process& p, Process::Output from, std::string& sink, std::optional<std::size_t> cap,
                        bool& truncated, bool piped, bool kill_over_cap = false) {
    if (piped) {
        std::vector<char> buf(large_output(cap) ? kLargeOutput / 4 : 16384);
        try {
            while (std::size_t n = co_await p.read_some(from, buf)) {
                keep(sink, buf.data(), n, cap, truncated);
                if (truncated && kill_over_cap) {
                    p.kill();
                    break;
                }
            }
        } catch (const Error&) {
            // A broken stream ends the collection; the exit status tells the rest.
        }
    }
    co_await park();
}

Awaitable<void> feed(Process& p, const std::optional<std::string>& input) {
    if (input) {
        try {
            if (!input->empty()) co_await p.write_all(*input);
        } catch (const Error&) {
            // The child stopped reading (EPIPE); its exit status tells the rest.
        }
        p.close_stdin();
    }
    co_await park();
}

Awaitable<void> limit(std::optional<std::chrono::milliseconds> timeout, TimePoint start) {
    if (timeout)
        co_await runtime::sleep_until(start + *timeout);
    else
        co_await park();
}

Awaitable<ExitStatus> exited(Process& p) { co_return co_await p.wait(); }

}  // namespace

Awaitable<RunResult> run(std::vector<std::string> argv, RunOptions options) {
    // The time limit counts from here: the task's first turn is part of the run.
    const auto start = runtime::Clock::now();
    co_return co_await runtime::isolated(run_here(std::move(argv), std::move(options), start));
}

Awaitable<RunResult> run_here(std::vector<std::string> argv, RunOptions options, std::optional<TimePoint> asked) {
    const auto start = asked.value_or(runtime::Clock::now());
    Process::Options spawn_options;
    spawn_options.stdin_mode = options.stdin_data ? Process::Stream::Pipe : Process::Stream::Null;
    spawn_options.stdout_mode = options.capture_stdout ? Process::Stream::Pipe : Process::Stream::Null;
    spawn_options.stderr_mode = options.capture_stderr ? Process::Stream::Pipe : Process::Stream::Null;
    spawn_options.env = options.env;
    spawn_options.kill_on_drop = options.on_timeout == RunOptions::OnTimeout::Kill;
    if (large_output(options.output_cap)) spawn_options.stdout_pipe_size = kLargeOutput;
    Process p = Process::spawn(co_await asio::this_coro::executor, argv, std::move(spawn_options));

    RunResult result;
    const auto cap = options.output_cap;
    auto first = co_await (race_branch(exited(p)) ||
                           race_branch(collect(p, Process::Output::Stdout, result.out, cap, result.out_truncated,
                                               options.capture_stdout, options.kill_over_cap)) ||
                           race_branch(collect(p, Process::Output::Stderr, result.err, cap, result.err_truncated,
                                               options.capture_stderr)) ||
                           race_branch(feed(p, options.stdin_data)) || race_branch(limit(options.timeout, start)));
    if (first.index() == 0) {
        result.status = std::get<0>(first);
        // What the child wrote just before it exited is still in the pipes.
        p.impl_->drain(Process::Output::Stdout, result.out, cap, result.out_truncated);
        p.impl_->drain(Process::Output::Stderr, result.err, cap, result.err_truncated);
        co_return result;
    }
    result.timed_out = true;
    if (options.on_timeout == RunOptions::OnTimeout::Kill) {
        p.kill();
        co_await p.wait_until(runtime::Clock::now() + kKillReapLimit);
    }
    co_return result;
}

namespace {

// A run with no time limit, nothing to feed and at most one stream to read
// needs no reactor: the tray's refresh is one every second, all day. The end
// is the same as the runner's: the child's exit, after which what is in the
// pipe is taken and a descendant still holding it is not waited for.
std::optional<RunResult> run_without_reactor(const std::vector<std::string>& argv, const RunOptions& options) {
    if (options.timeout || options.stdin_data || (options.capture_stdout && options.capture_stderr))
        return std::nullopt;
    Child::Options spawn_options;
    spawn_options.stdout_mode = options.capture_stdout ? Child::Stream::Pipe : Child::Stream::Null;
    spawn_options.stderr_mode = options.capture_stderr ? Child::Stream::Pipe : Child::Stream::Null;
    spawn_options.env = options.env;
    Child child = Child::spawn(argv, spawn_options);
    RunResult result;
    UniqueFd* pipe = options.capture_stdout   ? &child.stdout_fd()
                     : options.capture_stderr ? &child.stderr_fd()
                                              : nullptr;
    if (pipe && *pipe) {
        std::string& sink = options.capture_stdout ? result.out : result.err;
        bool& truncated = options.capture_stdout ? result.out_truncated : result.err_truncated;
        UniqueFd pidfd(open_pidfd(child.pid()));
        int flags = ::fcntl(pipe->get(), F_GETFL);
        if (flags >= 0) ::fcntl(pipe->get(), F_SETFL, flags | O_NONBLOCK);
        bool open = true;
        while (open) {
            pollfd fds[2] = {{pipe->get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
            // Without a pidfd (an old kernel) the exit is looked for every 10 ms.
            int ready = ::poll(fds, pidfd ? 2 : 1, pidfd ? -1 : 10);
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents) open = read_available(pipe->get(), sink, options.output_cap, truncated);
            if (truncated && options.kill_over_cap && options.capture_stdout) {
                ::kill(-child.pid(), SIGKILL);  // its own process group, as spawned above
                break;
            }
            bool ended = pidfd ? fds[1].revents != 0 : child.try_wait().has_value();
            if (ended) {
                if (open) read_available(pipe->get(), sink, options.output_cap, truncated);
                break;
            }
        }
    }
    result.status = child.wait();
    return result;
}

}  // namespace

RunResult run_blocking(const std::vector<std::string>& argv, const RunOptions& options) {
    if (auto result = run_without_reactor(argv, options)) return std::move(*result);
    asio::io_context context(1);
    std::optional<RunResult> result;
    std::exception_ptr error;
    SigpipeBlock sigpipe;
    asio::co_spawn(context, run_here(argv, options), [&](std::exception_ptr e, RunResult r) {
        if (e)
            error = e;
        else
            result = std::move(r);
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace kivo::desktop

#include "runtime/runtime.hpp"

#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "runtime/io.hpp"
#include "runtime/owned_thread.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup.hpp"

namespace kivo::runtime {

namespace {

// The blocking pool of one io_context, created on first use and joined when the
// runtime shuts down. Its threads are its own rather than an Asio
// thread_pool's: a thread_pool whose constructor the system refuses a thread
// waits for the threads it did start, which never end.
class BlockingPool : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    static constexpr std::size_t kThreads = 8;

    explicit BlockingPool(asio::execution_context& context)
        : service(context), work_(asio::make_work_guard(jobs_)) {}

    asio::io_context& pool() {
        if (!full_.load(std::memory_order_acquire)) start_threads();
        return jobs_;
    }

    // Jobs already running finish; the others are dropped.
    void join() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        work_.reset();
        jobs_.stop();
        // No thread is added once stopped.
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void shutdown() override { join(); }

    // Fewer threads than asked for are enough to go on with; none is an error.
    void start_threads() {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        try {
            while (threads_.size() < kThreads) threads_.push_back(start_thread([this] { jobs_.run(); }));
            full_.store(true, std::memory_order_release);
        } catch (const Error&) {
            if (threads_.empty()) throw;
        }
    }

    asio::io_context jobs_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::atomic<bool> full_{false};
    bool stopped_ = false;
};

asio::execution_context::id BlockingPool::id;

}  // namespace

void init_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::thread start_thread(std::function<void()> fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        throw kivo::system_error("Could not start a thread", e.code().value());
    }
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
    init_process();
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.push_back(start_thread([this] { io_.run(); }));
    } catch (const Error&) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Before the context goes: a thread of its own that signals an event
    // after that would wake a coroutine on freed memory.
    detail::end_owned_threads(io_);
    if (asio::has_service<BlockingPool>(io_)) asio::use_service<BlockingPool>(io_).join();
}

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand engine(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

namespace detail {

asio::io_context& blocking_pool(const Executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingPool>(context).pool();
}

Awaitable<void> throw_if_cancelled_now() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

Executor runtime_executor(Executor ex) {
    for (;;) {
        if (auto* s = ex.target<asio::strand<Executor>>())
            ex = s->get_inner_executor();
        else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
            ex = s->get_inner_executor();
        else
            return ex;
    }
}

}  // namespace detail

bool is_abort(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

void rethrow_if_aborted() {
    auto current = std::current_exception();
    if (is_abort(current)) std::rethrow_exception(current);
}

Awaitable<void> sleep_for(Duration d) { co_await sleep_until(Clock::now() + d); }

Awaitable<void> sleep_until(TimePoint t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------

TaskScope::TaskScope(Executor ex)
    : executor_(detail::runtime_executor(std::move(ex))), shared_(std::make_shared<Shared>()) {}

TaskScope::~TaskScope() {
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        for (auto& [key, control] : shared_->tasks) tasks.push_back(control);
    }
    for (auto& t : tasks) detail::TaskControl::abort(t);
}

bool TaskScope::adopt(std::shared_ptr<detail::TaskControl> control) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
    auto* key = control.get();
    shared_->tasks.emplace(key, std::move(control));
    return true;
}

void TaskScope::abort_running() {
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& [key, control] : shared_->tasks) tasks.push_back(control);
    }
    for (auto& t : tasks) detail::TaskControl::abort(t);
}

std::size_t TaskScope::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->tasks.size();
}

Awaitable<bool> TaskScope::close(Duration limit) {
    auto shared = shared_;
    auto deadline = Clock::now() + limit;
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
        for (auto& [key, control] : shared->tasks) tasks.push_back(control);
    }
    for (auto& t : tasks) detail::TaskControl::abort(t);
    // The waits below must not be cut short by an abort of the caller: the
    // tasks may borrow from the caller's frame.
    bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool all_ended = true;
    for (auto& t : tasks) {
        if (!co_await detail::wait_uncancellable(t->done, deadline)) {
            all_ended = false;
            break;
        }
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return all_ended;
}

// ---------------------------------------------------------------------------

FdWatch::FdWatch(Executor ex, UniqueFd fd) : stream_(ex) {
    stream_.assign(fd.get());  // throws with the descriptor still owned by `fd`
    fd.release();
    stream_.non_blocking(true);
}

FdWatch::~FdWatch() = default;

Awaitable<void> FdWatch::wait_readable() {
    co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

SignalWaiter::SignalWaiter(Executor ex, std::initializer_list<int> signals) : set_(ex) {
    for (int s : signals) set_.add(s);
}

Awaitable<int> SignalWaiter::wait() { co_return co_await set_.async_wait(asio::use_awaitable); }

UniqueFd accept_cloexec(int listener, boost::system::error_code& ec) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return UniqueFd();
    }
    ec.clear();
    return UniqueFd(fd);
}

ReadDeadline::ReadDeadline(Executor ex, TimePoint deadline, std::function<void()> cancel)
    : state_(std::make_shared<State>()), timer_(ex, deadline) {
    state_->cancel = std::move(cancel);
    // The handler may run after this object is gone (it was already queued
    // when the timer was destroyed): it then finds no read under way.
    timer_.async_wait([state = state_](boost::system::error_code ec) {
        if (ec) return;
        state->passed = true;
        if (!state->reading) return;
        state->expired = true;
        state->cancel();
    });
}

ReadDeadline::~ReadDeadline() = default;

}  // namespace kivo::runtime

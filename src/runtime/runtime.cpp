#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "runtime/io.hpp"

namespace kivo::runtime {

void init_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
    init_process();
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

asio::thread_pool& blocking_pool() {
    // Never destroyed: jobs may still run while static destructors do.
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

namespace detail {
Awaitable<void> throw_if_cancelled_now() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace detail

Awaitable<void> sleep_for(Duration d) { co_await sleep_until(Clock::now() + d); }

Awaitable<void> sleep_until(TimePoint t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

FdWatch::FdWatch(Executor ex, UniqueFd fd) : stream_(ex, fd.release()) { stream_.non_blocking(true); }

FdWatch::~FdWatch() = default;

Awaitable<void> FdWatch::wait_readable() {
    co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

SignalWaiter::SignalWaiter(Executor ex, std::initializer_list<int> signals) : set_(ex) {
    for (int s : signals) set_.add(s);
}

Awaitable<int> SignalWaiter::wait() { co_return co_await set_.async_wait(asio::use_awaitable); }

UniqueFd open_cloexec(const char* path, int flags, unsigned mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) throw system_error(std::string("could not open ") + path, errno);
    return UniqueFd(fd);
}

UniqueFd accept_cloexec(int listener, boost::system::error_code& ec) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return UniqueFd();
    }
    ec.clear();
    return UniqueFd(fd);
}

}  // namespace kivo::runtime

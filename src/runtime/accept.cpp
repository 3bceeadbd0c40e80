#include "runtime/accept.hpp"

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "runtime/io.hpp"

namespace kivo::runtime {

AcceptFailure classify_accept_failure(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::Pause;
        // The pending connection failed, not the listener (accept(2) asks to
        // treat the protocol's network errors like EAGAIN).
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ETIMEDOUT:
            return AcceptFailure::Skip;
        default:
            return AcceptFailure::Fatal;
    }
}

Duration accept_pause(int failures, Duration first, Duration longest) {
    Duration pause = first;
    for (int i = 1; i < failures && pause < longest; ++i) pause *= 2;
    return std::min(pause, longest);
}

namespace {

bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

Awaitable<void> accept_loop(UniqueFd listener, TaskScope& connections, ServeConnection serve,
                            AcceptOptions options) {
    auto ex = co_await asio::this_coro::executor;
    if (!options.accept) options.accept = accept_cloexec;
    asio::posix::stream_descriptor watch(ex);
    watch.assign(listener.get());  // throws with the listener still owned by `listener`
    int fd = listener.release();
    watch.non_blocking(true);
    int shortages = 0;
    for (;;) {
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        // Take every connection already waiting: one wake-up serves a burst.
        for (;;) {
            boost::system::error_code ec;
            auto connection = options.accept(fd, ec);
            if (connection) {
                shortages = 0;
                connections.spawn(serve(std::move(connection))).detach();
                continue;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            auto failure = classify_accept_failure(ec.value());
            if (failure == AcceptFailure::Skip) continue;
            if (failure == AcceptFailure::Fatal) {
                log::error(options.log_target, options.failure_event,
                           {{"error", ec.message()}, {"consecutive_failures", shortages + 1}});
                throw system_error("could not accept connections", ec.value());
            }
            // The connection stays queued on the listener, which therefore
            // stays readable: without a pause this would spin.
            ++shortages;
            if (power_of_two(shortages))
                log::error(options.log_target, options.failure_event,
                           {{"error", ec.message()}, {"consecutive_failures", shortages}});
            asio::steady_timer pause(ex, accept_pause(shortages, options.first_pause, options.longest_pause));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace kivo::runtime

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "daemon/run.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHeader = 16384;
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 9\r\nconnection: close\r\n\r\nNot Found";

runtime::Awaitable<void> answer_not_found(tcp::socket socket) {
    asio::streambuf header(kMaxHeader);
    error_code ec;
    // Bound to this task's strand, so closing the socket never races the read.
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(10));
    deadline.async_wait([&socket](error_code e) {
        if (!e) socket.close();
    });
    co_await asio::async_read_until(socket, header, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(kNotFound), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

runtime::Awaitable<void> serve_not_found(UniqueFd listener, App app) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::v4(), listener.release());
    acceptor.non_blocking(true);
    for (;;) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
        error_code ec;
        while (auto fd = runtime::accept_cloexec(acceptor.native_handle(), ec)) {
            tcp::socket socket(ex);
            socket.assign(tcp::v4(), fd.get(), ec);
            if (ec) continue;  // not taken by the runtime: closed again
            fd.release();
            runtime::spawn(ex, answer_not_found(std::move(socket))).detach();
        }
        bool drained = ec == asio::error::would_block || ec == asio::error::try_again ||
                       ec == asio::error::connection_aborted || ec == asio::error::interrupted;
        if (!drained) {
            // Out of descriptors or memory: let it pass instead of spinning.
            asio::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace kivo::daemon

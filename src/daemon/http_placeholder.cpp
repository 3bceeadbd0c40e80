#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "daemon/run.hpp"
#include "runtime/accept.hpp"
#include "runtime/io.hpp"

namespace kivo::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHeader = 16384;
constexpr auto kHeaderDeadline = std::chrono::seconds(10);
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 9\r\nconnection: close\r\n\r\nNot Found";

runtime::Awaitable<void> answer_not_found(UniqueFd connection) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(tcp::v4(), connection.get(), ec);
    if (ec) co_return;  // not taken by the runtime: closed with `connection`
    connection.release();
    asio::streambuf header(kMaxHeader);
    runtime::ReadDeadline deadline(ex, runtime::Clock::now() + kHeaderDeadline, [&socket] {
        error_code ignored;
        socket.cancel(ignored);
    });
    auto read = asio::async_read_until(socket, header, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    auto n = co_await deadline.read(std::move(read));
    if (!n || ec) co_return;
    co_await asio::async_write(socket, asio::buffer(kNotFound), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

runtime::Awaitable<void> serve_not_found(runtime::TaskScope& connections, UniqueFd listener, App app) {
    runtime::ServeConnection serve_one = answer_not_found;
    runtime::AcceptOptions options;
    options.failure_event = "http_accept_failed";
    co_await runtime::accept_loop(std::move(listener), connections, std::move(serve_one), std::move(options));
}

}  // namespace kivo::daemon

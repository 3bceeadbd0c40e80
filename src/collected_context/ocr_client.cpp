#include "collected_context/ocr_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "collected_context/ocr_layout.hpp"
#include "collected_context/runner.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unix_socket.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace kivo::collected_context {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using runtime::Awaitable;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kScreenshotCap = 12582912;
// A service whose backlog is full is as good as absent.
constexpr std::chrono::milliseconds kConnectLimit{250};

// The screenshots go to whoever listens: only to a process of our own user.
bool served_by_effective_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
    return peer.uid == ::geteuid();
}

// An I/O failure of the exchange, unless it is the abort of this task.
bool failed(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    return static_cast<bool>(ec);
}

Json failure(runtime::TimePoint started, const char* reason, const char* source) {
    return Json{{"duration_ms", ms_since(started)},
                {"reason", reason},
                {"source", source},
                {"status", "unavailable"},
                {"truncated", false}};
}

}  // namespace

std::string ocr_socket() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && std::filesystem::path(runtime_dir).is_absolute())
        return (std::filesystem::path(runtime_dir) / "ocr-service" / "ocr.sock").string();
    return "/tmp/ocr-service-" + std::to_string(::geteuid()) + "/ocr-service/ocr.sock";
}

Awaitable<OcrOutcome> request_ocr_at(std::string path, std::string png) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) co_return OcrOutcome::failed(kOcrSocketUnavailable);
    UniqueFd fd;
    try {
        auto connect = [path] { return unix_socket::connect(path, kConnectLimit); };
        fd = co_await runtime::spawn_blocking(std::move(connect));
    } catch (const Error&) {
        co_return OcrOutcome::failed(kOcrSocketUnavailable);
    }
    if (!served_by_effective_user(fd.get())) co_return OcrOutcome::failed(kOcrSocketUnavailable);
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.assign(stream_protocol(), fd.get(), ec);
    if (ec) co_return OcrOutcome::failed(kOcrSocketUnavailable);
    fd.release();

    const std::string id = uuid_v4();
    const std::string head = ocr_request_head(id, png.size());
    std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(png)};
    // The writing side stays open: the header's length tells the service
    // where the request ends.
    auto [write_ec, written] = co_await asio::async_write(socket, request, kTuple);
    if (failed(write_ec)) co_return OcrOutcome::failed(kOcrRequestUnavailable);

    std::array<char, 4> prefix{};
    auto [prefix_ec, prefix_read] = co_await asio::async_read(socket, asio::buffer(prefix), kTuple);
    if (failed(prefix_ec)) co_return OcrOutcome::failed(kOcrResponseUnavailable);
    auto length = ocr_reply_length(std::string_view(prefix.data(), prefix.size()));
    if (!length) co_return OcrOutcome::failed(kOcrResponseUnavailable);
    std::string body(*length, '\0');
    auto [body_ec, body_read] = co_await asio::async_read(socket, asio::buffer(body), kTuple);
    if (failed(body_ec)) co_return OcrOutcome::failed(kOcrResponseUnavailable);
    co_return read_ocr_reply(body, id);
}

Awaitable<OcrOutcome> request_ocr(std::string png) {
    std::string path = ocr_socket();
    co_return co_await request_ocr_at(std::move(path), std::move(png));
}

Awaitable<Json> screenshot_ocr(std::vector<std::string> rejected_terms, std::chrono::milliseconds screenshot_limit,
                               std::chrono::milliseconds ocr_limit) {
    const auto started = runtime::Clock::now();
    std::vector<std::string> args{"-s", "0.75", "-"};
    auto png = co_await run("grim", std::move(args), std::nullopt, screenshot_limit, kScreenshotCap);
    if (!png || png->empty()) co_return failure(started, "full-screen capture unavailable", "grim");

    const auto deadline = runtime::Clock::now() + ocr_limit;
    // A task of its own: the race's losing branch is cancelled from whichever
    // thread the winner ends on (see runtime::isolated).
    auto outcome = co_await runtime::isolated(runtime::before(deadline, request_ocr(std::move(*png))));
    if (!outcome) co_return failure(started, kOcrTimedOut, "pp-ocr-v6-tiny");
    if (!outcome->result) co_return failure(started, outcome->reason.c_str(), "pp-ocr-v6-tiny");
    co_return format_ocr_result(std::move(*outcome->result), ms_since(started), rejected_terms);
}

}  // namespace kivo::collected_context

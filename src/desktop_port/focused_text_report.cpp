/*
 * Turns a focused-text fetch into JSON whatever its outcome: a snapshot is passed on as it is, and
 * a failure's message is searched for known phrases to pick a short reason. Cancellation is the
 * exception and travels on to the caller.
 */
#include "desktop_port/focused_text_report.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <utility>

#include "core/error.hpp"
#include "focused_text/fetch.hpp"

namespace kivo::desktop_port {

namespace {

// First match wins; the fetch's messages are written to fall into these.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kReasons = {{
    {"timed out", "request_timed_out"},
    {"socket", "socket_unavailable"},
    {"runtime directory", "socket_unavailable"},
    {"schema version", "unsupported_schema"},
    {"offset", "invalid_snapshot"},
    {"selection", "invalid_snapshot"},
    {"response", "invalid_response"},
}};

Json unavailable(std::string_view message) {
    return Json{{"status", "unavailable"}, {"reason", focused_text_failure_reason(message)}};
}

}  // namespace

// The search is case-sensitive and follows table order, so "socket timed out" gives
// "request_timed_out", not "socket_unavailable". The returned view points at a string literal and
// never expires.
std::string_view focused_text_failure_reason(std::string_view message) {
    for (auto [needle, reason] : kReasons)
        if (message.find(needle) != std::string_view::npos) return reason;
    return "unavailable";
}

runtime::Awaitable<Json> focused_text_report() {
    std::optional<std::string> failure;
    try {
        auto snapshot = co_await focused_text::fetch_snapshot();
        co_return snapshot.to_json();
    } catch (const Error& e) {
        failure = e.message();
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled operation with this code; turning it into a report would let a
        // cancelled task carry on.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Reached only through a handler that filled `failure`, so the dereference is sound.
    co_return unavailable(*failure);
}

}  // namespace kivo::desktop_port

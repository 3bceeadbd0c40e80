// The correction review's routes. A message waits for the model's turn with
// no limit of its own (the turn bounds its requests); an approval saves the
// proposal into the dictionary; approval and close then close the review's
// window a moment later, once the page has shown the answer.

#include <chrono>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "desktop/hyprland.hpp"
#include "http/body.hpp"
#include "review/service.hpp"
#include "runtime/task.hpp"
#include "desktop/page_title.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr const char* kHttpTarget = "kivo::daemon::http";
constexpr auto kWindowCloseDelay = std::chrono::milliseconds(250);

struct ReviewRequest {
    std::string id;
    std::string text;
    std::uint64_t revision = 0;
};

// Reads the one body shape that message, approve and close share. Only id is required: a body of
// just {"id": "a"} gives an empty text and revision 0, and unknown fields pass, so each route
// simply leaves what it has no use for.
ReviewRequest review_request(const Json& body) {
    return web::read_shape([&body] {
        web::check_fields(body, {{"id", true}, {"text", false}, {"revision", false}}, web::Unknown::Ignore);
        return ReviewRequest{fields::required_string(body, "id"), fields::string_or_empty(body, "text"),
                             fields::u64_or(body, "revision", 0)};
    });
}

// Takes the id by value because the task is detached and runs on after the route that spawned it
// has answered. The window is found by its title, the review prefix followed by this id.
runtime::Awaitable<void> close_review_window(std::string review_id) {
    co_await runtime::sleep_for(kWindowCloseDelay);
    try {
        co_await desktop::close_window_with_title(std::string(desktop::kReviewTitlePrefix) + review_id);
    } catch (...) {
        // This has to come first: the catch-all also catches an abort, which must travel on
        // instead of being logged as a failed close.
        runtime::rethrow_if_aborted();
        log::warn(kHttpTarget, "correction_window_close_failed", {{"error", message_of(std::current_exception())}});
    }
}

}  // namespace

// Shared by message and approve: it awaits the service's work and sends the resulting state as
// JSON, while an error from that work leaves as BadRequest.
runtime::Awaitable<Response> review_response(runtime::Awaitable<review::ReviewState> work) {
    auto working = refuse_errors<BadRequest>(std::move(work));
    auto state = co_await std::move(working);
    co_return web::json_text(200, dump_compact(state.to_json()));
}

runtime::Awaitable<Response> review_get(App app) {
    auto state = co_await app.review.snapshot();
    // No review is still a 200, with JSON null as its body, so the page can tell it from a failed
    // request.
    if (!state) co_return web::json(200, nullptr);
    co_return web::json_text(200, dump_compact(state->to_json()));
}

runtime::Awaitable<Response> review_message(App app, runtime::TaskScope& turns, Json body) {
    auto request = review_request(body);
    // The stored settings, not the effective ones: a missing key surfaces as
    // a failed turn.
    auto settings = co_await app.settings_snapshot();
    auto keys = co_await app.keys_snapshot();
    auto turn = app.review.message(std::move(request.id), std::move(request.text), std::move(settings),
                                   std::move(keys), app.dictionary(), app.http, turns);
    co_return co_await review_response(std::move(turn));
}

runtime::Awaitable<Response> review_approve(App app, runtime::TaskScope& tasks, Json body) {
    auto request = review_request(body);
    auto approval = app.review.approve(request.id, request.revision, app.dictionary());
    // A refused approval throws here, so the log line, the dictionary notice and the window's
    // closing are reached only after a success.
    auto reply = co_await review_response(std::move(approval));
    log::info(kHttpTarget, "dictionary_review_approved", {{"review_id", request.id}, {"revision", request.revision}});
    co_await tell_dictionary_changed(app);
    // Spawned and detached so that the reply does not wait out the 250 ms delay.
    tasks.spawn(close_review_window(std::move(request.id))).detach();
    co_return reply;
}

runtime::Awaitable<Response> review_close(App app, runtime::TaskScope& tasks, Json body) {
    auto request = review_request(body);
    auto closing = refuse_errors<BadRequest>(app.review.close(request.id));
    // A failed close throws here, before the task that would close the window is spawned.
    co_await std::move(closing);
    tasks.spawn(close_review_window(std::move(request.id))).detach();
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http

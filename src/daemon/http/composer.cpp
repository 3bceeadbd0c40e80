// The message composer's routes: the page reads and saves the draft itself,
// under the composer lock; inserting and discarding are the engine's, which
// owns the desktop, and the route only waits a bounded time for its answer.

#include <optional>
#include <string>
#include <utility>

#include "composer/service.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/body.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr const char* kSaveWithoutRevision = "Refresh the composer before saving (missing revision)";
constexpr const char* kInsertWithoutRevision = "Refresh the composer before inserting (missing revision)";
constexpr const char* kTimedOut = "The composer request timed out; check the destination before retrying";

struct ComposerRequest {
    std::string id;
    std::optional<std::uint64_t> revision;  // null counts as absent
    std::string draft;
};

ComposerRequest composer_request(const Json& body) {
    return web::read_shape([&body] {
        web::check_fields(body, {{"id", true}, {"revision", false}, {"draft", false}}, web::Unknown::Ignore);
        return ComposerRequest{fields::required_string(body, "id"), fields::optional_u64(body, "revision"),
                               fields::string_or_empty(body, "draft")};
    });
}

// The state with the effective "correction_enabled": false while a provider
// key is missing, whatever the setting says. Keys, then settings, read together.
runtime::Awaitable<Response> composer_document(const App& app, const composer::ComposerState& state) {
    Json document = state.to_json();
    {
        auto keys = co_await app.keys->read();
        auto settings = co_await app.settings->read();
        document["correction_enabled"] = keys->effective_settings(*settings).correction_enabled;
    }
    co_return web::json(200, document);
}

// Offers `message` to the engine without waiting for room, then waits the
// engine's limit for its answer.
runtime::Awaitable<Response> composer_engine(const App& app, engine::Envelope message,
                                             runtime::OneShotReceiver<Json> reply) {
    if (app.tx.send_or_refusal(std::move(message))) co_return service_busy();
    auto waiting = reply.recv_for(app.limits.engine_reply);
    auto answer = co_await std::move(waiting);
    co_return composer_actor_reply(answer.status == runtime::RecvStatus::Message ? std::move(answer.value)
                                                                               : std::nullopt);
}

// A draft changed since the page read it is a conflict; any other refusal
// of the composer is the request's.
RouteError composer_refusal(const Error& e) {
    if (find_error<composer::RevisionConflict>(e)) return Conflict(e.message());
    return BadRequest(e.message());
}

}  // namespace

Response composer_actor_reply(std::optional<Json> answer) {
    if (!answer) return json_error(504, kTimedOut);
    bool conflict = answer->is_object() && answer->value("conflict", Json()) == true;
    return web::json(conflict ? 409 : 200, *answer);
}

runtime::Awaitable<Response> composer_get(App app) {
    auto state = co_await app.composer.page_read();
    if (!state) co_return web::json(200, nullptr);
    co_return co_await composer_document(app, *state);
}

runtime::Awaitable<Response> composer_update(App app, Json body) {
    auto request = composer_request(body);
    if (!request.revision) co_return json_error(400, kSaveWithoutRevision);
    auto replacing = refuse_errors(
        app.composer.replace(std::move(request.id), *request.revision, std::move(request.draft)), composer_refusal);
    auto state = co_await std::move(replacing);
    co_return co_await composer_document(app, state);
}

runtime::Awaitable<Response> composer_send(App app, Json body) {
    auto request = composer_request(body);
    if (!request.revision) co_return json_error(400, kInsertWithoutRevision);
    auto [reply_tx, reply_rx] = runtime::oneshot<Json>();
    engine::Envelope message(engine::envelope::ComposerSend{std::move(request.id), std::move(request.draft),
                                                            *request.revision, std::move(reply_tx)});
    co_return co_await composer_engine(app, std::move(message), std::move(reply_rx));
}

runtime::Awaitable<Response> composer_close(App app, Json body) {
    auto request = composer_request(body);
    auto [reply_tx, reply_rx] = runtime::oneshot<Json>();
    engine::Envelope message(engine::envelope::ComposerClose{std::move(request.id), std::move(reply_tx)});
    co_return co_await composer_engine(app, std::move(message), std::move(reply_rx));
}

}  // namespace kivo::daemon::http

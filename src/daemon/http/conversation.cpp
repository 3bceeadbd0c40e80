// The request discussion's routes: the follow-up conversation about a voice
// action that could not run yet, and one answer of the user, handed to the
// engine, which alone changes the conversation.

#include <string>
#include <utility>

#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "http/body.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

runtime::Awaitable<Response> action_conversation_get(App app) {
    auto conversation = co_await app.conversation.snapshot();
    co_return web::json(200, Json{{"conversation", conversation ? conversation->to_json() : Json()}});
}

runtime::Awaitable<Response> action_conversation_message(App app, Json body) {
    auto [id, text] = web::read_shape([&body] {
        web::check_fields(body, {{"id", true}, {"text", true}}, web::Unknown::Ignore);
        return std::pair{fields::required_string(body, "id"), fields::required_string(body, "text")};
    });
    auto [reply_tx, reply_rx] = runtime::oneshot<Json>();
    engine::Envelope message(
        engine::envelope::ConversationMessage{std::move(id), std::move(text), std::move(reply_tx)});
    // Waits for room: an answer is never refused for a busy moment.
    if (!co_await app.tx.send(std::move(message))) co_return web::empty(503);
    // No limit here: the engine answers once it has taken or refused the
    // message, before any planning.
    auto answer = co_await reply_rx.recv();
    if (!answer) co_return web::empty(503);
    bool refused = answer->is_object() && answer->contains("error");
    co_return web::json(refused ? 400 : 200, *answer);
}

}  // namespace kivo::daemon::http

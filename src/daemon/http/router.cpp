/*
 * Builds the daemon's table of HTTP routes and runs the web server on it. Each entry pairs a
 * method and path pattern with a small lambda that picks the pieces of the call its route function
 * needs and returns that function's pending reply. The lambdas hold their own copy of the app
 * handle, while routes that start work outliving their request also get the server's task scope by
 * reference. A path outside the table goes to a root file lookup. The two error helpers at the end
 * give route functions one JSON shape for replies they return instead of throwing.
 */
#include "daemon/http/http.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "config/settings.hpp"
#include "daemon/app.hpp"
#include "daemon/feedback_http/feedback_http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;
using web::Body;
using web::Call;
using web::Method;
using web::Route;

namespace {

// Every path here is answered with the same index document. The array's size is written out and
// has to follow the list: a size left too large would fill the rest with empty paths, which would
// be registered as routes too.
constexpr std::array<std::string_view, 11> kPagePaths = {
    "/",           "/onboarding", "/prompt",   "/history",    "/bookmarks",           "/dictionary",
    "/execution",  "/feedback",   "/composer", "/correction", "/action-conversation",
};

// Every route's answer goes through the one mapping of a failure to its reply.
web::Handler answering(web::Handler handler) {
    return [handler = std::move(handler)](Call call) { return answer(handler(std::move(call))); };
}

}  // namespace

// The handlers copy app but keep only a reference to tasks, so the scope has to outlive the
// returned router and every call made through it.
std::shared_ptr<const web::Router> router(const App& app, runtime::TaskScope& tasks) {
    std::vector<Route> routes;
    // The default is no body, so a handler that uses call.json or call.body has to name the
    // matching Body kind. The limit is the last argument and is given only where the usual cap
    // does not fit.
    auto add = [&routes](Method method, std::string_view pattern, web::Handler handler, Body body = Body::None,
                         std::size_t limit = web::kBodyLimit) {
        routes.push_back(Route{method, std::string(pattern), answering(std::move(handler)), body, limit});
    };

    for (auto page : kPagePaths) add(Method::Get, page, [](Call) { return web::answered(index()); });
    add(Method::Get, "/assets/{*path}", [](Call call) { return web::answered(asset(call.params.at(0))); });
    add(Method::Get, "/theme.css", [app](Call) { return theme_style(app); });
    add(Method::Get, "/hyper-guide", [](Call) { return web::answered(hyper_guide()); });
    add(Method::Get, "/api/status", [app](Call) { return status(app); });
    add(Method::Get, "/api/token", [app](Call) { return web::answered(token(app)); });
    add(Method::Post, "/api/action", [app](Call call) { return action(app, std::move(call.json)); }, Body::Json);
    add(Method::Post, "/api/clipboard/copying", [](Call) { return clipboard_copying(); });

    add(Method::Get, "/api/settings", [app](Call) { return settings_get(app); });
    // A valid document may hold every prompt at its longest: the file's own cap.
    add(Method::Put, "/api/settings",
        [app](Call call) { return settings_put(app, std::move(call.headers), std::move(call.json)); }, Body::Json,
        config::kMaxSettingsFileBytes);
    add(Method::Get, "/api/settings/defaults", [](Call) { return web::answered(settings_defaults()); });
    add(Method::Post, "/api/settings/open", [app](Call) { return settings_open(app); });
    add(Method::Get, "/api/keys", [app](Call) { return keys_get(app); });
    // The headers go along because the save compares the If-Match revision with the stored keys;
    // without that header the route answers 428.
    add(Method::Put, "/api/keys", [app](Call call) { return keys_put(app, std::move(call.headers), std::move(call.json)); },
        Body::Json);
    add(Method::Post, "/api/onboarding/open", [app](Call) { return onboarding_open(app); });
    add(Method::Post, "/api/onboarding/validate", [app](Call call) { return onboarding_validate(app, std::move(call.json)); },
        Body::Json);
    add(Method::Post, "/api/onboarding/close", [app](Call) { return onboarding_close(app); });
    add(Method::Get, "/api/microphones", [](Call) { return microphones(); });
    add(Method::Post, "/api/microphone-test", [app](Call call) { return microphone_test(app, std::move(call.json)); },
        Body::Json);
    add(Method::Get, "/api/shortcuts", [app](Call) { return shortcuts_get(app); });
    // Needs the scope because the save runs as a detached task of its own: once begun it finishes
    // and gives the restart gate back, even if the client has gone.
    add(Method::Put, "/api/shortcuts", [app, &tasks](Call call) { return shortcuts_put(app, tasks, std::move(call.json)); },
        Body::Json);

    add(Method::Get, "/api/history", [app](Call call) { return history(app, std::move(call.query)); });
    add(Method::Get, "/api/history/{id}", [app](Call call) { return history_detail(app, std::move(call.params.at(0))); });
    // Takes the body as it came, in call.body, where the other writing routes read the parsed
    // call.json.
    add(Method::Put, "/api/history/{id}/bookmark", [app](Call call) {
        return bookmark_put(app, std::move(call.params.at(0)), std::move(call.headers), std::move(call.body));
    }, Body::Raw);
    add(Method::Get, "/api/audio/{id}", [app](Call call) { return audio_get(app, std::move(call.params.at(0))); });
    add(Method::Get, "/api/performance", [app](Call) { return performance(app); });

    add(Method::Get, "/api/dictionary", [app](Call call) { return dictionary_get(app, std::move(call.headers)); });
    // Shares its function with the PUT on an entry below; nullopt stands where that route passes
    // the id from its path, since this path names no entry.
    add(Method::Post, "/api/dictionary", [app](Call call) { return dictionary_save(app, std::nullopt, std::move(call.json)); },
        Body::Json);
    add(Method::Put, "/api/dictionary/entries/{id}", [app](Call call) {
        return dictionary_save(app, std::move(call.params.at(0)), std::move(call.json));
    }, Body::Json);
    // Unlike the other deletions a client may know, this one expects a JSON body besides the id in
    // the path.
    add(Method::Delete, "/api/dictionary/entries/{id}", [app](Call call) {
        return dictionary_delete(app, std::move(call.params.at(0)), std::move(call.json));
    }, Body::Json);
    add(Method::Post, "/api/dictionary/decide", [app](Call call) { return dictionary_decide(app, std::move(call.json)); },
        Body::Json);

    add(Method::Get, "/api/review", [app](Call) { return review_get(app); });
    // The scope is handed on to the review service, which receives it together with the message's
    // turn.
    add(Method::Post, "/api/review/message",
        [app, &tasks](Call call) { return review_message(app, tasks, std::move(call.json)); }, Body::Json);
    add(Method::Post, "/api/review/approve",
        [app, &tasks](Call call) { return review_approve(app, tasks, std::move(call.json)); }, Body::Json);
    add(Method::Post, "/api/review/close",
        [app, &tasks](Call call) { return review_close(app, tasks, std::move(call.json)); }, Body::Json);

    add(Method::Get, "/api/composer", [app](Call) { return composer_get(app); });
    add(Method::Post, "/api/composer/update", [app](Call call) { return composer_update(app, std::move(call.json)); },
        Body::Json);
    add(Method::Post, "/api/composer/send", [app](Call call) { return composer_send(app, std::move(call.json)); },
        Body::Json);
    add(Method::Post, "/api/composer/close", [app](Call call) { return composer_close(app, std::move(call.json)); },
        Body::Json);

    add(Method::Get, "/api/execution/catalog", [app](Call) { return actions_catalog(app); });
    add(Method::Get, "/api/execution/capture-note", [app](Call) { return notes_tool_get(app); });
    // The headers carry the tool's quoted revision in If-Match, 64 characters between two quotes;
    // a save without the header gets 428.
    add(Method::Put, "/api/execution/capture-note", [app](Call call) {
        return notes_tool_put(app, std::move(call.headers), std::move(call.json));
    }, Body::Json);

    add(Method::Get, "/api/action-conversation", [app](Call) { return action_conversation_get(app); });
    add(Method::Post, "/api/action-conversation/message",
        [app](Call call) { return action_conversation_message(app, std::move(call.json)); }, Body::Json);

    namespace feedback = feedback_http;
    add(Method::Get, "/api/feedback/state", [app](Call) { return feedback::state(app); });
    add(Method::Post, "/api/feedback/ack", [app](Call call) { return feedback::acknowledge(app, std::move(call.json)); },
        Body::Json);
    add(Method::Get, "/api/feedback/messages", [app](Call) { return feedback::messages(app); });
    // Sets its own body cap in place of the default one.
    add(Method::Post, "/api/feedback/send", [app](Call call) { return feedback::send(app, std::move(call.json)); },
        Body::Json, feedback::kSendBodyLimit);
    add(Method::Get, "/api/feedback/preview/{id}",
        [app](Call call) { return feedback::preview(app, std::move(call.params.at(0))); });
    add(Method::Get, "/api/feedback/audio/{id}",
        [app](Call call) { return feedback::audio(app, std::move(call.params.at(0))); });

    // The fallback is not added through add, so it has to be wrapped in answering by hand below to
    // get the same mapping of failures to replies.
    auto fallback = [](Call call) { return web::answered(root_file(call.path)); };
    return std::make_shared<const web::Router>(std::move(routes), answering(std::move(fallback)));
}

// One scope serves both purposes: it holds the connections and the detached work that routes
// start, such as a shortcut save or the delayed closing of a review window. The caller has to keep
// it alive for as long as the server runs.
runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app) {
    web::ServerOptions options;
    options.guard = {.port = app.port, .token = app.token};
    options.user = ::geteuid();
    co_await web::serve(connections, std::move(listener), router(app, connections), std::move(options));
}

Response service_busy() { return json_error(503, "Service busy or stopped; try again"); }

// For refusals a route returns as a value: json_error(428, "Reload API keys before saving") gives
// status 428 with the body {"error": "Reload API keys before saving"}.
Response json_error(unsigned status, std::string message) {
    return web::json(status, Json{{"error", std::move(message)}});
}

}  // namespace kivo::daemon::http

#pragma once
// The daemon's web server: the route table over the shared state, and the
// routes of the pages, the status and the browser's actions. Each route takes
// plain values and gives back a response, or throws the RouteError that
// route_error.hpp turns into one; the frame (src/http) guards, reads and
// writes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "http/message.hpp"
#include "runtime/task.hpp"

namespace kivo::http {
class Router;
}

namespace kivo::config {
struct Settings;
}

namespace kivo::review {
struct ReviewState;
}

namespace kivo::daemon {

struct App;

namespace http {

using Response = ::kivo::http::Response;

// Every route of the web server, the fallback, and their body limits.
// `tasks` owns the work a route starts that must outlive its request.
std::shared_ptr<const ::kivo::http::Router> router(const App& app, runtime::TaskScope& tasks);

// Serves router(app) on the bound 127.0.0.1 listener, for the daemon's
// account only, until aborted (RunOptions::http).
runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app);

// 503 {"error":"Service busy or stopped; try again"}: for a route that could
// not hand its request to a full or stopped engine.
Response service_busy();

// {"error": message}: the one key of the routes' own refusals.
Response json_error(unsigned status, std::string message);

// The page of every page path.
Response index();
// GET /assets/{*path}: "assets/" + the decoded rest, or 404.
Response asset(const std::string& rest);
// Every other GET and HEAD: the raw path without its leading slashes, or 404.
Response root_file(const std::string& path);
Response hyper_guide();
runtime::Awaitable<Response> theme_style(App app);

// GET /api/status: the status snapshot plus "version" and "build".
runtime::Awaitable<Response> status(App app);
// GET /api/token: {"token": ...}.
Response token(const App& app);
// POST /api/action: an admitted browser action through the dispatcher.
runtime::Awaitable<Response> action(App app, Json body);
// POST /api/clipboard/copying: the page is about to copy in the browser. The
// copy counts as Kivo's own, so a pending restore of the clipboard skips; the
// answer ({"ok": true}) comes once no restore is writing.
runtime::Awaitable<Response> clipboard_copying();

// The first If-Match value when it is visible text (tabs allowed); nullopt
// when absent or holding any other byte.
std::optional<std::string> if_match(const ::kivo::http::Headers& headers);

// Throws the 409 sentence when settings.json no longer holds `current`
// (hand-edited, unreadable, invalid); underscore keys take no part.
void check_external_settings(const std::filesystem::path& config_dir, const config::Settings& current);

// GET, PUT /api/settings; GET /api/settings/defaults; POST /api/settings/open.
runtime::Awaitable<Response> settings_get(App app);
runtime::Awaitable<Response> settings_put(App app, ::kivo::http::Headers headers, Json body);
Response settings_defaults();
runtime::Awaitable<Response> settings_open(App app);

// GET, PUT /api/keys: the key file's own keys under its revision.
runtime::Awaitable<Response> keys_get(App app);
runtime::Awaitable<Response> keys_put(App app, ::kivo::http::Headers headers, Json body);

// POST /api/onboarding/open.
runtime::Awaitable<Response> onboarding_open(App app);

// GET /api/history (the raw query), /api/history/{id}, /api/audio/{id},
// /api/performance; PUT /api/history/{id}/bookmark, which reads its own body
// so that every fault of it gets the route's one sentence.
runtime::Awaitable<Response> history(App app, std::string query);
runtime::Awaitable<Response> history_detail(App app, std::string id);
runtime::Awaitable<Response> bookmark_put(App app, std::string id, ::kivo::http::Headers headers, std::string body);
runtime::Awaitable<Response> audio_get(App app, std::string id);
runtime::Awaitable<Response> performance(App app);

// The dictionary routes. A save without an id creates an entry.
runtime::Awaitable<Response> dictionary_get(App app, ::kivo::http::Headers headers);
runtime::Awaitable<Response> dictionary_save(App app, std::optional<std::string> id, Json body);
runtime::Awaitable<Response> dictionary_delete(App app, std::string id, Json body);
runtime::Awaitable<Response> dictionary_decide(App app, Json body);
// DictionaryChanged to the engine, waiting for room: the engine must not miss
// a change, and a stopped engine misses nothing that matters.
runtime::Awaitable<void> tell_dictionary_changed(const App& app);

// GET /api/review; POST /api/review/message, /approve, /close. A turn runs
// in `tasks`, to its end even when its request is given up; approval and
// close start the review window's closing there.
runtime::Awaitable<Response> review_get(App app);
runtime::Awaitable<Response> review_message(App app, runtime::TaskScope& tasks, Json body);
runtime::Awaitable<Response> review_approve(App app, runtime::TaskScope& tasks, Json body);
runtime::Awaitable<Response> review_close(App app, runtime::TaskScope& tasks, Json body);
// 200 with the review state the work ends with; its kivo::Error is a
// BadRequest.
runtime::Awaitable<Response> review_response(runtime::Awaitable<review::ReviewState> work);

// GET /api/composer; POST /api/composer/update, /send, /close.
runtime::Awaitable<Response> composer_get(App app);
runtime::Awaitable<Response> composer_update(App app, Json body);
runtime::Awaitable<Response> composer_send(App app, Json body);
runtime::Awaitable<Response> composer_close(App app, Json body);
// The engine's answer to a send or close: 409 when it reports a conflict,
// else 200 as it is; 504 when none came (nullopt) within the engine's limit.
Response composer_actor_reply(std::optional<Json> answer);

// GET /api/action-conversation: {"conversation": ... or null}; POST
// /api/action-conversation/message: the engine's answer, 400 when it holds
// "error", 503 with no body when the engine is gone.
runtime::Awaitable<Response> action_conversation_get(App app);
runtime::Awaitable<Response> action_conversation_message(App app, Json body);

// GET /api/execution/catalog; GET, PUT /api/execution/capture-note.
runtime::Awaitable<Response> actions_catalog(App app);
runtime::Awaitable<Response> notes_tool_get(App app);
runtime::Awaitable<Response> notes_tool_put(App app, ::kivo::http::Headers headers, Json body);

// The microphone list from the output of `pactl -f json list sources`
// (nullopt: it could not run): "auto" first, then every source that is not
// the monitor of an output.
Json microphone_list(const std::optional<std::string>& listing);
// GET /api/microphones; POST /api/microphone-test.
runtime::Awaitable<Response> microphones();
runtime::Awaitable<Response> microphone_test(App app, Json body);

// POST /api/onboarding/validate, /api/onboarding/close.
runtime::Awaitable<Response> onboarding_validate(App app, Json body);
runtime::Awaitable<Response> onboarding_close(App app);

// GET, PUT /api/shortcuts. The change runs in `tasks`, to its end even when
// the request is given up. It waits for the restart gate at most
// Limits::shortcut_gate; then nothing is saved and the answer is 409 with a
// sentence that says what keeps Kivo busy and what frees it.
runtime::Awaitable<Response> shortcuts_get(App app);
runtime::Awaitable<Response> shortcuts_put(App app, runtime::TaskScope& tasks, Json body);

}  // namespace http
}  // namespace kivo::daemon

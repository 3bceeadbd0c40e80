#pragma once
// The daemon's web server: the route table over the shared state, and the
// routes of the pages, the status and the browser's actions. Each route takes
// plain values and gives back a response; the frame (src/http) guards, reads
// and writes.

#include <memory>
#include <string>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "http/message.hpp"
#include "runtime/task.hpp"

namespace kivo::http {
class Router;
}

namespace kivo::daemon {

struct App;

namespace http {

using Response = ::kivo::http::Response;

// Every route of the web server, the fallback, and their body limits.
std::shared_ptr<const ::kivo::http::Router> router(const App& app);

// Serves router(app) on the bound 127.0.0.1 listener, for the daemon's
// account only, until aborted (RunOptions::http).
runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app);

// 503 {"error":"Service busy or stopped; try again"}: for a route that could
// not hand its request to a full or stopped engine.
Response service_busy();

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

}  // namespace http
}  // namespace kivo::daemon

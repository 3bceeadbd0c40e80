// The voice-actions page's routes: the catalog planning would use now, and
// the note-capture tool's instructions and notes file. The tool travels with
// its revision quoted, as an ETag is; a save must send it back in If-Match.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "execution/catalog.hpp"
#include "http/body.hpp"
#include "notes_tool/notes_tool.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr const char* kReloadTool = "Reload the tool before saving";
constexpr std::size_t kQuotedRevision = 66;

// The tool state with its revision quoted.
Json quoted(Json state) {
    if (auto it = state.find("revision"); it != state.end() && it->is_string())
        *it = '"' + it->get<std::string>() + '"';
    return state;
}

// The revision inside an If-Match of exactly `"` + 64 characters + `"`;
// anything else (a bare hash among them) is a value no tool has.
std::string expected_revision(const std::string& if_match) {
    if (if_match.size() == kQuotedRevision && if_match.front() == '"' && if_match.back() == '"')
        return if_match.substr(1, kQuotedRevision - 2);
    return {};
}

}  // namespace

runtime::Awaitable<Response> actions_catalog(App app) {
    auto settings = co_await app.settings_snapshot();
    const auto dir = app.paths->config_dir;
    // Every application directory is scanned: on the blocking pool, not on
    // one of the runtime's two threads.
    auto job = [dir, settings = std::move(settings)] { return execution::configured_tools(dir, settings); };
    // A path that is not UTF-8 is written with U+FFFD in place of its bad bytes.
    const auto folder = (dir / "tools.d").string();
    // The folder goes with the error too: the page tells the user where the
    // definition to mend lives.
    auto scan = refuse_errors(runtime::spawn_blocking(std::move(job)), [folder](const Error& e) -> RouteError {
        return BadRequest(e.message(), Json{{"directory", folder}});
    });
    auto catalog = co_await std::move(scan);
    co_return web::json(200, Json{{"catalog", std::move(catalog)}, {"directory", folder}});
}

runtime::Awaitable<Response> notes_tool_get(App app) {
    auto job = [dir = app.paths->config_dir] { return notes_tool::read(dir); };
    auto reading = refuse_errors<BadRequest>(runtime::spawn_blocking(std::move(job)));
    co_return web::json(200, quoted(co_await std::move(reading)));
}

runtime::Awaitable<Response> notes_tool_put(App app, web::Headers headers, Json body) {
    auto if_match = http::if_match(headers);
    if (!if_match) co_return json_error(428, kReloadTool);
    std::string description;
    std::optional<std::string> file;
    if (body.is_object()) {
        if (auto it = body.find("description"); it != body.end() && it->is_string()) description = it->get<std::string>();
        if (auto it = body.find("file"); it != body.end() && it->is_string()) file = it->get<std::string>();
    }
    auto job = [dir = app.paths->config_dir, expected = expected_revision(*if_match), description = std::move(description),
                file = std::move(file)] { return notes_tool::update(dir, expected, description, file); };
    auto saving = refuse_errors<Conflict>(runtime::spawn_blocking(std::move(job)));
    co_return web::json(200, quoted(co_await std::move(saving)));
}

}  // namespace kivo::daemon::http

// The history routes: the paged list, one session's record, its flag, its
// retained recording and the timing records. A store failure answers the
// route's own sentence followed by what keeps the history from being read
// (the file and its cause, or the one session that does not read), and is
// logged with the store's text.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/body.hpp"
#include "store/history.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr std::uint64_t kPerformanceRecords = 1000;
constexpr const char* kInvalidId = "invalid session id";
constexpr const char* kTarget = "kivo::daemon::http";

// A store failure of a route: logged with the store's text, answered with the
// route's `sentence` and the history's own account of it.
RouteError store_failure(const App& app, const char* route, const char* sentence, const Error& error) {
    auto described = store::database::history_error(*app.paths, error);
    log::error(kTarget, "history_route_failed", {{"route", route}, {"error", described.message()}});
    return InternalError(std::string(sentence) + ": " + described.message());
}

// The store's answer for a route. An id the store refuses is the page's
// fault; any other failure is the route's own `sentence` with its cause.
template <class T>
runtime::Awaitable<T> store_answer(const App& app, runtime::Awaitable<T> work, const char* route,
                                   const char* sentence) {
    auto refusal = [&app, route, sentence](const Error& e) -> RouteError {
        if (e.message() == kInvalidId) return BadRequest("Invalid session id");
        return store_failure(app, route, sentence, e);
    };
    return refuse_failures(refuse_errors(std::move(work), refusal), InternalError(sentence));
}

// The flag route's body: {"bookmarked": <boolean>} and nothing else. nullopt
// for every other body, whatever is wrong with it.
std::optional<bool> bookmark_flag(const web::Headers& headers, const std::string& body) {
    const std::string* type = web::find_header(headers, "content-type");
    if (!type || !web::is_json_media_type(*type)) return std::nullopt;
    Json value;
    try {
        value = web::read_json_body(body);
    } catch (const web::Refusal&) {
        return std::nullopt;
    }
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto flag = value.find("bookmarked");
    if (flag == value.end() || !flag->is_boolean()) return std::nullopt;
    return flag->get<bool>();
}

// One session's record, or why its stored row does not read.
struct DetailReading {
    std::optional<Json> document;
    std::optional<std::string> unreadable;
};

runtime::Awaitable<DetailReading> read_detail(App app, std::string id) {
    DetailReading reading;
    try {
        reading.document = co_await app.repository.detail_json(std::move(id));
    } catch (const store::database::UnreadableSession& e) {
        reading.unreadable = e.message();
    }
    co_return reading;
}

}  // namespace

runtime::Awaitable<Response> history(App app, std::string query) {
    auto read = web::read_query(query, [](std::string_view raw) { return store::history::HistoryQuery::from_query_string(raw); });
    refuse_errors<BadRequest>([&read] { read.validate(); });
    auto reading = store_answer(app, app.repository.page(std::move(read)), "history", "Could not load history");
    auto page = co_await std::move(reading);
    co_return web::json_text(200, dump_compact(page.to_json()));
}

runtime::Awaitable<Response> history_detail(App app, std::string id) {
    auto reading = store_answer(app, read_detail(app, std::move(id)), "history_detail", "Could not load session");
    auto detail = co_await std::move(reading);
    // A row another program wrote that Kivo cannot read: the same for every
    // view, and no fault of the server's that asking again would mend.
    if (detail.unreadable) co_return json_error(422, *detail.unreadable);
    if (!detail.document) co_return json_error(404, "Session no longer retained");
    co_return web::json(200, *detail.document);
}

runtime::Awaitable<Response> bookmark_put(App app, std::string id, web::Headers headers, std::string body) {
    auto flag = bookmark_flag(headers, body);
    if (!flag) co_return json_error(400, "Invalid bookmark request");
    auto update =
        store_answer(app, app.repository.set_bookmarked(std::move(id), *flag), "bookmark", "Could not update bookmark");
    auto row = co_await std::move(update);
    if (!row) co_return json_error(404, "Session not found");
    OrderedJson reply{{"bookmarked", row->bookmarked}, {"id", row->id}};
    co_return web::json_text(200, dump_compact(reply));
}

runtime::Awaitable<Response> audio_get(App app, std::string id) {
    {
        auto status = co_await app.status->read();
        bool capturing = status->phase == protocol::Phase::Recording || status->phase == protocol::Phase::Testing;
        if (capturing && status->session_id == id) co_return web::text(409, "Recording is still being captured");
    }
    // Whatever keeps the recording from being read, the player has nothing to play.
    auto reading = refuse_failures(app.repository.audio(std::move(id)), NotFound());
    auto bytes = co_await std::move(reading);
    Response r;
    r.headers.push_back({"content-type", "audio/wav"});
    r.body = std::move(bytes);
    co_return r;
}

runtime::Awaitable<Response> performance(App app) {
    auto reading = store_answer(app, app.repository.performance(kPerformanceRecords), "performance",
                                "Could not load performance history");
    auto records = co_await std::move(reading);
    OrderedJson list = OrderedJson::array();
    for (const auto& record : records) list.push_back(record.to_json());
    co_return web::json_text(200, dump_compact(list));
}

}  // namespace kivo::daemon::http

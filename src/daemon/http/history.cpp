// The history routes: the paged list, one session's record, its flag, its
// retained recording and the timing records. Store errors never reach the
// page: each route answers its own fixed sentence.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "http/body.hpp"
#include "store/history.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr std::uint64_t kPerformanceRecords = 1000;
constexpr const char* kInvalidId = "invalid session id";

bool is_invalid_id(const Error& e) { return e.message() == kInvalidId; }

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

}  // namespace

runtime::Awaitable<Response> history(App app, std::string query) {
    auto read = web::read_query(query, [](std::string_view raw) { return store::history::HistoryQuery::from_query_string(raw); });
    try {
        read.validate();
    } catch (const Error& e) {
        co_return json_error(400, e.message());
    }
    store::history::HistoryPage page;
    try {
        page = co_await app.repository.page(std::move(read));
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return json_error(500, "Could not load history");
    }
    co_return web::json_text(200, dump_compact(page.to_json()));
}

runtime::Awaitable<Response> history_detail(App app, std::string id) {
    std::optional<Json> document;
    try {
        document = co_await app.repository.detail_json(std::move(id));
    } catch (const Error& e) {
        co_return is_invalid_id(e) ? json_error(400, "Invalid session id") : json_error(500, "Could not load session");
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return json_error(500, "Could not load session");
    }
    if (!document) co_return json_error(404, "Session no longer retained");
    co_return web::json(200, *document);
}

runtime::Awaitable<Response> bookmark_put(App app, std::string id, web::Headers headers, std::string body) {
    auto flag = bookmark_flag(headers, body);
    if (!flag) co_return json_error(400, "Invalid bookmark request");
    std::optional<store::layout::LabelRecord> row;
    try {
        row = co_await app.repository.set_bookmarked(std::move(id), *flag);
    } catch (const Error& e) {
        co_return is_invalid_id(e) ? json_error(400, "Invalid session id") : json_error(500, "Could not update bookmark");
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return json_error(500, "Could not update bookmark");
    }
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
    std::string bytes;
    try {
        bytes = co_await app.repository.audio(std::move(id));
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return web::empty(404);
    }
    Response r;
    r.headers.push_back({"content-type", "audio/wav"});
    r.body = std::move(bytes);
    co_return r;
}

runtime::Awaitable<Response> performance(App app) {
    std::vector<store::PerformanceRecord> records;
    try {
        records = co_await app.repository.performance(kPerformanceRecords);
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return json_error(500, "Could not load performance history");
    }
    OrderedJson list = OrderedJson::array();
    for (const auto& record : records) list.push_back(record.to_json());
    co_return web::json_text(200, dump_compact(list));
}

}  // namespace kivo::daemon::http

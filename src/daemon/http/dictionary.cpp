// The dictionary routes: list, create, change, delete and the decision on a
// suggestion. Every change tells the engine, so the suggestion the live status
// shows follows the file.

#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "dictionary/dictionary.hpp"
#include "http/body.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

using web::Field;
using web::Unknown;

// An entry saved elsewhere since the page read it is a conflict; any other
// refusal of the dictionary is the request's.
RouteError dictionary_refusal(const Error& e) {
    if (e.message().starts_with("Entry changed")) return Conflict(e.message());
    return BadRequest(e.message());
}

}  // namespace

runtime::Awaitable<void> tell_dictionary_changed(const App& app) {
    engine::Envelope notice(engine::envelope::DictionaryChanged{});
    (void)co_await app.tx.send(std::move(notice));
}

runtime::Awaitable<Response> dictionary_get(App app, web::Headers headers) {
    auto service = app.dictionary();
    auto reading = refuse_failures(service.snapshot(), InternalError("Could not read dictionary"));
    auto content = co_await std::move(reading);
    OrderedJson entries = OrderedJson::array();
    for (const auto& entry : content.entries) entries.push_back(entry.to_json());
    auto text = dump_compact(OrderedJson{{"entries", std::move(entries)}});
    // The dictionary page asks every two seconds whether anything changed:
    // an unchanged list answers 304 and costs the page no download and no parse.
    std::string tag = sha256_hex(text);
    tag.insert(tag.begin(), '"');
    tag.push_back('"');
    const std::string* held = web::find_header(headers, "if-none-match");
    Response r = held && *held == tag ? web::empty(304) : web::json_text(200, std::move(text));
    r.set_header("etag", std::move(tag));
    co_return r;
}

runtime::Awaitable<Response> dictionary_save(App app, std::optional<std::string> id, Json body) {
    auto fields = web::read_shape([&body] { return dictionary::EntryFields::from_json(body); });
    auto service = app.dictionary();
    auto saving = refuse_errors(service.save_entry(std::move(id), std::move(fields)), dictionary_refusal);
    auto saved = co_await std::move(saving);
    co_await tell_dictionary_changed(app);
    co_return web::json_text(200, dump_compact(saved.to_json()));
}

runtime::Awaitable<Response> dictionary_delete(App app, std::string id, Json body) {
    auto revision = web::read_shape([&body] {
        web::check_fields(body, {{"revision", true}}, Unknown::Refuse);
        return fields::required_u64(body, "revision");
    });
    auto service = app.dictionary();
    auto deleting = refuse_errors(service.delete_entry(std::move(id), revision), dictionary_refusal);
    co_await std::move(deleting);
    co_await tell_dictionary_changed(app);
    co_return web::json(200, Json{{"ok", true}});
}

runtime::Awaitable<Response> dictionary_decide(App app, Json body) {
    struct Decision {
        std::string id, action, description;
    };
    auto decision = web::read_shape([&body] {
        web::check_fields(body, {{"id", true}, {"action", true}, {"description", false}}, Unknown::Refuse);
        return Decision{fields::required_string(body, "id"), fields::required_string(body, "action"),
                        fields::string_or_empty(body, "description")};
    });
    auto service = app.dictionary();
    auto deciding = refuse_errors<BadRequest>(
        service.decide(std::move(decision.id), std::move(decision.action), std::move(decision.description)));
    co_await std::move(deciding);
    co_await tell_dictionary_changed(app);
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http

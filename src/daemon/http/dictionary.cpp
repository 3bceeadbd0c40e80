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
#include "dictionary/dictionary.hpp"
#include "http/body.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

using web::Field;
using web::Unknown;

}  // namespace

runtime::Awaitable<void> tell_dictionary_changed(const App& app) {
    engine::Envelope notice(engine::envelope::DictionaryChanged{});
    (void)co_await app.tx.send(std::move(notice));
}

Response dictionary_error(const Error& e) {
    unsigned status = e.message().starts_with("Entry changed") ? 409 : 400;
    return json_error(status, e.message());
}

runtime::Awaitable<Response> dictionary_get(App app, web::Headers headers) {
    dictionary::Dictionary content;
    try {
        content = co_await app.dictionary().snapshot();
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return json_error(500, "Could not read dictionary");
    }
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
    dictionary::Entry saved;
    try {
        saved = co_await app.dictionary().save_entry(std::move(id), std::move(fields));
    } catch (const Error& e) {
        co_return dictionary_error(e);
    }
    co_await tell_dictionary_changed(app);
    co_return web::json_text(200, dump_compact(saved.to_json()));
}

runtime::Awaitable<Response> dictionary_delete(App app, std::string id, Json body) {
    auto revision = web::read_shape([&body] {
        web::check_fields(body, {{"revision", true}}, Unknown::Refuse);
        return fields::required_u64(body, "revision");
    });
    try {
        co_await app.dictionary().delete_entry(std::move(id), revision);
    } catch (const Error& e) {
        co_return dictionary_error(e);
    }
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
    try {
        co_await app.dictionary().decide(std::move(decision.id), std::move(decision.action),
                                         std::move(decision.description));
    } catch (const Error& e) {
        co_return json_error(400, e.message());
    }
    co_await tell_dictionary_changed(app);
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http

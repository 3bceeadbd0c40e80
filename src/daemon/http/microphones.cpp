// The microphone list of the settings and setup pages, and the microphone
// test they start. The test itself is the engine's; the route only asks.

#include <string>
#include <vector>
#include <utility>

#include "core/json.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "desktop/hyprctl.hpp"
#include "http/body.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

Json microphone_list(const std::optional<std::string>& listing) {
    Json list = Json::array();
    list.push_back(Json{{"id", "auto"}, {"name", "System default microphone"}});
    if (!listing) return list;
    auto sources = try_parse_json(*listing, DuplicateKeys::KeepLast);
    if (!sources || !sources->is_array()) return list;
    for (const auto& source : *sources) {
        if (!source.is_object()) continue;
        auto name = source.find("name");
        if (name == source.end() || !name->is_string()) continue;
        // The monitor of an output records what plays, not what is said.
        auto monitor = source.find("monitor_of_sink");
        if (monitor != source.end() && !monitor->is_null()) continue;
        const auto& id = name->get_ref<const std::string&>();
        if (id.ends_with(".monitor")) continue;
        auto description = source.find("description");
        bool described = description != source.end() && description->is_string();
        list.push_back(Json{{"id", id}, {"name", described ? *description : *name}});
    }
    return list;
}

runtime::Awaitable<Response> microphones() {
    std::optional<std::string> listing;
    try {
        std::vector<std::string> args{"-f", "json", "list", "sources"};
        auto run = desktop::command_output("pactl", std::move(args));
        listing = co_await std::move(run);
    } catch (...) {
        runtime::rethrow_if_aborted();
        // No audio system to ask: the system default still works.
    }
    co_return web::json(200, microphone_list(listing));
}

runtime::Awaitable<Response> microphone_test(App app, Json body) {
    auto microphone = web::read_shape([&body] {
        web::check_fields(body, {{"microphone", true}}, web::Unknown::Refuse);
        return fields::required_string(body, "microphone");
    });
    auto [reply_tx, reply_rx] = runtime::oneshot<Json>();
    engine::envelope::MicrophoneTest message{std::move(microphone), std::move(reply_tx)};
    if (app.tx.send_or_refusal(engine::Envelope(std::move(message)))) co_return service_busy();
    auto wait = reply_rx.recv_for(app.limits.engine_reply);
    auto answer = co_await std::move(wait);
    if (answer.status != runtime::RecvStatus::Message)
        co_return json_error(504, "Microphone test did not respond. Stop the test before retrying.");
    auto& reply = *answer.value;
    bool started = reply.is_object() && reply.contains("ok") && reply["ok"] == true;
    co_return web::json(started ? 200 : 400, reply);
}

}  // namespace kivo::daemon::http

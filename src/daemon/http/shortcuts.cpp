// The two global chords and the Caps Lock choice. Saving them reloads
// Hyprland, so a change waits for the engine's restart gate (no dictation in
// flight), holds it while the wrapper is rewritten and always gives it back.
// The wait is bounded: a save the page was told failed must never be applied
// once Kivo is idle again, so the route gives the gate up before the page
// gives up on the route.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/body.hpp"
#include "protocol/request.hpp"
#include "runtime/attempt.hpp"
#include "shortcuts/wrapper.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

shortcuts::Shortcuts requested_shortcuts(const Json& body) {
    return web::read_shape([&body] {
        web::check_fields(body, {{"dictation", true}, {"execution", true}, {"revision", true}, {"caps_hyper", false}},
                          web::Unknown::Refuse);
        std::optional<bool> caps_hyper;
        if (auto* caps = fields::find(body, "caps_hyper"); caps && !caps->is_null())
            caps_hyper = fields::required_bool(body, "caps_hyper");
        return shortcuts::Shortcuts{fields::required_string(body, "dictation"),
                                    fields::required_string(body, "execution"),
                                    fields::required_string(body, "revision"), caps_hyper};
    });
}

Response saved(const shortcuts::SaveResult& result) {
    // The reply is a generic value: keys in byte order, "replaced" among them.
    Json reply = Json::parse(dump_compact(result.shortcuts.to_json()));
    Json replaced = Json::array();
    for (const auto& conflict : result.conflicts)
        replaced.push_back(Json{{"chord", conflict.chord}, {"description", conflict.description}});
    reply["replaced"] = std::move(replaced);
    return web::json(200, reply);
}

using Change = runtime::Attempt<shortcuts::SaveResult>;

// What keeps the gate closed while the live phase is `phase` (and, while
// idle, whether a message draft is open), and what the user does about it.
std::string gate_refusal(protocol::Phase phase, bool composer_open) {
    using protocol::Phase;
    switch (phase) {
        case Phase::Recording:
            return "Kivo is recording; stop the recording, then save again";
        case Phase::Testing:
            return "A microphone test is running; stop it, then save again";
        case Phase::Planning:
        case Phase::Executing:
            return "Kivo is carrying out a voice action; save again when it finishes";
        case Phase::ExecutionDone:
            return "Kivo is showing a voice action's result; dismiss its card, then save again";
        case Phase::Held:
            return "Kivo is showing a result; dismiss it, then save again";
        case Phase::Error:
            return "Kivo is showing an error; recover the session, then save again";
        case Phase::Flagged:
        case Phase::PastedWithoutCorrection:
        case Phase::NoPasteTarget:
            return "Kivo is showing a result; save again in a moment";
        case Phase::Idle:
            if (composer_open) return "A message draft is open; send or close it, then save again";
            break;
        case Phase::Transcribing:
        case Phase::Correcting:
        case Phase::Fallback:
        case Phase::Pasting:
            break;
    }
    return "Kivo is finishing a dictation; save again in a moment";
}

// Why the gate was not granted in time, from what Kivo shows now.
runtime::Awaitable<std::string> gate_blocker(const App& app) {
    protocol::Phase phase;
    {
        auto status = co_await app.status->read();
        phase = status->phase;
    }
    bool composer_open = false;
    if (phase == protocol::Phase::Idle) composer_open = co_await app.composer.has_active();
    co_return gate_refusal(phase, composer_open);
}

// The change as a task of its own: it runs to its end whether or not anyone
// still waits, so a granted gate is always given back.
runtime::Awaitable<void> change(App app, shortcuts::Shortcuts requested, runtime::OneShotSender<Change> done) {
    auto give_up_at = runtime::Clock::now() + app.limits.shortcut_gate;
    runtime::Event never;
    auto grant = co_await call_unless(app, protocol::Request{.action = protocol::Action::PrepareRestart}, never,
                                      give_up_at);
    // Given up: the engine finds the request's reply closed and grants nothing.
    // A grant that came just before is used like any other.
    if (!grant) {
        auto blocker = co_await gate_blocker(app);
        done.send(Change{.error = std::move(blocker)});
        co_return;
    }
    if (grant->value("ok", Json()) != true) {
        done.send(Change{.error = "Kivo is preparing another update; retry when it finishes"});
        co_return;
    }
    auto job = [dir = app.paths->config_dir, requested = std::move(requested)] { return shortcuts::save(dir, requested); };
    auto saving = runtime::attempt(runtime::spawn_blocking(std::move(job)));
    auto outcome = co_await std::move(saving);
    (void)co_await call(app, protocol::Request{.action = protocol::Action::AbortRestart});
    done.send(std::move(outcome));
}

}  // namespace

runtime::Awaitable<Response> shortcuts_get(App app) {
    auto current = refuse_errors<Conflict>([&app] { return shortcuts::read(app.paths->config_dir); });
    co_return web::json_text(200, dump_compact(current.to_json()));
}

runtime::Awaitable<Response> shortcuts_put(App app, runtime::TaskScope& tasks, Json body) {
    auto requested = requested_shortcuts(body);
    auto [done_tx, done_rx] = runtime::oneshot<Change>();
    tasks.spawn(change(std::move(app), std::move(requested), std::move(done_tx))).detach();
    auto outcome = co_await done_rx.recv();
    if (!outcome) co_return json_error(500, "Shortcut update failed");
    if (outcome->error) throw Conflict(std::move(*outcome->error));
    co_return saved(*outcome->value);
}

}  // namespace kivo::daemon::http

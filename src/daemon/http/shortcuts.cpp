// The two global chords and the Caps Lock choice. Saving them reloads
// Hyprland, so a change waits for the engine's restart gate (no dictation in
// flight), holds it while the wrapper is rewritten and always gives it back.
// The wait is bounded: a save the page was told failed must never be applied
// once Kivo is idle again, so the route gives the gate up before the page
// gives up on the route. A wait is only worth it while the gate opens by
// itself: what only the user can end (a recording, a result held, an open
// draft) and a chord the save would refuse are answered at once.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/body.hpp"
#include "protocol/request.hpp"
#include "runtime/attempt.hpp"
#include "runtime/task.hpp"
#include "shortcuts/wrapper.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;
namespace fs = std::filesystem;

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
// `waits` tells whether the gate opens without the user.
struct GateBlocker {
    std::string sentence;
    bool waits = false;
};

GateBlocker gate_blocker(protocol::Phase phase, bool composer_open) {
    using protocol::Phase;
    switch (phase) {
        case Phase::Recording:
            return {"Kivo is recording; stop the recording, then save again"};
        case Phase::Testing:
            return {"A microphone test is running; stop it, then save again"};
        case Phase::Planning:
        case Phase::Executing:
            return {"Kivo is carrying out a voice action; save again when it finishes", true};
        case Phase::ExecutionDone:
            return {"Kivo is showing a voice action's result; dismiss its card, then save again"};
        case Phase::Held:
            return {"Kivo is showing a result; dismiss it, then save again"};
        case Phase::Error:
            return {"Kivo is showing an error; recover the session, then save again"};
        case Phase::Flagged:
        case Phase::PastedWithoutCorrection:
        case Phase::NoPasteTarget:
            return {"Kivo is showing a result; save again in a moment", true};
        case Phase::Idle:
            if (composer_open) return {"A message draft is open; send or close it, then save again"};
            break;
        case Phase::Transcribing:
        case Phase::Correcting:
        case Phase::Fallback:
        case Phase::Pasting:
            break;
    }
    return {"Kivo is finishing a dictation; save again in a moment", true};
}

// What keeps the gate closed now, from what Kivo shows.
runtime::Awaitable<GateBlocker> gate_blocker(const App& app) {
    protocol::Phase phase;
    {
        auto status = co_await app.status->read();
        phase = status->phase;
    }
    bool composer_open = false;
    if (phase == protocol::Phase::Idle) composer_open = co_await app.composer.has_active();
    co_return gate_blocker(phase, composer_open);
}

// How often a waiting change looks whether only the user can end the wait now
// (a dictation it waited for ended in a held result, say).
constexpr auto kBlockerLook = std::chrono::milliseconds(100);

// Sets `stop` with the sentence once the gate is held by what only the user
// ends.
runtime::Awaitable<void> watch_for_user_blocker(App app, std::optional<std::string>& found, runtime::Event stop) {
    for (;;) {
        co_await runtime::sleep_for(kBlockerLook);
        auto blocker = co_await gate_blocker(app);
        if (!blocker.waits) {
            found = std::move(blocker.sentence);
            stop.set();
            co_return;
        }
    }
}

// The gate, waited for while waiting can help and at most until
// `give_up_at`: the grant (or the engine's refusal), or else the sentence
// that says what keeps Kivo busy. Given up, the engine finds the request's
// reply closed and grants nothing; a grant that came just before is used
// like any other.
runtime::Awaitable<std::variant<Json, std::string>> wait_for_gate(App app, runtime::TimePoint give_up_at) {
    if (auto now = co_await gate_blocker(app); !now.waits) co_return std::move(now.sentence);
    // Written by the watcher only; read once the scope has ended it.
    std::optional<std::string> user_blocker;
    auto wait = [&app, &user_blocker, give_up_at](runtime::TaskScope& tasks) -> runtime::Awaitable<std::optional<Json>> {
        runtime::Event stop;
        tasks.spawn(watch_for_user_blocker(app, user_blocker, stop)).detach();
        auto grant = co_await call_unless(app, protocol::Request{.action = protocol::Action::PrepareRestart}, stop,
                                          give_up_at);
        co_return grant;
    };
    auto grant = co_await runtime::scoped(kBlockerLook * 10, std::move(wait));
    if (grant) co_return std::move(*grant);
    if (user_blocker) co_return std::move(*user_blocker);
    co_return (co_await gate_blocker(app)).sentence;
}

// Marks the one save in progress; a save that finds another is told what the
// other one is doing. Given back before the change answers, so a save sent
// right after the answer finds none.
class SaveClaim {
public:
    explicit SaveClaim(const App& app) : step_(app.shortcut_save) {
        auto none = ShortcutSaveStep::None;
        if (step_->compare_exchange_strong(none, ShortcutSaveStep::WaitingForGate)) return;
        step_.reset();
        if (none == ShortcutSaveStep::WaitingForGate)
            refusal_ = "Another shortcut save is waiting until Kivo is idle; save again when it finishes";
        else
            refusal_ = "Another shortcut save is in progress; save again when it finishes";
    }
    ~SaveClaim() { release(); }
    SaveClaim(const SaveClaim&) = delete;
    SaveClaim& operator=(const SaveClaim&) = delete;

    const std::optional<std::string>& refusal() const { return refusal_; }
    void saving() { step_->store(ShortcutSaveStep::Saving); }
    void release() {
        if (step_) step_->store(ShortcutSaveStep::None);
        step_.reset();
    }

private:
    std::shared_ptr<std::atomic<ShortcutSaveStep>> step_;
    std::optional<std::string> refusal_;
};

// A chord the save would refuse is refused before any wait. While the Caps
// Lock mode changes the save writes chords of its own, so only the wrapper's
// mode decides whether the requested ones matter; a wrapper that cannot be
// read is left for the save to report.
void check_chords_first(const fs::path& config_dir, const shortcuts::Shortcuts& requested) {
    bool caps_now;
    try {
        caps_now = shortcuts::read(config_dir).caps_hyper.value_or(false);
    } catch (const Error&) {
        return;
    }
    if (requested.caps_hyper.value_or(caps_now) != caps_now) return;
    refuse_errors<Conflict>([&requested] { shortcuts::checked_chords(requested.dictation, requested.execution); });
}

// The change as a task of its own: it runs to its end whether or not anyone
// still waits, so a granted gate is always given back.
runtime::Awaitable<void> change(App app, shortcuts::Shortcuts requested, runtime::OneShotSender<Change> done) {
    SaveClaim claim(app);
    auto answer = [&claim, &done](Change change) {
        claim.release();
        done.send(std::move(change));
    };
    if (claim.refusal()) {
        answer(Change{.error = *claim.refusal()});
        co_return;
    }
    auto gate = co_await wait_for_gate(app, runtime::Clock::now() + app.limits.shortcut_gate);
    if (auto* blocker = std::get_if<std::string>(&gate)) {
        answer(Change{.error = std::move(*blocker)});
        co_return;
    }
    if (std::get<Json>(gate).value("ok", Json()) != true) {
        answer(Change{.error = "Kivo is preparing another update; retry when it finishes"});
        co_return;
    }
    claim.saving();
    auto job = [dir = app.paths->config_dir, requested = std::move(requested)] { return shortcuts::save(dir, requested); };
    auto saving = runtime::attempt(runtime::spawn_blocking(std::move(job)));
    auto outcome = co_await std::move(saving);
    (void)co_await call(app, protocol::Request{.action = protocol::Action::AbortRestart});
    answer(std::move(outcome));
}

}  // namespace

runtime::Awaitable<Response> shortcuts_get(App app) {
    auto current = refuse_errors<Conflict>([&app] { return shortcuts::read(app.paths->config_dir); });
    co_return web::json_text(200, dump_compact(current.to_json()));
}

runtime::Awaitable<Response> shortcuts_put(App app, runtime::TaskScope& tasks, Json body) {
    auto requested = requested_shortcuts(body);
    check_chords_first(app.paths->config_dir, requested);
    auto [done_tx, done_rx] = runtime::oneshot<Change>();
    tasks.spawn(change(std::move(app), std::move(requested), std::move(done_tx))).detach();
    auto outcome = co_await done_rx.recv();
    if (!outcome) co_return json_error(500, "Shortcut update failed");
    if (outcome->error) throw Conflict(std::move(*outcome->error));
    co_return saved(*outcome->value);
}

}  // namespace kivo::daemon::http

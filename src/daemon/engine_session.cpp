// Session pieces shared by several engine steps: the warm microphone, the
// dictionary notice, the edit watch's end, and the end of a session's
// background work.

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kTarget = "kivo::daemon::engine";
constexpr const char* kCaptureTarget = "kivo::daemon::engine::capture";
constexpr const char* kEditWatchTarget = "kivo::daemon::engine::edit_watch";

std::uint64_t whole_ms(runtime::Duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

OrderedJson member(const Json& object, const char* key) {
    if (!object.is_object()) return OrderedJson();
    auto it = object.find(key);
    return it == object.end() ? OrderedJson() : OrderedJson(*it);
}

}  // namespace

runtime::Awaitable<void> Engine::reconcile_warm() {
    if (shutting_down_ || headless_ || recording_ || pipeline_.valid()) co_return;
    std::pair<std::string, std::uint64_t> wanted;
    {
        auto settings = co_await app_.settings->read();
        wanted = {settings->microphone, settings->pre_roll_ms};
    }
    if (warm_settings_ == wanted) {
        if (warm_) co_await warm_->ensure();
        co_return;
    }
    if (auto old = std::move(warm_)) {
        warm_.reset();
        co_await old->shutdown();
    }
    warm_settings_.reset();
    if (!warm_opener_) co_return;  // this build keeps no warm source
    auto started = runtime::Clock::now();
    auto source = co_await warm_opener_(wanted.first, wanted.second);
    log::info(kCaptureTarget, "warm_capture_started", {{"startup_ms", whole_ms(runtime::Clock::now() - started)}});
    warm_ = std::move(source);
    warm_settings_ = std::move(wanted);
}

runtime::Awaitable<void> Engine::refresh_dictionary_notice() {
    std::optional<Json> notice;
    try {
        auto service = app_.dictionary();
        auto dictionary = co_await service.snapshot();
        if (auto* pending = dictionary.first_pending()) notice = Json(pending->to_json());
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return;  // the notice stays as it was
    }
    auto status = co_await app_.status->write();
    status->dictionary_suggestion = std::move(notice);
}

runtime::Awaitable<void> Engine::stop_edit_watch(std::string reason) {
    if (!edit_watch_) co_return;
    auto elapsed = whole_ms(runtime::Clock::now() - edit_watch_->started_at);
    if (reason == "new_session") {
        bool focused_text_enabled;
        {
            auto settings = co_await app_.settings->read();
            focused_text_enabled = settings->focused_text_enabled;
        }
        if (focused_text_enabled) {
            auto closing = edit_watch_->observer.finish_on_new_session(elapsed);
            if (auto* corrected = std::get_if<edit_observation::Corrected>(&closing)) {
                auto diagnostics = edit_watch_->observer.diagnostics(elapsed);
                co_await classify_observed_edit(std::move(corrected->correction), std::move(diagnostics), elapsed);
                co_return;
            }
        }
    }
    auto watch = std::move(*edit_watch_);
    edit_watch_.reset();
    auto diagnostics = watch.observer.diagnostics(elapsed);
    diagnostics["status"] = "stopped";
    diagnostics["stop_reason"] = reason;
    if (session_ && session_->context.is_object()) {
        log::info(kEditWatchTarget, "edit_observation_stopped",
                  {{"session_id", session_->id},
                   {"stop_reason", reason},
                   {"elapsed_ms", elapsed},
                   {"baseline_observed", member(diagnostics, "baseline_observed")},
                   {"pending_edit", member(diagnostics, "pending_edit")},
                   {"stable_ms", member(diagnostics, "stable_ms")}});
        session_->context["edit_observation"] = std::move(diagnostics);
    }
    co_await persist();
}

runtime::Awaitable<void> Engine::classify_observed_edit(edit_observation::Correction correction, Json diagnostics,
                                                        std::uint64_t elapsed_ms) {
    if (!edit_watch_) co_return;
    auto watch = std::move(*edit_watch_);
    edit_watch_.reset();
    if (session_ && session_->context.is_object()) {
        diagnostics["status"] = "classifying";
        log::info(kEditWatchTarget, "edit_observation_classifying",
                  {{"session_id", session_->id},
                   {"elapsed_ms", elapsed_ms},
                   {"completion_reason", member(diagnostics, "completion_reason")},
                   {"stable_ms", member(diagnostics, "stable_ms")}});
        session_->context["edit_observation"] = std::move(diagnostics);
        co_await persist();
    }
    // The classification task starts here once the edit classifier exists.
    (void)correction;
}

}  // namespace kivo::daemon::engine

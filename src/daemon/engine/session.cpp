// Session pieces shared by several engine steps: the warm microphone and the
// dictionary notice.

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/dictionary_wait.hpp"
#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

namespace {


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
    std::optional<dictionary::Dictionary> dictionary;
    try {
        auto* tasks = co_await scope();
        auto read = [](dictionary::Service& service) { return service.snapshot(); };
        dictionary = co_await within_dictionary_wait(*tasks, app_.dictionary(), read, "notice");
    } catch (...) {
        runtime::rethrow_if_aborted();
    }
    if (!dictionary) co_return;  // the notice stays as it was
    if (auto* pending = dictionary->first_pending()) notice = Json(pending->to_json());
    auto status = co_await app_.status->write();
    status->dictionary_suggestion = std::move(notice);
}

}  // namespace kivo::daemon::engine

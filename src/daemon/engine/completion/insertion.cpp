// The text of a paste repeated from a held result or from the history: fitted
// to the field it goes into now, as a fresh dictation is, with what was seen
// kept for the diagnostics and the history.

#include <functional>

#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "daemon/engine/engine.hpp"
#include "delivery/insertion.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kCollectionTarget = "kivo::daemon::engine::context_collection";

}  // namespace

runtime::Awaitable<std::string> Engine::insertion_text(std::string text, std::optional<std::string> session_id) {
    bool focused_text_enabled = false;
    if (!headless_) {
        auto settings = co_await app_.settings->read();
        focused_text_enabled = settings->focused_text_enabled;
    }
    std::optional<Json> report;
    // The port bounds the provider's answer itself.
    if (focused_text_enabled) report = co_await desktop_->focused_text();
    auto fitted = report ? delivery::fit_insertion(text, *report) : std::move(text);

    // The history keeps every paste again of a dictation, whether or not the
    // field could be read.
    if (session_id) {
        auto entry = delivery::redelivery_entry(fitted, now_rfc3339());
        std::function<runtime::Awaitable<void>(LockWait)> record =
            [repository = app_.repository, id = *session_id, entry = std::move(entry)](LockWait wait) {
                return repository.record_redelivery(id, entry, wait);
            };
        // Named before it is awaited: g++ 12 destroys temporaries of a
        // co_await expression twice.
        std::optional<WriteFailure> failed =
            WriteFailure{kCollectionTarget, "redelivery_history_write_failed", *session_id};
        auto writing = write_history(std::move(record), std::move(failed), std::move(session_id));
        co_await std::move(writing);
    }
    // Saved with the session by the caller.
    if (report && live_.session) delivery::record_insertion(live_.session->context, *report, fitted);
    co_return fitted;
}

}  // namespace kivo::daemon::engine

// The personal dictionary as the engine's steps read it, and the notice of
// its first pending suggestion.

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/dictionary_wait.hpp"
#include "daemon/engine/engine.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<std::optional<dictionary::Dictionary>> Engine::dictionary_snapshot(std::string_view purpose) {
    auto* tasks = co_await scope();
    auto read = [](dictionary::Service& service) { return service.snapshot(); };
    auto waiting = within_dictionary_wait(*tasks, app_.dictionary(), read, purpose, app_.limits.dictionary_wait);
    auto snapshot = co_await runtime::attempt(std::move(waiting));
    if (!snapshot) co_return std::nullopt;
    co_return std::move(*snapshot.value);
}

runtime::Awaitable<void> Engine::refresh_dictionary_notice() {
    std::optional<Json> notice;
    auto dictionary = co_await dictionary_snapshot("notice");
    if (!dictionary) co_return;  // the notice stays as it was
    if (auto* pending = dictionary->first_pending()) notice = Json(pending->to_json());
    auto status = co_await app_.status->write();
    status->dictionary_suggestion = std::move(notice);
}

}  // namespace kivo::daemon::engine

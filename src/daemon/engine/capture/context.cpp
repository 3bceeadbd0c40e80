// The diagnostic screen collection of a session, and the chat-page repair of
// the field the edit watch observes.

#include "daemon/engine/capture/context_collection.hpp"
#include "daemon/engine/engine.hpp"
#include "delivery/field.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<void> Engine::start_context_collection(bool test) {
    // Finished background tasks leave the engine's scope by themselves.
    if (!live_.session || test || headless_ || !live_.session->settings.diagnostic_context_enabled) co_return;
    live_.session->collected_context = Json{{"status", "collecting"}};
    if (live_.session->mode == protocol::SessionMode::Dictation && live_.session->settings.soniox_screen_vocabulary)
        co_return;
    if (!desktop_) co_return;
    auto* tasks = co_await scope();
    auto work = capture::context_collection::collect(live_.session->id, live_.session->context, desktop_,
                                                     app_.dictionary(), app_.tx);
    // The scope owns the task; its handle is not needed.
    tasks->spawn(std::move(work)).detach();
}

std::optional<focused_text::Snapshot> Engine::empty_chatgpt_observation_field() const {
    if (!live_.session) return std::nullopt;
    return delivery::empty_chatgpt_observation_field(live_.session->context);
}

}  // namespace kivo::daemon::engine

// The diagnostic screen collection of a session, and the chat-page repair of
// the field the edit watch observes.

#include "daemon/engine/capture/context_collection.hpp"
#include "daemon/engine/engine.hpp"
#include "delivery/field.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<void> Engine::start_context_collection(bool test) {
    // Finished background tasks leave the engine's scope by themselves.
    if (!session_ || test || headless_ || !session_->settings.diagnostic_context_enabled) co_return;
    session_->collected_context = Json{{"status", "collecting"}};
    if (session_->mode == protocol::SessionMode::Dictation && session_->settings.soniox_screen_vocabulary) co_return;
    if (!desktop_) co_return;
    auto* tasks = co_await scope();
    auto work = context_collection::collect(session_->id, session_->context, desktop_, app_.dictionary(), app_.tx);
    // The scope owns the task; its handle is not needed.
    tasks->spawn(std::move(work)).detach();
}

std::optional<focused_text::Snapshot> Engine::empty_chatgpt_observation_field() const {
    if (!session_) return std::nullopt;
    return delivery::empty_chatgpt_observation_field(session_->context);
}

}  // namespace kivo::daemon::engine

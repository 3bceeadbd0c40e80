// The double tap: the capture that the tap started is thrown away and the
// last dictation is pasted again into the window that has focus now.

#include <filesystem>
#include <functional>
#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<void> Engine::paste_last_transcription() {
    co_await stop_edit_watch("new_delivery");
    // Looked up before the discard, so the tapped session is the one excluded.
    auto source = co_await latest_transcription();
    // The settings of now, not of the tapped session: the user may have
    // changed the shortcut while it recorded.
    std::string shortcut;
    bool private_paste;
    {
        auto settings = co_await app_.settings->read();
        shortcut = settings->paste_shortcut;
        private_paste = settings->private_clipboard_enabled;
    }
    co_await discard_double_tap_session();

    if (!source) {
        co_await reset_submap_quietly();
        co_await phase(protocol::Phase::Idle, "No previous transcription is available to paste.");
        co_return;
    }

    co_await phase(protocol::Phase::Idle);
    auto text = co_await insertion_text(source->text, source->id);
    std::exception_ptr failure;
    try {
        co_await desktop_->paste(text, std::move(shortcut), false, private_paste, app_.cancel, std::nullopt,
                                 std::nullopt);
    } catch (...) {
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    {
        // The stored text, not the fitted one: copy and paste act on it.
        auto status = co_await app_.status->write();
        status->pending_text = source->text;
    }
    if (failure) {
        co_await reset_submap_quietly();
        co_await phase(protocol::Phase::Held, "Could not paste the last transcription: " + message_of(failure));
        std::rethrow_exception(failure);
    }
    co_await credit_paste_terms(std::move(text));
}

runtime::Awaitable<void> Engine::discard_double_tap_session() {
    bool fresh = live_.session && (live_.session->status == protocol::wire_name(protocol::SessionStatus::Created) ||
                                   live_.session->status == protocol::wire_name(protocol::SessionStatus::Recording));
    // Not awaited: whatever they still post belongs to a session that is gone.
    // The save line has a scope of its own and goes on: it holds the
    // dictations before this one.
    if (tasks_) tasks_->abort_running();
    if (live_.pipeline.valid()) {
        live_.pipeline.abort();
        live_.pipeline = {};
    }
    live_.stream.reset();
    live_.timing.capture_stopped();
    if (live_.recording) {
        auto recording = std::move(*live_.recording);
        live_.recording.reset();
        try {
            if (recording.capture) co_await recording.capture->stop();
        } catch (...) {
            runtime::rethrow_if_aborted();
        }
    }
    // The tapped capture's audio is never kept, whatever the retention.
    if (auto audio = std::move(live_.pending_audio)) {
        live_.pending_audio.reset();
        std::error_code ec;
        std::filesystem::remove(*audio, ec);
    }
    auto session = std::move(live_.session);
    live_.session.reset();
    // A session that already ended keeps the record of its own result.
    if (session && fresh) {
        discard_saves(session->id);
        std::function<runtime::Awaitable<void>(LockWait)> remove = [repository = app_.repository,
                                                                    id = session->id](LockWait wait) {
            return repository.remove(id, wait);
        };
        auto removing = write_history(std::move(remove), std::nullopt);
        co_await std::move(removing);
    }
    {
        auto status = co_await app_.status->write();
        status->pending_text.reset();
        status->partial_text.reset();
        status->session_id.reset();
    }
    live_.submit_after_paste = false;
    live_.continue_after = false;
    try {
        co_await reconcile_warm();
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::warn(kTarget, "warm_capture_reconcile_failed", {{"error", message_of(std::current_exception())}});
    }
}

}  // namespace kivo::daemon::engine

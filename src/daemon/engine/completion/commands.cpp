// The spoken commands that end a session without delivering text: a page of
// the web interface opened, the previous dictation flagged.

#include "core/error.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<void> Engine::finish_command(protocol::SessionStatus status, std::optional<std::string> error) {
    live_.session->status = protocol::wire_name(status);
    live_.session->error = std::move(error);
    live_.session->stop_to_ready_ms = since_stop_ms(live_);
    co_await record_without_output();
    co_await clear_audio();
}

runtime::Awaitable<void> Engine::open_web_page(std::string route) {
    if (headless_) co_return;
    auto open = [desktop = desktop_, port = app_.port, route = std::move(route)] { desktop->open(port, route); };
    co_await runtime::spawn_blocking(std::move(open));
}

runtime::Awaitable<void> Engine::open_page(const completion::PageCommand& page) {
    // A command is never typed into a window, so nothing is submitted or
    // continued after it, and a review that captured it lets go.
    live_.submit_after_paste = false;
    live_.continue_after = false;
    live_.review_capture.reset();
    std::optional<std::string> error;
    if (!co_await runtime::attempt(open_web_page(page.path))) error = page.open_error;
    co_await finish_command(page.status, error);
    co_await phase(protocol::Phase::Idle, std::move(error));
}

runtime::Awaitable<void> Engine::flag_previous(pipeline::result::FlagCommand flag) {
    live_.submit_after_paste = false;
    live_.continue_after = false;
    live_.review_capture.reset();
    std::optional<std::string> message = std::move(flag.ready_message);
    if (!message) {
        auto bookmarked =
            co_await runtime::attempt(app_.repository.bookmark_latest(live_.session->id, std::move(flag.comment)));
        if (!bookmarked)
            message = completion::bookmark_failed_message(*bookmarked.error);
        else if (!*bookmarked.value)
            message = completion::kNothingToBookmark;
    }
    co_await finish_command(protocol::SessionStatus::FlagCommand, message);
    if (message) {
        co_await phase(protocol::Phase::Idle, std::move(message));
    } else {
        co_await phase(protocol::Phase::Flagged);
        live_.result_deadline = runtime::Clock::now() + completion::kFlaggedFor;
    }
}

}  // namespace kivo::daemon::engine

// The message composer's side of completion: a dictation into a configured
// messaging app becomes (or extends) the composer's draft instead of being
// pasted, a dictation spoken into the composer window edits the draft, and
// the page's send pastes the draft into the app's window.

#include "composer/revise.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "desktop/window_address.hpp"
#include "desktop/page_title.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kCompletionTarget = "kivo::daemon::engine::completion";

// The desktop's error text when focusing `address` fails.
runtime::Awaitable<std::optional<std::string>> focus_failure(desktop_port::DesktopPort& desktop,
                                                             std::string address) {
    // `attempt` turns a thrown failure into a value, so an empty result here means the focus call
    // went through and callers can test for failure without a try block.
    auto focused = co_await runtime::attempt(desktop.focus_window(std::move(address)));
    co_return std::move(focused.error);
}

// Whether the active window is `address`; a failed query counts as no.
runtime::Awaitable<bool> is_active(desktop_port::DesktopPort& desktop, const std::string& address) {
    auto read = co_await runtime::attempt(desktop.active_target());
    // A failed query leaves a null Json. `find` is then skipped, `it` equals `end()`, and the
    // final test stops at its first condition before it reads the iterator.
    Json active = read.value ? std::move(*read.value) : Json();
    auto it = active.is_object() ? active.find("address") : active.end();
    co_return it != active.end() && it->is_string() && it->get_ref<const std::string&>() == address;
}

}  // namespace

// True means the composer holds the text and nothing is left to paste; false leaves the dictation
// to the ordinary paste. `seen` is filled only when the window just read is declined, because its
// app is not matched or its address is unusable. The other false returns leave it empty, including
// those after a failed append or a page that did not open.
runtime::Awaitable<bool> Engine::route_to_message_composer(std::string text, std::optional<Json>& seen) {
    seen.reset();
    auto settings = co_await app_.settings_snapshot();
    if (!settings.message_composer_enabled || unicode::is_blank(settings.message_composer_apps)) co_return false;
    auto target = (co_await runtime::attempt(desktop_->active_target())).value;
    if (!target) co_return false;
    auto app = composer::matched_message_app(settings.message_composer_apps, *target);
    // A target without an address yields null, which the string test below rejects before
    // `get_ref` could throw on it.
    auto address = target->is_object() ? target->value("address", Json()) : Json();
    if (!app || !address.is_string() || !desktop::valid_target_address(address.get_ref<const std::string&>())) {
        // Declined on what was just read: the paste goes to this window.
        seen = std::move(target);
        co_return false;
    }
    // Copied now because the awaits below let other work run, and empty when no session is live.
    const std::string session_id = live_.session ? live_.session->id : std::string();

    // A draft open for the same app takes the text while its window is there.
    std::optional<composer::ComposerState> taken;
    if (auto open = co_await app_.composer.snapshot(); open && open->target_app == *app) {
        auto checked =
            co_await runtime::attempt(desktop_->has_window_with_title(desktop::composer_title_marker(open->id)));
        // With a failed window check the draft's age decides instead. A draft changed within the
        // grace period counts as shown and takes the text, while an older one is passed over and a
        // new draft is begun.
        std::optional<bool> shown = checked.value;
        if (!checked) {
            log::warn(kCompletionTarget, "composer_window_check_failed",
                      {{"composer_id", open->id}, {"error", *checked.error}});
            shown = co_await app_.composer.changed_within(open->id, completion::kComposerListingGrace);
        }
        if (*shown) {
            // If the append fails, the function gives up instead of beginning a second draft, so
            // the dictation goes on to be pasted.
            auto appended = co_await runtime::attempt(app_.composer.append(open->id, text));
            if (!appended) {
                log::warn(kCompletionTarget, "composer_append_failed",
                          {{"composer_id", open->id}, {"error", *appended.error}});
                co_return false;
            }
            taken = std::move(appended.value);
        }
    }
    // Has to be read before the next block, which also fills `taken` for a new draft.
    const bool reused = taken.has_value();
    if (!taken) {
        // The draft is created before its page is opened, and the window address is stored with it
        // for the later send.
        auto begun = co_await app_.composer.begin(session_id, text, address.get<std::string>(), *app);
        composer_may_be_open_ = true;
        if (!co_await runtime::attempt(open_web_page("/composer"))) {
            // No invisible draft is left behind: the dictation is pasted instead.
            co_await runtime::attempt(app_.composer.close(begun.id));
            co_return false;
        }
        co_await app_.composer.note_opened(begun.id);
        taken = std::move(begun);
    }

    log::info(kCompletionTarget, "composer_routed",
              {{"session_id", session_id}, {"composer_id", taken->id}, {"app", *app}, {"reused", reused}});
    if (live_.session) {
        live_.session->status = protocol::wire_name(protocol::SessionStatus::Composing);
        live_.session->delivery = "not_attempted";
    }
    {
        // The braces end the write access to the status before `phase` is awaited.
        auto status = co_await app_.status->write();
        status->pending_text.reset();
        status->partial_text.reset();
    }
    // The composer has the text: a submit-continue has nothing to continue from.
    live_.continue_after = false;
    co_await phase(protocol::Phase::Idle, completion::composer_open_message(*app));
    co_return true;
}

runtime::Awaitable<void> Engine::complete_composer_edit(pipeline::result::ComposerEdit edit) {
    live_.submit_after_paste = false;
    live_.continue_after = false;
    // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
    // across every await below.
    const auto& id = edit.composer_id;

    std::optional<std::string> failure;
    std::optional<composer::ComposerState> applied;
    const char* action = edit.append ? "appended" : "edited";
    if (edit.error) {
        failure = completion::composer_edit_failed_message(*edit.error);
    } else {
        try {
            // An append can do without a source revision, since it only adds to whatever the draft
            // holds. A replacement cannot: without one it ends in the conflict thrown below, which
            // is reported like any other failure.
            if (edit.append && edit.source_revision)
                applied = co_await app_.composer.append_revision(id, *edit.source_revision, edit.text);
            else if (edit.append)
                applied = co_await app_.composer.append(id, edit.text);
            else if (edit.source_revision)
                applied = co_await app_.composer.replace(id, *edit.source_revision, edit.text);
            else
                throw composer::RevisionConflict();  // a new draft without the one it was made from
        } catch (...) {
            // An abort has to keep unwinding the coroutine; caught here as an ordinary error it
            // would be written into the draft as a failed edit.
            runtime::rethrow_if_aborted();
            failure = message_of(std::current_exception());
        }
    }
    // Stands after the handler because C++ does not allow `co_await` inside a catch block. It
    // covers both an error brought in by the edit and one thrown while applying it.
    if (failure) co_await app_.composer.set_error(id, *failure);

    if (live_.session) {
        // Recorded for success and failure alike, and before `persist` below, so the saved session
        // carries the result.
        completion::record_composer_edit(*live_.session, edit, since_stop_ms(live_), failure);
        if (applied)
            log::info(kCompletionTarget, "composer_revised",
                      {{"session_id", live_.session->id},
                       {"composer_id", id},
                       {"action", action},
                       {"app", applied->target_app}});
    }
    {
        auto status = co_await app_.status->write();
        status->pending_text.reset();
        status->partial_text.reset();
    }
    co_await reset_submap_quietly();
    if (failure)
        co_await phase(protocol::Phase::Error, *failure);
    else
        co_await phase(protocol::Phase::Idle, std::string(completion::kMessageUpdated));
    co_await persist();
    co_await persist_performance();
    co_await clear_audio();
}

runtime::Awaitable<std::string> Engine::composer_send(std::string composer_id, std::string draft,
                                                      std::uint64_t revision) {
    co_await stop_edit_watch("new_delivery");
    // The address, text and app name used from here on come from `delivery`, not from the
    // arguments. Each failure path below calls `finish_send` before it throws, and the successful
    // path closes the draft instead.
    auto delivery = co_await app_.composer.begin_send(composer_id, revision, std::move(draft));
    // The user asked for this send now: a cancel from before it must not
    // refuse its paste (the flag stays up until the next capture otherwise).
    app_.cancel->store(false);

    auto settings = co_await app_.settings_snapshot();
    const auto marker = desktop::composer_title_marker(composer_id);
    // A reference into `delivery`, which has to stay alive until the paste is done.
    const auto& address = delivery.window_address;

    auto focus_error = co_await focus_failure(*desktop_, address);
    if (!focus_error) {
        co_await runtime::sleep_for(completion::kComposerFocusSettle);
        // A focus call that reports success may still leave another window active, so the result
        // is checked after the settling time. If it is not active, focus is requested once more
        // with a second wait; an error from that second request is handled like one from the
        // first.
        if (!co_await is_active(*desktop_, address)) {
            focus_error = co_await focus_failure(*desktop_, address);
            if (!focus_error) co_await runtime::sleep_for(completion::kComposerFocusSettle);
        }
    }
    if (focus_error) {
        auto message = completion::composer_focus_failed_message(delivery.target_app, *focus_error);
        // The message is stored on the draft as well as thrown, so both the composer and the
        // caller of the send learn of it.
        co_await app_.composer.set_error(composer_id, message);
        co_await app_.composer.finish_send(composer_id);
        throw Error(message);
    }

    auto pasted = co_await runtime::attempt(desktop_->paste_into(
        address, delivery.text, settings.paste_shortcut, false, settings.private_clipboard_enabled, app_.cancel));
    // On a failed paste the draft is kept with its error and the composer window is brought back
    // to the front. Failing to refocus is only logged, so the paste error is still the one thrown.
    if (auto& paste_error = pasted.error) {
        co_await app_.composer.set_error(composer_id, completion::composer_insertion_failed_message(*paste_error));
        co_await app_.composer.finish_send(composer_id);
        auto refocused = co_await runtime::attempt(desktop_->focus_window_with_title(marker));
        if (!refocused)
            log::warn(kCompletionTarget, "composer_refocus_failed",
                      {{"composer_id", composer_id}, {"error", *refocused.error}});
        log::warn(kCompletionTarget, "composer_send_failed", {{"composer_id", composer_id}, {"error", *paste_error}});
        throw Error(*paste_error);
    }

    (void)co_await credit_paste_terms(delivery.text);
    // The text has been pasted by now, so a failure to close the draft or its window must not make
    // the send fail; a caller told so might send the text twice.
    co_await runtime::attempt(app_.composer.close(composer_id));
    auto closed = co_await runtime::attempt(desktop_->close_window_with_title(marker));
    if (!closed)
        log::warn(kCompletionTarget, "composer_window_close_failed",
                  {{"composer_id", composer_id}, {"error", *closed.error}});
    log::info(kCompletionTarget, "composer_send_attempted", {{"composer_id", composer_id}, {"app", delivery.target_app}});
    // A dictation running meanwhile keeps its own phase.
    if (!busy(live_)) co_await phase(protocol::Phase::Idle);
    co_return delivery.target_app;
}

}  // namespace kivo::daemon::engine

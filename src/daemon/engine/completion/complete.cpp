// The end of every session: a pipeline result turned into what the user sees
// (a held or empty dictation, incomplete speech, a failure, a failed
// correction going on with the original transcript) and a finished record.

#include <chrono>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/completion/records.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/pipeline/rules.hpp"
#include "delivery/field.hpp"
#include "delivery/outcome.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

namespace {

// How long the delivery waits for the compositor to name the active window.
constexpr auto kActiveWindowLimit = std::chrono::milliseconds(100);

// Gives null when there is no measurement, so a measured 0 ms stays distinct from none at all.
OrderedJson optional_ms(const std::optional<std::uint64_t>& ms) { return ms ? OrderedJson(*ms) : OrderedJson(); }

}  // namespace

// A failed reset is swallowed, so it cannot keep the callers from saving the session afterwards.
runtime::Awaitable<void> Engine::reset_submap_quietly() { co_await runtime::attempt(set_submap("reset")); }

// Closes a session that leaves no text behind: pending and partial text are cleared before the
// record is saved.
runtime::Awaitable<void> Engine::record_without_output() {
    {
        // The inner block ends the write access before the waits below, so other users of the
        // status are not held up by the saving.
        auto status = co_await app_.status->write();
        status->pending_text.reset();
        status->partial_text.reset();
    }
    co_await reset_submap_quietly();
    co_await persist();
    co_await persist_performance();
}

// A cancellation that fails must not escape from complete, which returns straight after it.
runtime::Awaitable<void> Engine::cancel_quietly() { co_await runtime::attempt(cancel()); }

// Settles what holds for every result first, then rewrites a failed correction into a result that
// can be delivered, and finally hands over to the one method that fits. The fallback steps
// therefore have to stand before the dispatch, which acts on whatever `result` holds by then.
runtime::Awaitable<void> Engine::complete(pipeline::PipelineResult result) {
    // A cancellation that came in while the pipeline was finishing wins over its result.
    if (app_.cancel->load()) {
        co_await cancel_quietly();
        co_return;
    }
    // The composer this dictation refined, if any: its edit is over either way.
    auto composer = std::exchange(live_.composer_capture, std::nullopt);
    // Done before the branches, so that each of the returns further down leaves the composer free
    // again.
    if (composer) co_await app_.composer.set_busy(*composer, false);
    // The task has posted its result; it ends on its own.
    live_.pipeline.detach();
    completion::record_correction_prompt_status(live_);

    // Handled before the session check because hold_incomplete copes with a missing session and
    // still keeps the text.
    if (auto* incomplete = std::get_if<pipeline::result::Incomplete>(&result)) {
        co_await hold_incomplete(std::move(incomplete->text), std::move(incomplete->reason), incomplete->stt_ms);
        co_return;
    }
    // From here on the session exists, and the code below uses it without asking again.
    if (!live_.session) co_return;
    if (live_.session->mode == protocol::SessionMode::Execution) {
        co_await complete_execution(std::move(result));
        co_return;
    }
    const bool replay = completion::is_replay(live_.session->context);

    // A failed correction of a spoken composer edit fails the edit, not the session.
    if (auto* fallback = std::get_if<pipeline::result::Fallback>(&result); fallback && composer && !replay) {
        // Copied before `result` is replaced, since `fallback` points into it. A time that is
        // already recorded stays.
        if (!live_.session->stt_ms) live_.session->stt_ms = fallback->stt_ms;
        result = completion::composer_fallback(*fallback, *composer);
    }

    DeliveryNotes notes;
    // The original transcript is made pending and saved before its delivery is tried, so it is not
    // lost if the delivery goes wrong. The notes carry the reason along, because the result that
    // replaces the fallback no longer tells of a failed correction.
    if (auto* fallback = std::get_if<pipeline::result::Fallback>(&result)) {
        completion::record_fallback(*live_.session, *fallback);
        {
            auto status = co_await app_.status->write();
            status->pending_text = fallback->text;
        }
        log::warn(kTarget, "correction_fallback",
                  {{"session_id", live_.session->id}, {"timed_out", fallback->timed_out}, {"error", fallback->error}});
        co_await persist();
        notes.notice = completion::fallback_notice(*fallback);
        notes.timed_out_fallback = fallback->timed_out;
        // Asked again, as a cancellation may have arrived during the waits above and nothing has
        // been pasted yet.
        if (app_.cancel->load()) {
            co_await cancel_quietly();
            co_return;
        }
        // Last step of the block: the assignment destroys the object `fallback` points to, so
        // nothing may read it afterwards. The new result takes the same dispatch as any other, so
        // it need not be a plain dictation.
        result = pipeline::final_dictation_result(fallback->text, fallback->correction_ms, replay);
    }

    if (auto* dictation = std::get_if<pipeline::result::Dictation>(&result)) {
        co_await deliver_dictation(std::move(dictation->text), dictation->correction_ms, notes);
    } else if (auto* failed = std::get_if<pipeline::result::Failed>(&result)) {
        co_await fail_session(*failed);
    } else if (auto page = completion::page_command(result)) {
        // The page takes the draft over when it loads: stored first.
        if (auto* feedback = std::get_if<pipeline::result::FeedbackCommand>(&result))
            co_await app_.feedback_service().draft(std::move(feedback->message));
        co_await open_page(*page);
    } else if (auto* flag = std::get_if<pipeline::result::FlagCommand>(&result)) {
        co_await flag_previous(std::move(*flag));
    } else if (auto* edit = std::get_if<pipeline::result::ComposerEdit>(&result)) {
        co_await complete_composer_edit(std::move(*edit));
    } else if (auto* review = std::get_if<pipeline::result::ReviewCommand>(&result)) {
        co_await complete_review(std::move(*review));
    } else {
        // A result no branch above carries out ends the session without
        // delivering anything.
        log::warn(kTarget, "completion_unhandled",
                  {{"session_id", live_.session->id}, {"result", pipeline::variant_name(result)}});
        live_.session->status = protocol::wire_name(protocol::SessionStatus::Error);
        live_.session->error = std::string(kUnavailableReply);
        co_await reset_submap_quietly();
        co_await persist();
        co_await persist_performance();
        co_await phase(protocol::Phase::Error, std::string(kUnavailableReply));
        co_await clear_audio();
    }

    // Cleared only after the delivery, because paste_dictation reads it both for the paste and for
    // the outcome.
    live_.submit_after_paste = false;
    co_await reconcile_warm_reported();
}

// Keeps an incomplete transcript as pending text instead of pasting it, and shows the Held phase
// last, when the record is saved and the audio cleared.
runtime::Awaitable<void> Engine::hold_incomplete(std::string text, std::string reason, std::uint64_t stt_ms) {
    // Coming from complete the capture is already empty and this block is skipped.
    if (auto composer = std::move(live_.composer_capture)) {
        // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
        // explicitly.
        live_.composer_capture.reset();
        co_await app_.composer.set_busy(*composer, false);
    }
    // Held text reaches no window, so the wishes tied to its delivery (review, submit, continue)
    // end here.
    live_.review_capture.reset();
    live_.submit_after_paste = false;
    live_.continue_after = false;
    auto message = completion::incomplete_message(reason);
    if (live_.session) {
        // Gets copies of the text and the reason; the text is still needed for the status below.
        completion::record_incomplete(*live_.session, pipeline::result::Incomplete{text, reason, stt_ms},
                                      since_stop_ms(live_));
    }
    {
        auto status = co_await app_.status->write();
        status->pending_text = text;
        status->partial_text.reset();
    }
    co_await reset_submap_quietly();
    co_await persist();
    co_await persist_performance();
    co_await clear_audio();
    co_await phase(protocol::Phase::Held, std::move(message));
}

// Ends the session with an error but leaves its raw transcript, as it stands after record_failure,
// in the status as pending text. `failed` refers into the result held by complete, which waits for
// this coroutine and so keeps it alive.
runtime::Awaitable<void> Engine::fail_session(const pipeline::result::Failed& failed) {
    completion::record_failure(*live_.session, failed, since_stop_ms(live_));
    {
        auto status = co_await app_.status->write();
        status->pending_text = live_.session->raw_text;
    }
    co_await reset_submap_quietly();
    co_await persist();
    co_await persist_performance();
    co_await phase(protocol::Phase::Error, failed.message);
    co_await clear_audio();
}

// Compares the text field seen at the start of the recording with the one focused now, and returns
// its snapshot only if the comparison yields one. Each outcome with a session, a skipped
// comparison included, is noted with its reason. An empty answer is normal: the text is then
// formatted without knowledge of its surroundings.
runtime::Awaitable<std::optional<focused_text::Snapshot>> Engine::current_dictation_field(std::string purpose) {
    if (!live_.session) co_return std::nullopt;
    // Carries the setting twice, as recorded with the session and as it is now; deliver_dictation
    // refreshes the second just before this call.
    delivery::FieldSession field{.headless = headless_,
                                 .dictation = live_.session->mode == protocol::SessionMode::Dictation,
                                 .enabled_in_snapshot = live_.session->settings.focused_text_enabled,
                                 .enabled_now = live_.focused_text_enabled_now};
    // Copied before record_comparison writes to the context, so the observation at the end still
    // shows the initial state.
    std::optional<Json> initial;
    if (live_.session->context.is_object() && live_.session->context.contains("focused_text"))
        initial = live_.session->context["focused_text"];
    if (auto skipped = delivery::comparison_skipped(live_.session->context, field)) {
        completion::record_focused_text_observation(live_, purpose, *skipped, initial, std::nullopt);
        co_return std::nullopt;
    }

    // A compositor slow to name the active window cannot vouch for the field:
    // the answer counts only when it comes quickly.
    Json active;
    {
        auto* tasks = co_await scope();
        auto query = tasks->spawn(desktop_->active_target());
        // An answer after 40 ms is used; one that would take 150 ms is aborted, and `active` stays
        // null for the comparison.
        if (!co_await query.wait_for(kActiveWindowLimit)) {
            query.abort();
        } else if (!query.error()) {
            // Joined only when the query ended without an error, so a failed one leaves `active`
            // null as well instead of throwing.
            active = co_await query.join();
        }
    }
    Json latest = co_await desktop_->focused_text();
    auto comparison = delivery::compare_field(purpose, live_.session->context, active, latest);
    delivery::record_comparison(live_.session->context, comparison, latest);
    completion::record_focused_text_observation(live_, purpose, comparison.reason, initial, latest);
    // A member is not moved implicitly on return, hence the explicit move.
    co_return std::move(comparison.snapshot);
}

// Pastes the text and turns success or failure into an outcome. A paste error does not leave this
// method as an exception, so the caller can show the outcome and finish the record in both cases.
runtime::Awaitable<delivery::Outcome> Engine::paste_dictation(std::string insertion,
                                                              std::optional<focused_text::Snapshot> observed,
                                                              const DeliveryNotes& notes,
                                                              std::optional<Json> focused) {
    // The record says a paste was attempted before anything reaches the
    // desktop: a daemon that dies mid-paste leaves an honest history. The
    // paste reads the compositor while that save runs and waits for it
    // before it changes anything; the session is left alone until it ends.
    co_await phase(protocol::Phase::Pasting);
    live_.session->delivery = "attempted";
    // Assigning by key needs an object, so a context of another kind is replaced first.
    if (!live_.session->context.is_object()) live_.session->context = Json::object();
    live_.session->context["delivered_text"] = insertion;
    auto* tasks = co_await scope();
    // Runs alongside the paste to save time. The save works on the session, so the session must
    // not be changed before the wait below.
    auto attempted = tasks->spawn(persist());
    std::optional<runtime::Event> saved;
    // The event tells the paste when the save is through; it stays empty if the task offers none.
    if (const auto* done = attempted.done_event()) saved = *done;

    // The recording's own settings decide how to paste, whatever changed since.
    const auto started = runtime::Clock::now();
    auto pasted = co_await runtime::attempt(
        desktop_->paste(insertion, live_.session->settings.paste_shortcut, live_.submit_after_paste,
                        live_.session->settings.private_clipboard_enabled, app_.cancel, saved, std::move(focused)));
    auto& error = pasted.error;
    // Waits even when the paste failed early, since the next lines write to the session the save
    // may still be reading.
    co_await attempted.wait();
    // Includes waiting for the save: a paste needing 120 ms beside a save of 200 ms is recorded
    // with about 200 ms.
    live_.session->paste_ms = whole_ms(runtime::Clock::now() - started);
    live_.session->stop_to_output_ms = since_stop_ms(live_);

    auto outcome = delivery::paste_outcome({.error = error,
                                            .submit = live_.submit_after_paste,
                                            .timed_out_fallback = notes.timed_out_fallback,
                                            .notice = notes.notice});
    completion::record_outcome(live_, outcome);
    // Terms are credited and the edit watch started only for text that was really pasted. The
    // crediting comes first because the watch takes the insertion over.
    if (!error) {
        auto credited = co_await credit_paste_terms(insertion);
        watch_edit(std::move(observed), std::move(insertion), std::move(credited));
    }
    co_return outcome;
}

// Formats the text for the focused field, makes it pending, delivers it by one of three roads and
// closes the record. The pending text is set before the delivery, so it is still there when a
// paste fails.
runtime::Awaitable<void> Engine::deliver_dictation(std::string text, std::optional<std::uint64_t> correction_ms,
                                                   const DeliveryNotes& notes) {
    // The watch on the previous dictation ends before new text enters a field; otherwise it could
    // take this insertion for an edit by the user.
    co_await stop_edit_watch("new_delivery");
    {
        auto settings = co_await app_.settings->read();
        // Read afresh, as the user may have changed the setting since the recording began;
        // current_dictation_field looks at both values.
        live_.focused_text_enabled_now = settings->focused_text_enabled;
    }
    auto field = co_await current_dictation_field(std::string(delivery::kDeliveryPurpose));
    // Without a usable field the edit watch may still follow a chat page
    // whose input reads empty right after sending.
    auto observed = field ? field : delivery::empty_chatgpt_observation_field(live_.session->context);
    // Uses `field`, not `observed`: the substitute serves the edit watch alone. The result has two
    // texts, `after` for the record and the status and `insertion` for the paste.
    auto formatted = delivery::format_for_delivery(text, field);
    if (!live_.session->context.is_object()) live_.session->context = Json::object();
    delivery::store_observation(live_.session->context, "formatting", formatted.diagnostics);
    log::info(kTarget, "focused_text_formatting",
              {{"session_id", live_.session->id},
               {"dictation_changed", formatted.dictation_changed},
               {"insertion_changed", formatted.insertion_changed},
               {"rule_version", formatted.rule_version},
               {"terminal_period_reason", formatted.terminal_period_reason},
               {"terminal_period_removed", formatted.terminal_period_removed}});
    live_.session->corrected_text = formatted.after;
    live_.session->correction_ms = correction_ms;
    // Taken before the delivery, while paste_dictation takes stop_to_output_ms after it. Text
    // ready 900 ms after the stop and pasted by 1150 ms gives 900 and 1150.
    live_.session->stop_to_ready_ms = since_stop_ms(live_);
    log::info(kTarget, "correction_finished",
              {{"session_id", live_.session->id}, {"correction_ms", optional_ms(correction_ms)}});
    {
        auto status = co_await app_.status->write();
        // Empty text clears the entry, so the status does not offer a pending text with nothing in
        // it.
        if (formatted.after.empty())
            status->pending_text.reset();
        else
            status->pending_text = formatted.after;
    }

    // None when the composer took the text: it has shown its own outcome.
    std::optional<delivery::Outcome> outcome;
    // The empty and held roads touch no window, but they record an outcome just as a paste does,
    // so the steps below are the same for all three.
    switch (delivery::choose_road(formatted.after, headless_, completion::is_replay(live_.session->context))) {
        case delivery::Road::Empty:
            outcome = delivery::empty_outcome();
            completion::record_outcome(live_, *outcome);
            break;
        case delivery::Road::Held:
            outcome = delivery::held_outcome();
            completion::record_outcome(live_, *outcome);
            break;
        case delivery::Road::Paste: {
            std::optional<Json> seen;
            // The message composer is asked first, and the paste follows only when it declines.
            // What the routing has put in `seen` is passed on to the paste.
            if (!co_await route_to_message_composer(formatted.after, seen))
                outcome = co_await paste_dictation(std::move(formatted.insertion), std::move(observed), notes,
                                                   std::move(seen));
            break;
        }
    }
    if (outcome) {
        co_await phase(outcome->phase, outcome->message);
        // Counted from the moment the phase is shown, not from the end of the paste.
        if (outcome->deadline) live_.result_deadline = runtime::Clock::now() + *outcome->deadline;
    }

    co_await reset_submap_quietly();
    log::info(
        kTarget, "session_finished",
        {{"session_id", live_.session->id}, {"delivery", live_.session->delivery}, {"status", live_.session->status}});
    // Saved again after the delivery: the save made during a paste still says "attempted", and
    // this one holds the final outcome.
    co_await persist();
    co_await persist_performance();
    co_await clear_audio();

    // The cancel flag is read once more, so a cancellation during the closing steps also prevents
    // the next recording.
    if (outcome && delivery::continues_recording(*outcome, live_.continue_after, app_.cancel->load())) {
        // Cleared before the start, so one request leads to one further recording.
        live_.continue_after = false;
        // The finished dictation is already saved, so a failed start changes only the phase shown
        // and not its record.
        auto started = co_await runtime::attempt(start(false));
        if (!started) co_await phase(protocol::Phase::Error, completion::continue_failed_message(*started.error));
    }
}

}  // namespace kivo::daemon::engine

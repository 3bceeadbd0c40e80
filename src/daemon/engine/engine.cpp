/*
 * Runs the engine's one loop, which takes a message or a due timer step at a time and finishes it
 * before choosing the next, so steps that suspend do not interleave over the session state in
 * `live_`. `run()` prepares the history line and the warm microphone, `serve()` loops until a
 * handler reports the shutdown or the channel closes, and the saves are then finished before the
 * remaining tasks are ended. Timer steps and message handlers meet in `phase()`, which publishes
 * the new state to the shared status.
 */
#include "daemon/engine/engine.hpp"

#include <chrono>

#include "core/error.hpp"
#include "core/log.hpp"
#include "desktop_port/system_desktop.hpp"
#include "edit_classification/classifier.hpp"
#include "focused_text/snapshot.hpp"
#include "runtime/select.hpp"
#include "desktop/page_title.hpp"

namespace kivo::daemon::engine {

namespace {


// How long a dropped engine's tasks may take to end.
constexpr std::chrono::seconds kTaskEndLimit{2};

// Wall-clock time, because `phase()` publishes an instant derived from it in the status; the
// loop's own deadlines use `runtime::Clock` instead.
std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The warm opener starts empty, so an engine keeps no warm source unless `set_warm_opener()` is
// called before `run()`.
Engine::Engine(App app, bool headless)
    : classifier_(std::make_shared<edit_classification::CerebrasClassifier>()),
      desktop_(std::make_shared<desktop_port::SystemDesktop>()),
      app_(std::move(app)),
      headless_(headless) {}

Engine::~Engine() {
    // The pipeline first, then the fields in declaration order.
    live_.pipeline.abort();
    live_.edit_watch.reset();
    classifier_.reset();
    desktop_.reset();
    live_.recording.reset();
    live_.stream.reset();
    live_.session.reset();
    live_.pending_audio.reset();
    live_.pipeline = {};
    live_.pipeline_cancel.reset();
    // The retry runs inside `tasks_`, so its handle goes before the scope that owns the task.
    settings_retry_ = {};
    tasks_.reset();
    line_tasks_.reset();
    warm_.reset();
    restart_waiter_.reset();
}

// The qualified name picks the free rule; unqualified, this member would hide it and call itself
// with the wrong arguments.
bool Engine::accepts_pipeline_event(std::string_view session_id) const {
    return engine::accepts_pipeline_event(current_id(live_), live_.pipeline.valid(), session_id);
}

// ---------------------------------------------------------------------------
// The loop.

runtime::Awaitable<runtime::TaskScope*> Engine::scope() {
    // The scope needs the executor of a running coroutine, which the constructor cannot await, so
    // the first caller supplies it. Later calls return the same pointer, valid until the engine is
    // destroyed.
    if (!tasks_) tasks_ = std::make_unique<runtime::TaskScope>(co_await runtime::asio::this_coro::executor);
    co_return tasks_.get();
}

runtime::Awaitable<void> Engine::run(EngineReceiver rx) {
    auto* tasks = co_await scope();
    co_await recover_behind();
    try {
        // A missing warm microphone is only logged: the loop must still start, since sessions and
        // settings changes arrive through it.
        co_await reconcile_warm();
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::warn(kTarget, "warm_capture_start_failed", {{"error", message_of(std::current_exception())}});
    }
    co_await refresh_dictionary_notice();
    co_await serve(rx);
    // Runs once `serve()` has returned, so no handler can add a save behind it. The saves have a
    // scope of their own, which the close below does not end.
    co_await finish_line();
    // Work the engine started ends with it, within a bound.
    co_await tasks->close(kTaskEndLimit);
}

runtime::Awaitable<void> Engine::serve(EngineReceiver& rx) {
    LoopTimers timers(runtime::Clock::now());
    for (;;) {
        // Worked out afresh on each pass, because the step just run may have started a recording,
        // set a deadline or opened a draft. A waiting restart alone keeps the tick going.
        TimerBranches enabled{.tick = live_.recording || live_.result_deadline || restart_waiter_,
                              .edit_poll = live_.edit_watch.has_value(),
                              .composer_check = composer_may_be_open_};
        auto now = runtime::Clock::now();
        auto ready = timers.due(now, enabled);
        // The engine is the channel's one receiver: a buffered message stays
        // there until taken below. A closed channel is noticed by the wait,
        // once no timer is due.
        ready[kMessage] = rx.size() > 0;
        auto chosen = pick_branch(ready, runtime::random_index(kBranches));
        // Two levels of absence: the outer one means nothing has been received yet, the inner one
        // that the channel is closed. Only the inner one ends the loop below.
        std::optional<std::optional<Envelope>> received;
        if (chosen == kMessage) received.emplace(rx.try_recv());
        if (!chosen) {
            // Nothing is ready, so sleep until a message comes or the nearest enabled timer is
            // due. A timeout goes round again, and `due()` then finds the timer.
            if (auto deadline = timers.next_deadline(enabled)) {
                auto polled = co_await rx.recv_until(*deadline);
                if (polled.status == runtime::RecvStatus::TimedOut) continue;
                received.emplace(std::move(polled.value));
            } else {
                // With no timer enabled only a message can change the state, so this wait needs no
                // bound.
                received.emplace(co_await rx.recv());
            }
            chosen = kMessage;
        }

        switch (*chosen) {
            case kMessage: {
                if (!*received) co_return;  // every sender is gone
                if (co_await handle(std::move(**received))) co_return;
                break;
            }
            case kTick:
                // Noted before the step runs, so the time recorded does not include how long the
                // step takes.
                timers.fired(kTick, runtime::Clock::now());
                co_await tick();
                break;
            case kEditPoll:
                timers.fired(kEditPoll, runtime::Clock::now());
                co_await poll_edit();
                break;
            case kComposerCheck:
                timers.fired(kComposerCheck, runtime::Clock::now());
                co_await check_composer_window();
                break;
        }
    }
}

runtime::Awaitable<void> run(App app, EngineReceiver rx, bool headless) {
    Engine engine(std::move(app), headless);
    // Set before `run()`, whose first work includes bringing the warm microphone in line.
    engine.set_warm_opener(open_warm_microphone);
    co_await engine.run(std::move(rx));
}

// ---------------------------------------------------------------------------
// Timer steps.

runtime::Awaitable<void> Engine::tick() {
    bool changed = false;
    auto now = runtime::Clock::now();
    if (live_.result_deadline && now >= *live_.result_deadline) {
        // Cleared before acting, so one deadline is handled once; an error phase entered further
        // down sets a new one.
        live_.result_deadline.reset();
        protocol::Phase shown;
        {
            // The inner block lets go of the status before `phase()` asks to write it.
            auto status = co_await app_.status->read();
            shown = status->phase;
        }
        switch (deadline_step(shown)) {
            case DeadlineStep::Idle:
                co_await phase(protocol::Phase::Idle);
                changed = true;
                break;
            case DeadlineStep::LeaveErrorControls:
                // Only the keyboard is given back here: the phase shown stays, and `changed` stays
                // false.
                co_await reset_submap_quietly();
                break;
            case DeadlineStep::Nothing:
                break;
        }
    }
    if (live_.recording) {
        auto elapsed = whole_ms(now - live_.recording->started_at);
        RecordingCheck check{.elapsed_ms = elapsed,
                             .capture_finished = live_.recording->capture && live_.recording->capture->finished(),
                             .stream_present = live_.stream.has_value(),
                             .stream_finished = live_.stream && live_.stream->task.finished()};
        if (live_.session) check.session_max_recording_secs = live_.session->settings.max_recording_secs;
        {
            auto status = co_await app_.status->write();
            status->level = live_.recording->capture ? live_.recording->capture->level() : 0.0f;
            status->elapsed_ms = elapsed;
        }
        // Super's release after a tap, once no overtaken press can come.
        bool submit = live_.timing.take_due_submit(now);
        if (submit || recording_must_stop(check)) {
            // The message is carried out of the handler because C++ does not allow `co_await`
            // inside a catch block.
            std::optional<std::string> error;
            try {
                // `submit` is true only for the due release; a stop forced by
                // `recording_must_stop()` alone ends the recording without submitting.
                co_await stop(submit, false);
            } catch (...) {
                runtime::rethrow_if_aborted();
                error = message_of(std::current_exception());
            }
            if (error) co_await phase(protocol::Phase::Error, std::move(error));
        }
        changed = true;
    }
    // A waiting restart is tried on every tick, even when this one changed nothing.
    if (changed || restart_waiter_) co_await grant_restart_if_safe();
}

runtime::Awaitable<void> Engine::check_composer_window() {
    auto active = co_await app_.composer.snapshot();
    if (!active) {
        composer_window_.reset();
        // Only the engine begins a draft, and each begin turns the check back on.
        composer_may_be_open_ = false;
        co_return;
    }
    const auto id = active->id;
    // A sighting belongs to one draft. Kept for a new draft, it would make a window still opening
    // look closed, and the draft would be discarded.
    if (composer_window_ && *composer_window_ != id) composer_window_.reset();

    bool open;
    try {
        auto marker = desktop::composer_title_marker(id);
        open = co_await desktop_->has_window_with_title(std::move(marker));
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::warn(kTarget, "composer_window_check_failed",
                  {{"composer_id", id}, {"error", message_of(std::current_exception())}});
        // A failed query says nothing about the window, so the draft and any earlier sighting are
        // kept.
        co_return;
    }
    if (open) {
        composer_window_ = id;
        co_return;
    }
    // A draft seen open on one check and missing on the next is closed at once. One never seen is
    // closed only when `stale_id()` names it after `kComposerStaleAfter`.
    bool seen = composer_window_ == id;
    if (!seen) {
        auto stale = co_await app_.composer.stale_id(kComposerStaleAfter);
        if (stale != id) co_return;  // its window may still be opening
    }
    try {
        co_await app_.composer.close(id);
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return;  // tried again on the next check
    }
    composer_window_.reset();
    log::info(kTarget, "closed_composer_discarded", {{"composer_id", id}});
    co_await grant_restart_if_safe();
}

// ---------------------------------------------------------------------------
// Phases and submaps.

runtime::Awaitable<void> Engine::phase(protocol::Phase next, std::optional<std::string> message) {
    // The error keys are switched on before the status shows the error. A failed switch is logged
    // and the phase still changes.
    if (next == protocol::Phase::Error) {
        try {
            co_await set_submap("kivo_error");
        } catch (...) {
            runtime::rethrow_if_aborted();
            log::warn(kTarget, "error_controls_failed", {{"error", message_of(std::current_exception())}});
        }
        // Whatever the switch did, the keyboard is the user's again soon.
        if (!headless_) live_.result_deadline = runtime::Clock::now() + kErrorControlsFor;
    }
    // Collected before `storage_notice()` is read below, so a save that failed behind is shown
    // with this phase.
    if (auto failed = save_failed_behind())
        storage_error_ = storage_warning(storage_error_, failed->audio_kept, failed->fault);
    auto keys =
        phase_keys(next, live_.session ? &*live_.session : nullptr, std::move(message), storage_notice(), unix_now_ms());
    // Taken after the last await, so the fields below change together under one write and nothing
    // suspends while it is held.
    auto status = co_await app_.status->write();
    status->confidence_paste_until_ms = keys.confidence_paste_until_ms;
    if (!keys.keep_execution_feedback) status->execution_feedback.reset();
    status->phase = next;
    status->continue_after = live_.continue_after;
    status->message = std::move(keys.message);
    if (!keys.keep_level) status->level = 0.0f;
    log::info(kTarget, "state_transition",
              {{"session_id", live_.session ? live_.session->id : std::string()},
               {"phase", std::string(protocol::log_name(next))}});
}

runtime::Awaitable<void> Engine::set_submap(std::string name) {
    if (headless_) co_return;
    co_await desktop_->submap(std::move(name));
}

}  // namespace kivo::daemon::engine

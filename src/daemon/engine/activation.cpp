#include "daemon/engine/activation.hpp"

#include <algorithm>
#include <utility>

namespace kivo::daemon::engine {

namespace {

// a − b, or zero when b is later.
Instant::duration since(Instant a, Instant b) { return a > b ? a - b : Instant::duration::zero(); }

}  // namespace

ReleaseOutcome ActivationTiming::release(Instant received) {
    auto press = std::exchange(press_at, std::nullopt);
    if (!press) return ReleaseOutcome::Nothing;
    if (since(received, *press) >= kHoldThreshold) return ReleaseOutcome::Hold;
    tap_deadline = received + kTapWindow;
    last_tap_at = received;
    return ReleaseOutcome::Tap;
}

bool ActivationTiming::is_double_tap(Instant at, const SessionView& view) const {
    if (view.pipeline_held || !view.session_mode || *view.session_mode == protocol::SessionMode::Execution)
        return false;
    if (!last_tap_at) return false;
    return since(at, *last_tap_at) <= kTapWindow;
}

void ActivationTiming::pressed(Instant received) {
    press_at = received;
    tap_deadline.reset();
    if (auto early = std::exchange(release_taken, std::nullopt)) release(*early);
}

void ActivationTiming::capture_started(Instant now, bool test) {
    last_tap_at.reset();
    if (!test) tap_deadline = now + kTapWindow;
}

// Whether a press's release was received is about the keys, not the session:
// press_unreleased outlives it.
void ActivationTiming::capture_stopped() {
    press_at.reset();
    tap_deadline.reset();
    last_tap_at.reset();
    tap_ended_by_super = false;
    release_first.reset();
    release_ahead.reset();
    submit_from.reset();
}

std::optional<Instant> ActivationTiming::submit_due() const {
    if (!submit_from) return std::nullopt;
    auto due = *submit_from + kOvertake;
    if (release_ahead) due = std::max(due, *release_ahead + kPressInFlight);
    return due;
}

bool ActivationTiming::take_due_submit(Instant now) {
    auto due = submit_due();
    if (!due || now < *due) return false;
    submit_from.reset();
    return true;
}

bool ActivationTiming::submit_before(Gesture gesture, Instant received) {
    auto due = submit_due();
    if (!due) return false;
    bool may_have_been_overtaken = gesture == Gesture::Press || gesture == Gesture::ExecutePress ||
                                   gesture == Gesture::Release || gesture == Gesture::SuperRelease;
    if (may_have_been_overtaken && received < *due) return false;
    submit_from.reset();
    return true;
}

namespace {

// A press received while capturing: the earliest instant it can have been
// made at, which the double tap is judged by. A super-release still waiting
// came after it on the keyboard though received first, so this press was
// held up by as much as kOvertake; a release received before it was its own.
Instant made_by(const ActivationTiming& timing, Instant received) {
    auto at = received;
    if (timing.submit_from) at = std::min({at, *timing.submit_from, received - kOvertake});
    if (timing.release_ahead && since(received, *timing.release_ahead) <= kPressInFlight)
        at = std::min(at, *timing.release_ahead);
    return at;
}

Decision press(ActivationTiming& timing, Gesture gesture, Instant received, const SessionView& view,
               std::optional<Instant> release_first) {
    timing.press_unreleased = true;
    if (!view.capture_active) {
        if (release_first && since(received, *release_first) <= kOvertake) {
            timing.release_taken = release_first;
            timing.press_unreleased = false;
        }
        return gesture == Gesture::Press ? Decision::StartDictation : Decision::StartVoiceAction;
    }
    // The chord went down again while its last press is still held: that
    // press's release is behind this one (or lost), and came before it.
    if (timing.press_at && timing.release(received) == ReleaseOutcome::Hold) {
        timing.release_ahead.reset();
        timing.submit_from.reset();
        return Decision::Stop;
    }
    auto at = made_by(timing, received);
    if (timing.release_ahead && since(received, *timing.release_ahead) <= kPressInFlight)
        timing.press_unreleased = false;
    timing.release_ahead.reset();
    timing.submit_from.reset();
    if (gesture == Gesture::Press && timing.is_double_tap(at, view)) return Decision::DoubleTap;
    return Decision::Stop;
}

Decision chord_release(ActivationTiming& timing, Instant received, const SessionView& view) {
    if (timing.press_at) {
        timing.press_unreleased = false;
        return timing.release(received) == ReleaseOutcome::Hold ? Decision::Stop : Decision::Nothing;
    }
    // The release of a press already dealt with (it stopped, double-tapped,
    // was refused, or its session has ended since).
    if (std::exchange(timing.press_unreleased, false)) return Decision::Nothing;
    if (!view.capture_active) {
        if (!view.pipeline_held) timing.release_first = received;
        return Decision::Nothing;
    }
    if (std::exchange(timing.tap_ended_by_super, false)) return Decision::Nothing;
    // A second release of the chord after a tap needs the key down again: its
    // press is on its way. Not the same key-up reported twice, though.
    if (!timing.release_ahead && timing.last_tap_at && since(received, *timing.last_tap_at) > kOvertake)
        timing.release_ahead = received;
    return Decision::Nothing;
}

Decision super_release(ActivationTiming& timing, Instant received, const SessionView& view,
                       std::optional<Instant> release_first) {
    // It also stands in for the chord's release when the keys are let go the other way round.
    if (timing.press_at) {
        timing.press_unreleased = false;
        auto outcome = timing.release(received);
        timing.tap_ended_by_super = outcome == ReleaseOutcome::Tap;
        return outcome == ReleaseOutcome::Hold ? Decision::Stop : Decision::Nothing;
    }
    if (view.capture_active && timing.tap_deadline && received >= *timing.tap_deadline) {
        if (!timing.submit_from) timing.submit_from = received;
        return Decision::Nothing;
    }
    // Super comes up with the rest of the chord: the chord's release ahead
    // of its press is still the press's.
    if (!view.capture_active) timing.release_first = release_first;
    return Decision::Nothing;
}

}  // namespace

Decision decide(ActivationTiming& timing, Gesture gesture, Instant received, const SessionView& view) {
    // A release kept for its press is only ever the next gesture's to take.
    auto release_first = std::exchange(timing.release_first, std::nullopt);
    timing.release_taken.reset();
    switch (gesture) {
        case Gesture::Press:
        case Gesture::ExecutePress:
            return press(timing, gesture, received, view, release_first);
        case Gesture::Release:
            return chord_release(timing, received, view);
        case Gesture::SuperRelease:
            return super_release(timing, received, view, release_first);
        case Gesture::Toggle:
            timing.press_at.reset();
            timing.last_tap_at.reset();
            return view.capture_active ? Decision::Stop : Decision::StartDictation;
        case Gesture::Start:
            return Decision::StartDictation;
        case Gesture::ExecuteStart:
            return Decision::StartVoiceAction;
        case Gesture::TestStart:
            return Decision::StartTest;
        case Gesture::Stop:
            return timing.is_double_tap(received, view) ? Decision::DoubleTap : Decision::Stop;
        case Gesture::SubmitContinue:
            return Decision::StopSubmitAndContinue;
        case Gesture::SubmitStop:
            return Decision::StopWithSubmit;
        case Gesture::TestStop:
            return view.capture_active && view.capture_is_test ? Decision::Stop : Decision::RefuseTestNotRunning;
    }
    return Decision::Nothing;
}

}  // namespace kivo::daemon::engine

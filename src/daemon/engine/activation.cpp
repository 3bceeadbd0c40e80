#include "daemon/engine/activation.hpp"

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
    auto early = std::exchange(early_release, std::nullopt);
    if (early && since(received, *early) < kHoldThreshold) release(*early);
}

void ActivationTiming::capture_started(Instant now, bool test) {
    last_tap_at.reset();
    if (!test) tap_deadline = now + kTapWindow;
}

void ActivationTiming::capture_stopped() {
    press_at.reset();
    tap_deadline.reset();
    last_tap_at.reset();
    early_release.reset();
}

Decision decide(ActivationTiming& timing, Gesture gesture, Instant received, const SessionView& view) {
    switch (gesture) {
        case Gesture::Press:
            if (!view.capture_active) return Decision::StartDictation;
            return timing.is_double_tap(received, view) ? Decision::DoubleTap : Decision::Stop;
        case Gesture::ExecutePress:
            return view.capture_active ? Decision::Stop : Decision::StartVoiceAction;
        case Gesture::Release:
            if (!timing.press_at && !view.capture_active && !view.pipeline_held) {
                timing.early_release = received;
                return Decision::Nothing;
            }
            return timing.release(received) == ReleaseOutcome::Hold ? Decision::Stop : Decision::Nothing;
        case Gesture::SuperRelease:
            // It also stands in for the chord's release when the keys are let go the other way round.
            if (timing.press_at)
                return timing.release(received) == ReleaseOutcome::Hold ? Decision::Stop : Decision::Nothing;
            if (view.capture_active && timing.tap_deadline && received >= *timing.tap_deadline)
                return Decision::StopWithSubmit;
            return Decision::Nothing;
        case Gesture::Toggle:
            timing.press_at.reset();
            timing.last_tap_at.reset();
            timing.early_release.reset();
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

/*
 * Checks how key gestures become engine decisions, with instants computed from a fixed t0 so that
 * no test sleeps or reads a clock. A test feeds a gesture, its arrival instant and a view of the
 * session to decide(), then looks at the Decision and at the press, last tap and deadline kept in
 * ActivationTiming. No engine runs here, so a test reports what the engine would have done by
 * calling capture_started, pressed or capture_stopped itself. A press that starts a session is
 * reported in the order decide, capture_started, pressed.
 */
#include "daemon/engine/activation.hpp"

#include <gtest/gtest.h>

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
using protocol::SessionMode;

// An hour past the clock's zero, so that an instant slightly before t0, such as t0 - 5ms, is still
// positive and t0 differs from a default Instant.
const Instant t0{std::chrono::hours(1)};

SessionView recording(SessionMode mode = SessionMode::Dictation) {
    return {.capture_active = true, .capture_is_test = false, .pipeline_held = false, .session_mode = mode};
}

// A session started by a press at t0 and released `hold` later.
ActivationTiming pressed_then_released(std::chrono::milliseconds hold, Decision* release = nullptr) {
    ActivationTiming t;
    EXPECT_EQ(decide(t, Gesture::Press, t0, {}), Decision::StartDictation);
    // Capture start arms the submit window until t0 + 405 ms. The pressed call after it disarms
    // the window again and records the press, so the release below has a press to measure from.
    t.capture_started(t0 + 5ms, false);
    t.pressed(t0);
    auto d = decide(t, Gesture::Release, t0 + hold, recording());
    if (release) *release = d;
    return t;
}

// Super's release as the engine carries it out: a stop with submit waits
// kOvertake for a press the release may have overtaken, then the tick makes it.
Decision super_release(ActivationTiming& t, Instant at, const SessionView& view) {
    auto d = decide(t, Gesture::SuperRelease, at, view);
    // A release that ends a hold is answered with a stop at once. Only Nothing can mean that a
    // submit is pending.
    if (d != Decision::Nothing) return d;
    // One nanosecond early the submit is not due, and asking must leave it pending for the next
    // line to take.
    EXPECT_FALSE(t.take_due_submit(at + kOvertake - 1ns));
    return t.take_due_submit(at + kOvertake) ? Decision::StopWithSubmit : Decision::Nothing;
}

TEST(Activation, AHoldOfOneSecondStopsAndAShorterOneIsATap) {
    struct Case {
        std::chrono::milliseconds hold;
        Decision release;
    };
    // The limit is inclusive: 1000 ms is already a hold, 999 ms still a tap.
    for (auto c : {Case{1000ms, Decision::Stop}, Case{2500ms, Decision::Stop}, Case{999ms, Decision::Nothing},
                   Case{0ms, Decision::Nothing}}) {
        Decision d{};
        auto t = pressed_then_released(c.hold, &d);
        EXPECT_EQ(d, c.release) << c.hold.count();
        EXPECT_FALSE(t.press_at) << "the release takes the press";
        if (c.release == Decision::Nothing) {
            // Both fields count from the release, not the press: a hold of 999 ms gives a last tap
            // at t0 + 999 ms and a deadline at t0 + 1399 ms.
            EXPECT_EQ(t.last_tap_at, t0 + c.hold);
            EXPECT_EQ(t.tap_deadline, t0 + c.hold + 400ms);
        }
    }
    // A release stamped before its press (clock skew between requests) is a zero-length tap.
    ActivationTiming t;
    t.pressed(t0);
    EXPECT_EQ(t.release(t0 - 5ms), ReleaseOutcome::Tap);
}

TEST(Activation, APressWithinFourHundredMillisecondsOfATapIsADoubleTap) {
    struct Case {
        std::chrono::milliseconds after_tap;
        Decision press;
    };
    // The tap falls at t0 + 300 ms, so a press at t0 + 700 ms is still a double tap and one at t0
    // + 701 ms is a plain stop.
    for (auto c : {Case{0ms, Decision::DoubleTap}, Case{400ms, Decision::DoubleTap}, Case{401ms, Decision::Stop}}) {
        auto t = pressed_then_released(300ms);
        EXPECT_EQ(decide(t, Gesture::Press, t0 + 300ms + c.after_tap, recording()), c.press) << c.after_tap.count();
        // stop is judged the same way
        auto u = pressed_then_released(300ms);
        EXPECT_EQ(decide(u, Gesture::Stop, t0 + 300ms + c.after_tap, recording()), c.press);
    }
    auto t = pressed_then_released(300ms);
    // Comparing whole milliseconds would cut this gap down to 400 and call it a double tap, so the
    // comparison has to keep the clock's full precision.
    EXPECT_EQ(decide(t, Gesture::Press, t0 + 300ms + 400ms + 1ns, recording()), Decision::Stop)
        << "400 ms and a nanosecond is past the window";
}

TEST(Activation, NoDoubleTapForVoiceActionsPipelinesOrWithoutASession) {
    auto t = pressed_then_released(300ms);
    // Only 100 ms after the tap, well inside the window, so each refusal below comes from the
    // session view and not from the time.
    auto at = t0 + 400ms;
    EXPECT_TRUE(t.is_double_tap(at, recording()));
    EXPECT_FALSE(t.is_double_tap(at, recording(SessionMode::Execution)));
    EXPECT_FALSE(t.is_double_tap(
        at, {.capture_active = true, .capture_is_test = false, .pipeline_held = true, .session_mode = SessionMode::Dictation}));
    EXPECT_FALSE(t.is_double_tap(at, {}));
    EXPECT_EQ(decide(t, Gesture::ExecutePress, at, recording()), Decision::Stop) << "execute-press never double-taps";
    EXPECT_TRUE(t.last_tap_at) << "is_double_tap changes nothing";
}

TEST(Activation, SuperReleaseStopsWithSubmitOnlyOnceTheTapWindowIsOver) {
    struct Case {
        std::chrono::milliseconds received_after_tap;
        Decision decision;
    };
    // The tap at t0 + 200 ms sets the deadline to t0 + 600 ms. Super's release at 599 does nothing
    // and at 600 submits. At exactly 400 ms after a tap a press therefore still counts as a double
    // tap, while Super's release already submits.
    for (auto c : {Case{399ms, Decision::Nothing}, Case{400ms, Decision::StopWithSubmit},
                   Case{2000ms, Decision::StopWithSubmit}, Case{100ms, Decision::Nothing}}) {
        auto t = pressed_then_released(200ms);
        EXPECT_EQ(super_release(t, t0 + 200ms + c.received_after_tap, recording()), c.decision)
            << c.received_after_tap.count();
    }
    // Received 100 ms after the tap but handled much later: judged by when it arrived.
    auto t = pressed_then_released(200ms);
    EXPECT_EQ(super_release(t, t0 + 300ms, recording()), Decision::Nothing);
    // With nothing recording there is nothing to stop.
    auto idle = pressed_then_released(200ms);
    // Five seconds is far past the deadline, so the empty view alone holds back the submit.
    EXPECT_EQ(super_release(idle, t0 + 5s, {}), Decision::Nothing);
}

TEST(Activation, SuperReleaseStandsInForTheReleaseWhileAPressIsRecorded) {
    ActivationTiming hold;
    hold.pressed(t0);
    // With a press still waiting, Super's release is judged as that key's release: one second is a
    // hold, and it stops without a submit.
    EXPECT_EQ(decide(hold, Gesture::SuperRelease, t0 + 1s, recording()), Decision::Stop);
    ActivationTiming tap;
    tap.pressed(t0);
    EXPECT_EQ(decide(tap, Gesture::SuperRelease, t0 + 300ms, recording()), Decision::Nothing);
    // The tap was made by Super's release at t0 + 300 ms, and the window runs 400 ms from there.
    EXPECT_EQ(tap.tap_deadline, t0 + 700ms);
}

TEST(Activation, ASessionStartedWithoutAPressArmsTheWindowAtCaptureStart) {
    ActivationTiming t;
    EXPECT_EQ(decide(t, Gesture::Toggle, t0, {}), Decision::StartDictation);
    // No pressed call follows, so the window armed here stays: t0 + 50 ms + 400 ms puts the
    // deadline at t0 + 450 ms.
    t.capture_started(t0 + 50ms, false);
    EXPECT_EQ(super_release(t, t0 + 449ms, recording()), Decision::Nothing);
    // The same timing is used again: a Super release that came too early leaves the window armed
    // for a later one.
    EXPECT_EQ(super_release(t, t0 + 450ms, recording()), Decision::StopWithSubmit);
    ActivationTiming test;
    test.capture_started(t0, true);
    EXPECT_FALSE(test.tap_deadline) << "a microphone test arms no window";
}

TEST(Activation, AReleaseWithoutAPressChangesNothing) {
    ActivationTiming t;
    // Set by hand to look like an earlier tap with no press waiting, so a stray release has
    // something it could wrongly overwrite.
    t.tap_deadline = t0 + 400ms;
    t.last_tap_at = t0;
    auto before = t;
    EXPECT_EQ(decide(t, Gesture::Release, t0 + 2s, recording()), Decision::Nothing);
    EXPECT_EQ(t.tap_deadline, before.tap_deadline);
    EXPECT_EQ(t.last_tap_at, before.last_tap_at);
    EXPECT_EQ(t.release(t0 + 3s), ReleaseOutcome::Nothing);
}

TEST(Activation, TheOtherGesturesFollowTheDispatchTable) {
    struct Case {
        Gesture gesture;
        bool active;
        Decision decision;
    };
    // Stop is answered with Stop even when nothing is active, while TestStop is refused unless the
    // running capture is a microphone test.
    const Case cases[] = {
        {Gesture::Press, false, Decision::StartDictation},
        {Gesture::ExecutePress, false, Decision::StartVoiceAction},
        {Gesture::Toggle, true, Decision::Stop},
        {Gesture::Start, true, Decision::StartDictation},  // refused by the start itself
        {Gesture::ExecuteStart, false, Decision::StartVoiceAction},
        {Gesture::TestStart, false, Decision::StartTest},
        {Gesture::Stop, false, Decision::Stop},
        {Gesture::Stop, true, Decision::Stop},
        {Gesture::SubmitContinue, true, Decision::StopSubmitAndContinue},
        {Gesture::SubmitStop, true, Decision::StopWithSubmit},
        {Gesture::TestStop, false, Decision::RefuseTestNotRunning},
        {Gesture::TestStop, true, Decision::RefuseTestNotRunning},  // a dictation, not a test
    };
    for (const auto& c : cases) {
        // A fresh timing for each row keeps taps and presses out of it, so the gesture and the
        // view alone decide.
        ActivationTiming t;
        SessionView view{.capture_active = c.active, .capture_is_test = false, .pipeline_held = false,
                         .session_mode = SessionMode::Dictation};
        EXPECT_EQ(decide(t, c.gesture, t0, view), c.decision) << static_cast<int>(c.gesture) << c.active;
    }
}

TEST(Activation, TestStopStopsOnlyAMicrophoneTest) {
    ActivationTiming t;
    SessionView testing{.capture_active = true, .capture_is_test = true, .pipeline_held = false, .session_mode = {}};
    // The table above refuses this gesture during a dictation; here capture_is_test turns the
    // refusal into a stop.
    EXPECT_EQ(decide(t, Gesture::TestStop, t0, testing), Decision::Stop);
}

TEST(Activation, ToggleForgetsThePressAndTheTap) {
    auto t = pressed_then_released(300ms);
    t.pressed(t0 + 350ms);
    EXPECT_EQ(decide(t, Gesture::Toggle, t0 + 360ms, recording()), Decision::Stop);
    EXPECT_FALSE(t.press_at);
    EXPECT_FALSE(t.last_tap_at);
    // This is 70 ms after the tap and would be a double tap had the toggle not cleared it.
    EXPECT_FALSE(t.is_double_tap(t0 + 370ms, recording()));
}

TEST(Activation, APressThatStartedASessionDisarmsTheWindowAndAStopClearsAll) {
    auto t = pressed_then_released(300ms);
    t.pressed(t0 + 2s);
    // The earlier tap had set the deadline to t0 + 700 ms; a new press removes it until its own
    // release is judged.
    EXPECT_FALSE(t.tap_deadline);
    EXPECT_EQ(t.press_at, t0 + 2s);
    t.capture_stopped();
    EXPECT_FALSE(t.press_at || t.tap_deadline || t.last_tap_at);
}

// The compositor does not wait for a bind's command, so a quick tap's release
// can overtake its press on the way to the daemon.
TEST(Activation, AReleaseThatOvertookItsPressMakesItATap) {
    struct Case {
        const char* name;
        SessionView at_release;
        std::chrono::milliseconds press_after;  // the release
        bool tap;
    };
    // The capture has ended but its pipeline is still held, so a release arriving now belongs to
    // the gesture that ended that dictation.
    const SessionView finishing{.capture_active = false, .capture_is_test = false, .pipeline_held = true,
                                .session_mode = SessionMode::Dictation};
    const Case cases[] = {
        {"together", {}, 0ms, true},
        {"by the overtaking window", {}, kOvertake, true},
        {"past it: a release of its own", {}, kOvertake + 1ms, false},
        {"while a capture ran: that capture's", recording(), 10ms, false},
        {"while a dictation was being finished: its gesture's", finishing, 10ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationTiming t;
        EXPECT_EQ(decide(t, Gesture::Release, t0, c.at_release), Decision::Nothing);
        // The press starts a dictation in every row. What differs is whether pressed, further
        // down, pairs it with the release that came before.
        EXPECT_EQ(decide(t, Gesture::Press, t0 + c.press_after, {}), Decision::StartDictation);
        t.capture_started(t0 + c.press_after + 5ms, false);
        t.pressed(t0 + c.press_after);
        EXPECT_FALSE(t.release_first || t.release_taken) << "the press takes it";
        if (c.tap) {
            EXPECT_FALSE(t.press_at) << "no press waits for a release";
            // The tap is dated by the release even when the press arrived kOvertake later, so the
            // window still ends at t0 + 400 ms.
            EXPECT_EQ(t.last_tap_at, t0);
            EXPECT_EQ(t.tap_deadline, t0 + 400ms);
            // The same key-up reported again finds nothing; Super's release
            // after the window submits.
            EXPECT_EQ(decide(t, Gesture::Release, t0 + 1ms, recording()), Decision::Nothing);
            EXPECT_EQ(super_release(t, t0 + 399ms, recording()), Decision::Nothing);
            EXPECT_EQ(super_release(t, t0 + 400ms, recording()), Decision::StopWithSubmit);
        } else {
            EXPECT_EQ(t.press_at, t0 + c.press_after) << "a hold or tap still to come";
            EXPECT_FALSE(t.last_tap_at);
        }
    }
    // A voice action's press is judged the same way.
    ActivationTiming voice;
    decide(voice, Gesture::Release, t0, {});
    EXPECT_EQ(decide(voice, Gesture::ExecutePress, t0 + 20ms, {}), Decision::StartVoiceAction);
    voice.pressed(t0 + 20ms);
    EXPECT_FALSE(voice.press_at);
    EXPECT_EQ(voice.tap_deadline, t0 + 400ms);
    // A stop or a toggle forgets a release that found nothing.
    for (auto forget : {+[](ActivationTiming& t) { t.capture_stopped(); },
                        +[](ActivationTiming& t) { decide(t, Gesture::Toggle, t0 + 1ms, {}); }}) {
        ActivationTiming t;
        decide(t, Gesture::Release, t0, {});
        forget(t);
        EXPECT_EQ(decide(t, Gesture::Press, t0 + 10ms, {}), Decision::StartDictation);
        t.pressed(t0 + 10ms);
        // At 10 ms the press would have been paired with the release, as the voice action's was at
        // 20 ms. Since the release is forgotten, the press waits for one of its own.
        EXPECT_EQ(t.press_at, t0 + 10ms);
    }
}

}  // namespace
}  // namespace kivo::daemon::engine

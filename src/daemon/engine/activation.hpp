#pragma once
// Press, release and tap timing of the dictation shortcut, without I/O: the
// engine feeds it each gesture with the instant the daemon received it and
// carries out the decision (start, stop, double tap). Every comparison uses
// received instants, so a request that waited in the queue is judged by when
// the user acted, not by when it was handled.
//
// Hold the chord 1 s or more and release it: the recording stops. Release it
// sooner (a tap): the recording goes on hands-free until the next press,
// toggle or stop, or a super-release at or after the end of the 400 ms tap
// window, which stops with submit. A press within 400 ms of a tap's release
// is a double tap.
//
// The compositor starts the command of each key edge and does not wait for
// it, so a quick tap's release can reach the daemon before its press. A
// release that finds nothing to end (no press, no capture, no dictation
// being finished) is kept, and a press received less than 1 s after it ends
// at once as a tap released at that instant.

#include <chrono>
#include <optional>

#include "protocol/session_mode.hpp"

namespace kivo::daemon::engine {

using Instant = std::chrono::steady_clock::time_point;

// A release this long after its press or longer ends push-to-talk.
inline constexpr std::chrono::milliseconds kHoldThreshold{1000};
// After a tap (or a capture start): the window in which a super-release does
// nothing, and in which a second press is a double tap.
inline constexpr std::chrono::milliseconds kTapWindow{400};

enum class ReleaseOutcome {
    Nothing,  // no press was recorded
    Hold,     // push-to-talk ended: stop without submit or continue
    Tap,      // hands-free: the recording goes on, the tap window is armed
};

// What the double tap depends on besides the timing.
struct SessionView {
    bool capture_active = false;
    bool capture_is_test = false;  // the running capture is a microphone test
    bool pipeline_held = false;
    std::optional<protocol::SessionMode> session_mode;  // nullopt: no current session record
};

// The three instants of the timing state; none is persisted.
struct ActivationTiming {
    std::optional<Instant> press_at;      // the press that started the current session
    std::optional<Instant> tap_deadline;  // a super-release at or after it stops with submit
    std::optional<Instant> last_tap_at;   // the release of the last tap
    std::optional<Instant> early_release; // a release that came before its press

    // The chord's release: takes press_at. A hold of 1 s or more is Hold;
    // shorter is Tap, which arms the tap window from `received`.
    ReleaseOutcome release(Instant received);
    // A press or stop at `at` is a double tap: within 400 ms (inclusive) of the
    // last tap's release, in a dictation with no pipeline task held.
    bool is_double_tap(Instant at, const SessionView& view) const;

    // A press or execute-press started a session; after an early release
    // it is a tap at once.
    void pressed(Instant received);
    // Capture start: the tap window of a non-test session runs from `now`.
    void capture_started(Instant now, bool test);
    // The stop operation's first step when a capture was active; also a
    // cancellation and a double-tap redelivery.
    void capture_stopped();
};

enum class Gesture {
    Press,
    ExecutePress,
    Release,
    SuperRelease,
    Toggle,
    Start,
    ExecuteStart,
    Stop,
    SubmitContinue,
    SubmitStop,
    TestStart,
    TestStop,
};

inline constexpr const char* kTestNotRunning = "Microphone test is not running";

enum class Decision {
    Nothing,
    StartDictation,    // after a Press that succeeds, call pressed()
    StartVoiceAction,  // likewise after an ExecutePress
    StartTest,
    Stop,                     // without submit or continue
    StopWithSubmit,           // without continue
    StopSubmitAndContinue,    // submit, then start the next dictation
    DoubleTap,
    RefuseTestNotRunning,     // fail with kTestNotRunning
};

// The dispatcher's rule for one gesture received at `received`. Updates the
// timing where the gesture itself does (release, toggle); the engine reports
// starts and stops through the calls above.
Decision decide(ActivationTiming& timing, Gesture gesture, Instant received, const SessionView& view);

}  // namespace kivo::daemon::engine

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
// Hyprland starts the command of each key edge without waiting for the one
// before, so on a loaded machine an edge's command can reach the daemon after
// a later edge's. Two such overtakings are repaired, and nothing else is:
// - a tap's release ahead of its press: a release that finds no press to end,
//   nothing running and no press it belongs to is kept for kOvertake; a press
//   received within that, with no other gesture between, is a tap released
//   at that instant. Any other release that ends nothing changes nothing.
// - a double tap's second press behind Super's release: Super's release after
//   the tap window does not stop with submit at once but kOvertake later (or,
//   when a release already said a press is on its way, once that press had
//   kPressInFlight to come); a press received before then was made before
//   Super came up and is judged as such, so it double-taps or stops, and
//   nothing presses Return.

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
// How much later than a key edge's command an earlier edge's may reach the
// daemon and still be taken for overtaken: a few milliseconds on a quiet
// machine, tens when the commands wait for a loaded CPU. Anything longer is
// taken at face value, because a real gesture fits in it too: putting the
// chord back down after letting it go takes a hand longer than this, and a
// tap's release gets ahead of its press by what the press was held up.
inline constexpr std::chrono::milliseconds kOvertake{60};
// A release received during a hands-free recording, with no press to end,
// says its press is still on its way: the longest it is waited for.
inline constexpr std::chrono::milliseconds kPressInFlight{1000};

enum class ReleaseOutcome {
    Nothing,  // no press was recorded
    Hold,     // push-to-talk ended: stop without submit or continue
    Tap,      // hands-free: the recording goes on, the tap window is armed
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

// What the double tap depends on besides the timing.
struct SessionView {
    bool capture_active = false;
    bool capture_is_test = false;  // the running capture is a microphone test
    bool pipeline_held = false;
    std::optional<protocol::SessionMode> session_mode;  // nullopt: no current session record
};

// The three instants of the timing state, and what repairs the order of
// requests that overtook each other; none is persisted.
struct ActivationTiming {
    std::optional<Instant> press_at;      // the press that started the current session
    std::optional<Instant> tap_deadline;  // a super-release at or after it stops with submit
    std::optional<Instant> last_tap_at;   // the release of the last tap

    // A press was received whose release has not been: the next release is
    // its own, whatever happened to the session in between.
    bool press_unreleased = false;
    // The last tap was ended by Super's release standing in for the chord's:
    // the chord key's own release is still to come and ends nothing.
    bool tap_ended_by_super = false;
    // Nothing running: a release with no press to end or to belong to, which
    // may have overtaken its press. Only the next gesture may take it.
    std::optional<Instant> release_first;
    // The overtaken release the press just received takes, applied once its
    // session started (pressed()); dropped when it did not.
    std::optional<Instant> release_taken;
    // Hands-free: a release with no press to end, after the tap: its press is
    // on its way and was made before this instant.
    std::optional<Instant> release_ahead;
    // A super-release after the tap window, whose stop with submit waits for
    // a press it may have overtaken (submit_due()).
    std::optional<Instant> submit_from;

    // The chord's release: takes press_at. A hold of 1 s or more is Hold;
    // shorter is Tap, which arms the tap window from `received`.
    ReleaseOutcome release(Instant received);
    // A press or stop at `at` is a double tap: within 400 ms (inclusive) of the
    // last tap's release, in a dictation with no pipeline task held.
    bool is_double_tap(Instant at, const SessionView& view) const;

    // A press or execute-press started a session; after a release that
    // overtook it, it is a tap at once.
    void pressed(Instant received);
    // Capture start: the tap window of a non-test session runs from `now`.
    void capture_started(Instant now, bool test);
    // The stop operation's first step when a capture was active; also a
    // cancellation and a double-tap redelivery.
    void capture_stopped();

    // When a waiting super-release's stop with submit is due.
    std::optional<Instant> submit_due() const;
    // The waiting stop with submit, when it is due at `now`: the engine's
    // tick carries it out. Taken, so it happens once.
    bool take_due_submit(Instant now);
    // Before a gesture received at `received` is decided: whether the
    // waiting stop with submit goes first (it was due, or the gesture is
    // not one the super-release could have overtaken). Taken when true.
    bool submit_before(Gesture gesture, Instant received);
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

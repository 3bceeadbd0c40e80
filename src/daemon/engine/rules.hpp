#pragma once
// The engine's decisions, free of I/O: which wait branch runs, when its
// timers are due, when a recording must stop, what a phase change writes,
// when a parked restart may be granted, which actions a gate refuses, and
// which background results still belong to the current session. The engine
// only carries out what these say; tables of cases test them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/request.hpp"
#include "runtime/runtime.hpp"

namespace kivo::store {
struct SessionRecord;
}

namespace kivo::daemon::engine {

using runtime::Duration;
using runtime::TimePoint;

// ---------------------------------------------------------------------------
// The loop's wait: the message channel and three interval timers.

enum Branch : std::size_t { kMessage = 0, kTick = 1, kEditPoll = 2, kComposerCheck = 3 };
inline constexpr std::size_t kBranches = 4;

inline constexpr std::chrono::milliseconds kTickPeriod{60};
inline constexpr std::chrono::milliseconds kEditPollPeriod{250};
inline constexpr std::chrono::milliseconds kComposerCheckPeriod{500};

// Which timer branches take part in the wait. The edit poll runs only while
// an edit is watched; the 60 ms tick only while it has something to look at
// (a recording, a result's display deadline, a parked restart): an idle tick
// does nothing at all; the composer check only while a composer may be open
// (from the start, until a check finds none, and again from each draft the
// engine begins). An idle daemon then sleeps until it is asked something.
struct TimerBranches {
    bool tick = true;
    bool edit_poll = false;
    bool composer_check = true;
};

// The three timers. Each is due at once when created. A tick that falls due
// while the engine is busy, or while its branch is disabled, is delivered
// late and once: missed ticks are skipped and the schedule restarts from the
// late one. Catching up instead would run an idle hour's worth of edit polls
// back to back the moment an edit watch starts.
class LoopTimers {
public:
    explicit LoopTimers(TimePoint start);

    // Whether each timer branch (kTick, kEditPoll, kComposerCheck) is due;
    // index kMessage is always false. A disabled branch is never due.
    std::array<bool, kBranches> due(TimePoint now, TimerBranches enabled) const;
    // The branch ran at `now`: its next tick is one period later.
    void fired(Branch branch, TimePoint now);
    // The earliest time an enabled timer falls due; none with every timer off.
    std::optional<TimePoint> next_deadline(TimerBranches enabled) const;

private:
    std::array<TimePoint, kBranches> next_{};
};

// The first ready branch in cyclic order from `start`; nullopt when none is.
std::optional<Branch> pick_branch(const std::array<bool, kBranches>& ready, std::size_t start);

// ---------------------------------------------------------------------------
// The 60 ms tick.

// A recording without a session record stops after a minute; otherwise at the
// session's own limit.
inline constexpr std::uint64_t kLimitWithoutSessionMs = 60'000;

struct RecordingCheck {
    std::uint64_t elapsed_ms = 0;
    std::optional<std::uint64_t> session_max_recording_secs;  // none: no session record
    bool capture_finished = false;
    bool stream_present = false;
    bool stream_finished = false;
};
bool recording_must_stop(const RecordingCheck& check);

// The result phases that go back to idle when their display deadline passes.
bool expires_with_deadline(protocol::Phase phase);

// How long an error holds Hyprland in kivo_error, where only Kivo's chords
// and F12 fire: the user's own shortcuts come back after it, while the
// phase, its message and the tray keep showing the error until the user
// acts. As long as no_paste_target shows, the other result the user must
// read and act on: long enough to reach for F12, short enough that a failed
// dictation never seems to have taken the keyboard.
inline constexpr std::chrono::seconds kErrorControlsFor{3};

// What a passed display deadline does while `shown` is the phase: a result
// gives way to idle, an error only leaves its submap.
enum class DeadlineStep { Nothing, Idle, LeaveErrorControls };
DeadlineStep deadline_step(protocol::Phase shown);

// ---------------------------------------------------------------------------
// A phase change: the status keys it writes besides the phase.

inline constexpr const char* kStorageError =
    "Could not save history/archive. Check disk space; retained audio is recoverable from Kivo storage.";
// The same warning when a failed save's audio is not kept: with archiving
// off the recording is deleted as always, and an archived WAV whose session
// never reached the history goes with the next pruning.
inline constexpr const char* kStorageErrorNoAudio = "Could not save history/archive. Check disk space.";
inline constexpr const char* kAudioRecoverable = "audio is recoverable from Kivo storage";
inline constexpr const char* kAudioRecoverableSentence = "Retained audio is recoverable from Kivo storage.";
// While another program holds a write lock on the history file (a database
// browser with unsaved edits, a sqlite3 shell inside a transaction).
inline constexpr const char* kHistoryLocked =
    "History is locked by another program; sessions are kept and saved when it is released.";

// The standing warning after one more failed save, given the one standing
// and whether that save's audio stays where the next start's recovery (or
// the history) finds it: the promise about audio only while every failed
// save so far kept it.
//
// `fault`: the history's own account of a failure of the file itself (it
// is damaged, cannot be opened, is not writable), which the warning then
// names instead of sending the user to the disk space.
std::string storage_warning(const std::optional<std::string>& standing, bool audio_kept,
                            const std::optional<std::string>& fault = std::nullopt);

struct PhaseKeys {
    std::int64_t confidence_paste_until_ms = 0;
    bool keep_execution_feedback = false;
    bool keep_level = false;
    std::optional<std::string> message;
};

// `session` is the current record, if any; `now_unix_ms` the wall clock.
PhaseKeys phase_keys(protocol::Phase phase, const store::SessionRecord* session, std::optional<std::string> message,
                     const std::optional<std::string>& storage_error, std::int64_t now_unix_ms);

// ---------------------------------------------------------------------------
// The restart gate.

struct GateView {
    bool waiter = false;       // a prepare-restart is parked
    bool waiter_gone = false;  // its client has disconnected
    bool capturing = false;
    bool pipeline = false;
    bool continue_after = false;
    protocol::Phase phase = protocol::Phase::Idle;
};

enum class GateStep {
    Nothing,       // no waiter
    DropWaiter,    // its client went away
    Wait,          // work is in flight or a result is shown
    CheckComposer  // nothing blocks but perhaps a composer draft
};
GateStep gate_step(const GateView& view);

// A stale composer's window is looked for at most once a second: not again
// while the whole-seconds part of the last look's age is zero.
bool composer_check_due(std::optional<TimePoint> checked_at, TimePoint now);

// A composer draft left alone this long without its window is discarded.
inline constexpr std::chrono::seconds kComposerStaleAfter{3};

// ---------------------------------------------------------------------------
// Actions.

inline constexpr const char* kUpdatingReply = "Kivo is updating; try dictation again after the restart";
inline constexpr const char* kHeadlessOutputReply = "Desktop output is disabled in headless mode";

// The gates every action passes before its own step: the refusal, if any.
std::optional<std::string> action_refusal(protocol::Action action, bool restart_pending, bool headless);
// The actions that end the after-paste edit watch before their own step.
bool interrupts_edit_watch(protocol::Action action);


// ---------------------------------------------------------------------------
// Session filters for background results.

// A result of the pipeline (or a task standing in for it) applies only to the
// current session while its task handle is still held.
bool accepts_pipeline_event(std::optional<std::string_view> current_id, bool pipeline_held, std::string_view id);

// A stream preview is shown only for the current session while it records or
// is processed, and never while a cancel is on its way.
bool accepts_stream_progress(bool cancel_raised, bool current, bool recording, bool pipeline);

// The capture-start context replaces the record's context only while the focus
// stayed on the same window: both "address" members absent, or equal.
bool same_capture_target(const Json& recorded, const Json& probed);

}  // namespace kivo::daemon::engine

#include "daemon/engine/rules.hpp"

#include <gtest/gtest.h>

#include "store/session_record.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
using protocol::Action;
using protocol::Phase;

const runtime::TimePoint epoch{std::chrono::hours(1)};
constexpr TimerBranches kAll{.tick = true, .edit_poll = true};
constexpr TimerBranches kNoEditPoll{.tick = true, .edit_poll = false};

TEST(LoopTimers, EachIsDueAtOnceThenOnePeriodAfterItRan) {
    LoopTimers timers(epoch);
    auto due = timers.due(epoch, kAll);
    EXPECT_EQ(due, (std::array<bool, kBranches>{false, true, true, true}));
    timers.fired(kTick, epoch);
    timers.fired(kEditPoll, epoch);
    timers.fired(kComposerCheck, epoch);
    struct Case {
        std::chrono::milliseconds at;
        std::array<bool, kBranches> due;
    } cases[] = {
        {59ms, {false, false, false, false}},
        {60ms, {false, true, false, false}},
        {250ms, {false, true, true, false}},
        {500ms, {false, true, true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(timers.due(epoch + c.at, kAll), c.due) << c.at.count();
    EXPECT_EQ(timers.next_deadline(kAll), epoch + 60ms);
}

// After ten idle seconds, a newly enabled edit poll runs once at once, then
// about 250 ms later: the ticks it missed are not delivered back to back.
TEST(LoopTimers, ALateTickIsDeliveredOnceAndTheScheduleRestartsFromIt) {
    LoopTimers timers(epoch);
    for (auto b : {kTick, kEditPoll, kComposerCheck}) timers.fired(b, epoch);
    EXPECT_FALSE(timers.due(epoch + 10s, kNoEditPoll)[kEditPoll]);  // disabled: never due
    EXPECT_EQ(timers.next_deadline(kNoEditPoll), epoch + 60ms);     // and not waited for
    auto late = epoch + 10s;
    EXPECT_TRUE(timers.due(late, kAll)[kEditPoll]);
    timers.fired(kEditPoll, late);
    EXPECT_FALSE(timers.due(late + 1ms, kAll)[kEditPoll]);
    EXPECT_FALSE(timers.due(late + 249ms, kAll)[kEditPoll]);
    EXPECT_TRUE(timers.due(late + 250ms, kAll)[kEditPoll]);
    // A tick the busy engine ran 200 ms late: next one 60 ms after it.
    timers.fired(kTick, epoch + 260ms);
    EXPECT_EQ(timers.due(epoch + 319ms, kNoEditPoll)[kTick], false);
    EXPECT_EQ(timers.due(epoch + 320ms, kNoEditPoll)[kTick], true);
}

// With nothing for the tick to look at, an idle engine waits for the
// composer check alone while a draft may be open, and for nothing once none
// is: it then sleeps until a message comes.
TEST(LoopTimers, AnIdleEngineWaitsOnlyForTheComposerCheckWhileADraftMayBeOpen) {
    LoopTimers timers(epoch);
    for (auto b : {kTick, kEditPoll, kComposerCheck}) timers.fired(b, epoch);
    TimerBranches idle{.tick = false, .edit_poll = false};
    EXPECT_EQ(timers.next_deadline(idle), epoch + 500ms);
    EXPECT_EQ(timers.due(epoch + 10s, idle), (std::array<bool, kBranches>{false, false, false, true}));
    TimerBranches asleep{.tick = false, .edit_poll = false, .composer_check = false};
    EXPECT_EQ(timers.next_deadline(asleep), std::nullopt);
    EXPECT_EQ(timers.due(epoch + 10s, asleep), (std::array<bool, kBranches>{}));
    // A draft begins after a long sleep: its first check is at once.
    EXPECT_TRUE(timers.due(epoch + 10s, idle)[kComposerCheck]);
    // A recording starts: its first tick is at once.
    EXPECT_TRUE(timers.due(epoch + 10s, kNoEditPoll)[kTick]);
    EXPECT_EQ(timers.next_deadline(TimerBranches{.tick = true, .edit_poll = false, .composer_check = false}),
              epoch + 60ms);
}

TEST(PickBranch, FirstReadyInCyclicOrderFromTheStart) {
    struct Case {
        std::array<bool, kBranches> ready;
        std::size_t start;
        std::optional<Branch> chosen;
    } cases[] = {
        {{false, false, false, false}, 0, std::nullopt}, {{true, true, true, true}, 0, kMessage},
        {{true, true, true, true}, 2, kEditPoll},        {{true, false, false, true}, 1, kComposerCheck},
        {{true, false, false, false}, 3, kMessage},      {{false, true, false, false}, 2, kTick},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_branch(c.ready, c.start), c.chosen);
}

TEST(RecordingMustStop, LimitEndOfCaptureOrOfStream) {
    struct Case {
        RecordingCheck check;
        bool stop;
    } cases[] = {
        {{.elapsed_ms = 119'999, .session_max_recording_secs = 120}, false},
        {{.elapsed_ms = 120'000, .session_max_recording_secs = 120}, true},
        {{.elapsed_ms = 59'999}, false},  // no session record: a minute
        {{.elapsed_ms = 60'000}, true},
        {{.elapsed_ms = 10, .session_max_recording_secs = 500, .capture_finished = true}, true},
        {{.elapsed_ms = 10, .session_max_recording_secs = 500, .stream_present = true, .stream_finished = true}, true},
        {{.elapsed_ms = 10, .session_max_recording_secs = 500, .stream_present = true}, false},
        {{.elapsed_ms = 10, .session_max_recording_secs = 500, .stream_finished = true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(recording_must_stop(c.check), c.stop) << c.check.elapsed_ms;
}

TEST(ExpiresWithDeadline, OnlyTheThreeResultPhasesAndAnErrorLeavesOnlyItsSubmap) {
    for (int i = 0; i < protocol::kPhaseCount; ++i) {
        auto p = static_cast<Phase>(i);
        bool expected = p == Phase::Flagged || p == Phase::PastedWithoutCorrection || p == Phase::NoPasteTarget;
        EXPECT_EQ(expires_with_deadline(p), expected) << protocol::wire_name(p);
        auto step = expected ? DeadlineStep::Idle
                    : p == Phase::Error ? DeadlineStep::LeaveErrorControls
                                        : DeadlineStep::Nothing;
        EXPECT_EQ(deadline_step(p), step) << protocol::wire_name(p);
    }
}

store::SessionRecord confident_dictation() {
    auto record = store::SessionRecord::create("s1", config::Settings::defaults(), Json::object());
    record.settings.correction_enabled = true;
    confidence::CorrectionDecision decision;
    decision.skipped = true;
    decision.reason = "all_text_tokens_above_threshold";
    record.correction_decision = decision;
    return record;
}

TEST(PhaseKeys, ConfidentPasteMarkFeedbackLevelAndMessage) {
    constexpr std::int64_t now = 1'000'000;
    auto confident = confident_dictation();
    auto other_reason = confident;
    other_reason.correction_decision->reason = "correction_disabled";
    auto correction_off = confident;
    correction_off.settings.correction_enabled = false;
    auto execution = confident;
    execution.mode = protocol::SessionMode::Execution;
    struct Case {
        const char* name;
        Phase phase;
        const store::SessionRecord* session;
        std::int64_t paste_until;
    } marks[] = {
        {"confident paste", Phase::Pasting, &confident, now + 200},
        {"not pasting", Phase::Idle, &confident, 0},
        {"other reason", Phase::Pasting, &other_reason, 0},
        {"correction off", Phase::Pasting, &correction_off, 0},
        {"voice action", Phase::Pasting, &execution, 0},
        {"no session", Phase::Pasting, nullptr, 0},
    };
    for (const auto& c : marks)
        EXPECT_EQ(phase_keys(c.phase, c.session, std::nullopt, std::nullopt, now).confidence_paste_until_ms,
                  c.paste_until)
            << c.name;

    for (int i = 0; i < protocol::kPhaseCount; ++i) {
        auto p = static_cast<Phase>(i);
        auto keys = phase_keys(p, nullptr, std::nullopt, std::nullopt, now);
        EXPECT_EQ(keys.keep_execution_feedback, p == Phase::Executing || p == Phase::ExecutionDone);
        EXPECT_EQ(keys.keep_level, p == Phase::Recording || p == Phase::Testing);
    }

    std::optional<std::string> storage = kStorageError;
    EXPECT_EQ(phase_keys(Phase::Idle, nullptr, "given", storage, now).message, "given");
    EXPECT_EQ(phase_keys(Phase::Idle, nullptr, std::nullopt, storage, now).message, kStorageError);
    EXPECT_EQ(phase_keys(Phase::Idle, nullptr, std::nullopt, std::nullopt, now).message, std::nullopt);
}

TEST(StorageWarning, OneFailedSaveThatLostItsAudioTakesThePromiseBackForGood) {
    EXPECT_EQ(storage_warning(std::nullopt, true), kStorageError);
    EXPECT_EQ(storage_warning(std::nullopt, false), kStorageErrorNoAudio);
    EXPECT_EQ(storage_warning(std::string(kStorageError), false), kStorageErrorNoAudio);
    EXPECT_EQ(storage_warning(std::string(kStorageErrorNoAudio), true), kStorageErrorNoAudio);
    EXPECT_EQ(storage_warning(std::string(kStorageError), true), kStorageError);

    // A fault of the file itself is named, with the promise only while it holds.
    const std::string fault = "/h/history.sqlite3 is damaged (file is not a database); move it away";
    const std::string named = "Could not save history: " + fault;
    struct Case {
        std::optional<std::string> standing;
        bool audio_kept;
        std::optional<std::string> fault;
        std::string warning;
    } cases[] = {
        {std::nullopt, true, fault, named + " Retained audio is recoverable from Kivo storage."},
        {std::nullopt, false, fault, named},
        {std::string(kStorageErrorNoAudio), true, fault, named},
        {std::string(kStorageError), true, fault, named + " Retained audio is recoverable from Kivo storage."},
        {named + " Retained audio is recoverable from Kivo storage.", true, std::nullopt, kStorageError},
        {named, true, std::nullopt, kStorageErrorNoAudio},
        {named, false, std::nullopt, kStorageErrorNoAudio},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage_warning(c.standing, c.audio_kept, c.fault), c.warning) << c.standing.value_or("none");
    }
}

TEST(RestartGate, WaitsForEveryBlockAndEachShownPhase) {
    GateView free{.waiter = true};
    struct Case {
        const char* name;
        GateView view;
        GateStep step;
    } cases[] = {
        {"no waiter", {}, GateStep::Nothing},
        {"no waiter, busy", {.capturing = true}, GateStep::Nothing},
        {"vanished waiter", {.waiter = true, .waiter_gone = true, .capturing = true}, GateStep::DropWaiter},
        {"capture", {.waiter = true, .capturing = true}, GateStep::Wait},
        {"pipeline", {.waiter = true, .pipeline = true}, GateStep::Wait},
        {"continue after", {.waiter = true, .continue_after = true}, GateStep::Wait},
        {"nothing blocks", free, GateStep::CheckComposer},
    };
    for (const auto& c : cases) EXPECT_EQ(gate_step(c.view), c.step) << c.name;
    for (int i = 0; i < protocol::kPhaseCount; ++i) {
        auto view = free;
        view.phase = static_cast<Phase>(i);
        EXPECT_EQ(gate_step(view), view.phase == Phase::Idle ? GateStep::CheckComposer : GateStep::Wait)
            << protocol::wire_name(view.phase);
    }
}

TEST(RestartGate, AStaleComposerWindowIsLookedForAtMostOnceASecond) {
    EXPECT_TRUE(composer_check_due(std::nullopt, epoch));
    EXPECT_FALSE(composer_check_due(epoch, epoch));
    EXPECT_FALSE(composer_check_due(epoch, epoch + 999ms));
    EXPECT_TRUE(composer_check_due(epoch, epoch + 1s));
}

TEST(ActionGates, RestartRefusesSessionStartsAndHeadlessRefusesDesktopOutput) {
    const Action starting[] = {Action::Toggle,       Action::Press,     Action::Start, Action::ExecuteStart,
                               Action::ExecutePress, Action::TestStart, Action::Replay};
    const Action output[] = {Action::Paste, Action::Copy, Action::CopyLastTranscription, Action::CopyDictation};
    for (int i = 0; i < protocol::kActionCount; ++i) {
        auto a = static_cast<Action>(i);
        bool starts = std::find(std::begin(starting), std::end(starting), a) != std::end(starting);
        bool outputs = std::find(std::begin(output), std::end(output), a) != std::end(output);
        auto name = protocol::as_str(a);
        EXPECT_EQ(action_refusal(a, false, false), std::nullopt) << name;
        EXPECT_EQ(action_refusal(a, true, false), starts ? std::optional<std::string>(kUpdatingReply) : std::nullopt)
            << name;
        EXPECT_EQ(action_refusal(a, false, true),
                  outputs ? std::optional<std::string>(kHeadlessOutputReply) : std::nullopt)
            << name;
        EXPECT_EQ(interrupts_edit_watch(a), a == Action::Recover || a == Action::Replay || a == Action::Paste) << name;
    }
    // The restart gate is tested first.
    EXPECT_EQ(action_refusal(Action::Replay, true, true), kUpdatingReply);
}

TEST(SessionFilters, BackgroundResultsBelongToTheCurrentSessionOnly) {
    EXPECT_TRUE(accepts_pipeline_event("a", true, "a"));
    EXPECT_FALSE(accepts_pipeline_event("a", false, "a"));  // the pipeline was dropped
    EXPECT_FALSE(accepts_pipeline_event("a", true, "b"));
    EXPECT_FALSE(accepts_pipeline_event(std::nullopt, true, "a"));
    EXPECT_FALSE(accepts_pipeline_event("a", true, "A"));  // byte for byte

    struct Case {
        bool cancel, current, recording, pipeline, shown;
    } previews[] = {
        {false, true, true, false, true}, {false, true, false, true, true},  {false, true, false, false, false},
        {true, true, true, true, false},  {false, false, true, true, false},
    };
    for (const auto& c : previews)
        EXPECT_EQ(accepts_stream_progress(c.cancel, c.current, c.recording, c.pipeline), c.shown);

    EXPECT_TRUE(same_capture_target(Json::object(), Json::object()));
    EXPECT_TRUE(same_capture_target(Json{{"address", "0x1"}}, Json{{"address", "0x1"}, {"class", "x"}}));
    EXPECT_FALSE(same_capture_target(Json{{"address", "0x1"}}, Json{{"address", "0x2"}}));
    EXPECT_FALSE(same_capture_target(Json{{"address", "0x1"}}, Json::object()));
    EXPECT_FALSE(same_capture_target(Json::object(), Json{{"address", "0x1"}}));
}

}  // namespace
}  // namespace kivo::daemon::engine

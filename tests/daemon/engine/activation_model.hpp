#pragma once
// The engine around the gesture rules, as far as the rules see it: whether a
// capture runs and in which mode, whether its dictation is still being
// finished, and how each capture ended. It carries out the rules' decisions
// the way Engine::gesture and Engine::tick do, without any I/O, so sequences
// of requests can be replayed against the rules in any arrival order.

#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/activation.hpp"

namespace kivo::daemon::engine::model {

using namespace std::chrono_literals;

// How a capture ended.
enum class End { Stop, Submit, DoubleTap };

struct Capture {
    int number = 0;
    protocol::SessionMode mode = protocol::SessionMode::Dictation;
    Instant started{};
    std::optional<End> end;
    Instant ended{};
    bool tapped = false;  // a release ended its press as a tap
};

struct Engine {
    ActivationTiming timing;
    SessionView view;
    bool voice_actions_enabled = true;
    std::vector<Capture> captures;
    std::vector<std::string> refusals;

    Capture* current() { return view.capture_active ? &captures.back() : nullptr; }

    // A request received at `at`, handled at once.
    void gesture(Gesture g, Instant at) {
        if (timing.submit_before(g, at)) stop(End::Submit, at);
        switch (decide(timing, g, at, view)) {
            case Decision::Nothing:
            case Decision::StartTest:
            case Decision::RefuseTestNotRunning:
                break;
            case Decision::StartDictation:
                if (start(protocol::SessionMode::Dictation, at) && g == Gesture::Press) pressed(at);
                break;
            case Decision::StartVoiceAction:
                if (start(protocol::SessionMode::Execution, at) && g == Gesture::ExecutePress) pressed(at);
                break;
            case Decision::Stop:
                stop(End::Stop, at);
                break;
            case Decision::StopWithSubmit:
            case Decision::StopSubmitAndContinue:
                stop(End::Submit, at);
                break;
            case Decision::DoubleTap:
                // The redelivery throws the tapped capture away, session and all.
                timing.capture_stopped();
                end(End::DoubleTap, at);
                view = {};
                break;
        }
        if (auto* c = current(); c && timing.last_tap_at && !timing.press_at) c->tapped = true;
    }
    // The 60 ms tick.
    void tick(Instant now) {
        if (view.capture_active && timing.take_due_submit(now)) stop(End::Submit, now);
    }
    // The dictation was pasted; the next one may start.
    void finished() { view.pipeline_held = false; }

private:
    bool start(protocol::SessionMode mode, Instant at) {
        if (mode == protocol::SessionMode::Execution && !voice_actions_enabled) {
            refusals.emplace_back("Voice actions are disabled");
            return false;
        }
        if (view.capture_active || view.pipeline_held) {
            refusals.emplace_back("A dictation is already active");
            return false;
        }
        view = {.capture_active = true, .capture_is_test = false, .pipeline_held = false, .session_mode = mode};
        captures.push_back({.number = int(captures.size()) + 1, .mode = mode, .started = at});
        timing.capture_started(at + 5ms, false);
        return true;
    }
    void pressed(Instant at) { timing.pressed(at); }
    void stop(End how, Instant at) {
        if (!view.capture_active) return;
        timing.capture_stopped();
        end(how, at);
        view.capture_active = false;
        view.pipeline_held = true;
    }
    void end(End how, Instant at) {
        captures.back().end = how;
        captures.back().ended = at;
    }
};

}  // namespace kivo::daemon::engine::model

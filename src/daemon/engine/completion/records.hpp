#pragma once
// What a dictation's delivery writes into the session under way besides its
// text: how the focused field looked at each stage, the context the
// correction prompt was given, and the paste's outcome. Each works on the
// session state alone (and logs), so the engine's steps call them between
// their awaits and a test can call them on a state it built.

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "daemon/engine/session_state.hpp"

namespace kivo::delivery {
struct Outcome;
}

namespace kivo::daemon::engine::completion {

// The field as seen at `stage` ("start", a delivery purpose), and why it may
// or may not be fitted to: stored in the record's context and logged.
void record_focused_text_observation(SessionState& live, std::string_view stage, std::string_view reason,
                                     const std::optional<Json>& initial, const std::optional<Json>& current);
// The field as the session began, when the pipeline starts; a headless
// daemon reads none.
void record_focused_text_start(SessionState& live, bool headless);
// Whether the correction prompt carries the focused field's text, and why.
void record_correction_prompt_status(SessionState& live);
// The paste's result in the record; after a failed paste no new recording
// follows, whatever the stop asked.
void record_outcome(SessionState& live, const delivery::Outcome& outcome);

}  // namespace kivo::daemon::engine::completion

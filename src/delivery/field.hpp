#pragma once
// Whether a dictation may be fitted to the focused text field it is
// delivered into: only when that field is still the one the user dictated
// into. The capture start recorded the target window's address and the
// focused-text report in the session's context; at delivery the engine asks
// the desktop again and these functions compare, without any I/O.
//
// The same comparisons give the observation objects kept under the session
// context's "focused_text_diagnostics", and the repair of a chat page whose
// field reads invalid and empty right after a message was sent.

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::delivery {

// Why the field was or was not used, as recorded in the observation.
namespace reason {
inline constexpr std::string_view kHeadless = "headless";
inline constexpr std::string_view kReplay = "replay";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kNotDictation = "not_dictation";
inline constexpr std::string_view kMissingInitial = "missing_initial";
inline constexpr std::string_view kInitialInvalid = "initial_invalid";
inline constexpr std::string_view kInitialValid = "initial_valid";
inline constexpr std::string_view kCurrentInvalid = "current_invalid";
inline constexpr std::string_view kSame = "same";
inline constexpr std::string_view kDeliveryContextReady = "delivery_context_ready";
inline constexpr std::string_view kFocusChanged = "focus_changed";
}  // namespace reason

// Only this purpose accepts a field that was invalid at capture start.
inline constexpr std::string_view kDeliveryPurpose = "delivery";

struct FieldSession {
    bool headless = false;
    bool dictation = true;
    bool enabled_in_snapshot = false;  // focused_text_enabled of the session's settings
    bool enabled_now = false;          // focused_text_enabled of the current settings
};

// The reason to skip the comparison without asking the desktop (headless,
// replay, disabled in either settings, not a dictation), or nothing.
std::optional<std::string_view> comparison_skipped(const Json& session_context, const FieldSession& session);

struct FieldComparison {
    std::string_view reason;
    // The current field, when the delivery may rely on it ("same",
    // "delivery_context_ready").
    std::optional<focused_text::Snapshot> snapshot;
    bool same_window = false;
    bool same_target = false;  // the same field, or a field ready for delivery
};

// Compares the field recorded at capture start (`session_context`) with the
// one there now: `active_target` is the active window's description (null
// when the query failed or took too long), `latest` the report the desktop
// port returned now.
FieldComparison compare_field(std::string_view purpose, const Json& session_context, const Json& active_target,
                              const Json& latest);

// Writes "focused_text_latest", "focused_text_same_target" and
// "focused_text_same_window" into the session context.
void record_comparison(Json& session_context, const FieldComparison& comparison, const Json& latest);

// The reason of the "start" stage, from the recorded context alone.
std::string_view start_reason(const Json& session_context, bool headless, bool enabled_in_snapshot);

// {"current_snapshot","eligibility_reason","eligible","initial_snapshot"};
// null for an absent report.
Json observation(std::string_view reason, const std::optional<Json>& initial, const std::optional<Json>& current);

// Stores `observation` as the stage's member of the context's
// "focused_text_diagnostics", keeping the other stages. The delivery's
// formatting diagnostics go there the same way, as the stage "formatting".
void store_observation(Json& session_context, std::string_view stage, Json observation);

// The field to watch for edits after a paste that had no usable field: a
// chat page ("chatgpt") reports its input as invalid and empty right after
// a message was sent, so when both the recorded and the latest report show
// that same empty field of the same window, the latest one stands for an
// empty line. Nothing otherwise.
std::optional<focused_text::Snapshot> empty_chatgpt_observation_field(const Json& session_context);

}  // namespace kivo::delivery

#pragma once
// How a finished dictation is delivered, decided without I/O: the text
// fitted to the field (when the field may be used), which road it takes
// (nothing recognised, held for the user, or pasted), what a paste's success
// or failure writes into the session and the live status, and whether the
// recording goes on. The engine carries these out in order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "focused_text/snapshot.hpp"
#include "protocol/request.hpp"

namespace kivo::delivery {

// The phase messages of a delivery.
inline constexpr std::string_view kNoSpeech = "No speech recognized.";
inline constexpr std::string_view kResultReady =
    "Result ready. Focus the destination and use kivo paste, or copy from history.";
inline constexpr std::string_view kNoPasteTarget = "No paste target. Dictation stored in history.";
// The paste error that gets its own phase: no window to paste into.
inline constexpr std::string_view kInvalidPasteTarget = "paste target is invalid";

inline constexpr std::chrono::milliseconds kPastedWithoutCorrectionFor{1100};
inline constexpr std::chrono::milliseconds kNoPasteTargetFor{3000};

// The dictation made ready for the field it goes into.
struct Formatted {
    std::string before;     // the text as it came
    std::string after;      // formatted: stored and offered for copying
    std::string insertion;  // `after` with its seams fitted: what is pasted
    Json diagnostics;       // kept as focused_text_diagnostics.formatting
    // For the "focused_text_formatting" log event.
    std::uint64_t rule_version = 0;
    std::string terminal_period_reason;
    bool terminal_period_removed = false;
    bool dictation_changed = false;
    bool insertion_changed = false;
};

// With a field that may be used, the full formatting; without one, only a
// trailing em dash goes (diagnostics reason "no_eligible_snapshot").
Formatted format_for_delivery(std::string_view text, const std::optional<focused_text::Snapshot>& field);

// The road of a finished dictation. Paste means: offer it to the message
// composer first, and paste what the composer does not take.
enum class Road { Empty, Held, Paste };
Road choose_road(std::string_view after, bool headless, bool replay);

// What one outcome writes.
struct Outcome {
    std::string_view status;                  // the record's status
    std::optional<std::string_view> delivery;  // the record's delivery; none: unchanged
    std::optional<std::string> error;         // the record's error
    protocol::Phase phase = protocol::Phase::Idle;
    std::optional<std::string> message;       // the phase message
    std::optional<std::chrono::milliseconds> deadline;  // back to idle after this
    bool may_continue = false;                // a submit-continue stop may record again
    bool clear_continue_after = false;
};

// Nothing recognised; held for the user (headless daemon, replay).
Outcome empty_outcome();
Outcome held_outcome();

struct PasteResult {
    // The paste's error, its outermost message; none when it succeeded.
    std::optional<std::string> error;
    bool submit = false;              // Return was pressed after the paste
    bool timed_out_fallback = false;  // the correction timed out: the original text was pasted
    std::optional<std::string> notice;  // the completion's sentence, e.g. a failed correction
};
Outcome paste_outcome(const PasteResult& paste);

// Whether a new dictation starts once this one is delivered.
bool continues_recording(const Outcome& outcome, bool continue_after, bool cancelled);

}  // namespace kivo::delivery

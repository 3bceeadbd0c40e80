/*
 * Each step of a delivery is a pure function here: its result depends on its arguments alone and
 * no state is shared. Formatting comes first, because its `after` text is what the road is chosen
 * from. Each road then has a maker that fills an Outcome, and the paste road's maker needs the
 * paste's result. That Outcome finally decides, through `may_continue`, whether recording can go
 * on.
 */
#include "delivery/outcome.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "focused_text/formatting.hpp"

namespace kivo::delivery {

// `insertion` is built from `after`, not from `text`, so the two change flags separate the
// formatting step from the seam fitting. Without a field both texts are equal and
// `insertion_changed` is false.
Formatted format_for_delivery(std::string_view text, const std::optional<focused_text::Snapshot>& field) {
    Formatted out;
    out.before = std::string(text);
    if (field) {
        out.after = focused_text::format_dictation(text, *field);
        out.insertion = focused_text::format_insertion(out.after, *field);
        out.diagnostics = focused_text::formatting_diagnostics(text, *field);
    } else {
        out.after = focused_text::strip_terminal_em_dash(text);
        out.insertion = out.after;
        out.diagnostics = Json{{"after", out.after},
                               {"before", out.before},
                               {"insertion", out.insertion},
                               {"reason", "no_eligible_snapshot"},
                               {"terminal_em_dash_removed", out.before != out.after}};
    }
    const auto& d = out.diagnostics;
    // The diagnostics built without a field lack this key and the terminal period ones, so the log
    // values stay 0, "unavailable" and false.
    if (auto it = d.find("rule_version"); it != d.end()) out.rule_version = json_to_u64(*it).value_or(0);
    out.terminal_period_reason = "unavailable";
    if (auto policy = d.find("terminal_period_policy"); policy != d.end() && policy->is_object())
        if (auto reason = policy->find("reason"); reason != policy->end() && reason->is_string())
            out.terminal_period_reason = reason->get<std::string>();
    if (auto it = d.find("terminal_period_removed"); it != d.end() && it->is_boolean())
        out.terminal_period_removed = it->get<bool>();
    out.dictation_changed = out.before != out.after;
    out.insertion_changed = out.after != out.insertion;
    return out;
}

Road choose_road(std::string_view after, bool headless, bool replay) {
    // Tested first, so blank text is Empty even when headless or replayed.
    if (unicode::is_blank(after)) return Road::Empty;
    if (headless || replay) return Road::Held;
    return Road::Paste;
}

Outcome empty_outcome() {
    return {.status = "empty", .phase = protocol::Phase::Idle, .message = std::string(kNoSpeech), .may_continue = true};
}

Outcome held_outcome() {
    // `may_continue` keeps its default of false, so a held result never leads to a new recording.
    return {.status = "held", .phase = protocol::Phase::Held, .message = std::string(kResultReady)};
}

Outcome paste_outcome(const PasteResult& paste) {
    if (!paste.error) {
        Outcome out{.status = "output_attempted",
                    .delivery = paste.submit ? "paste_and_submit_attempted" : "paste_attempted",
                    .may_continue = true};
        // This branch leaves `message` unset, so a notice is dropped here.
        if (paste.timed_out_fallback) {
            out.phase = protocol::Phase::PastedWithoutCorrection;
            out.deadline = kPastedWithoutCorrectionFor;
        } else {
            out.phase = protocol::Phase::Idle;
            out.message = paste.notice;
        }
        return out;
    }
    // Nothing is retried: the text stays held for a manual paste or copy, and
    // a failed delivery never starts a new recording.
    Outcome out{.status = "held", .delivery = "uncertain", .error = paste.error, .clear_continue_after = true};
    // The whole text must match; "paste target is invalid: x" would take the Held branch, which
    // sets no deadline.
    if (*paste.error == kInvalidPasteTarget) {
        out.phase = protocol::Phase::NoPasteTarget;
        out.message = std::string(kNoPasteTarget);
        out.deadline = kNoPasteTargetFor;
    } else {
        out.phase = protocol::Phase::Held;
        out.message = "Insertion not confirmed: " + *paste.error + ". Check destination before pasting again.";
    }
    return out;
}

bool continues_recording(const Outcome& outcome, bool continue_after, bool cancelled) {
    return outcome.may_continue && continue_after && !cancelled;
}

}  // namespace kivo::delivery

/*
 * Compares the text field recorded at capture start with the one reported at delivery and keeps
 * the outcome in the session context. compare_field works out a result without changing the
 * context, and record_comparison then writes it there. That order matters, because
 * empty_chatgpt_observation_field reads the recorded window match and latest report back and
 * returns nothing when they are absent. The observation functions store a reason for each stage
 * beside these values.
 */
#include "delivery/field.hpp"

#include <exception>

namespace kivo::delivery {

namespace {

// The pointer refers into `object`, so it must not outlive it or a change to it. A key holding
// null still counts as present: {"replay": null} is treated as a replay.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing report and one that fails to parse give the same empty result, so callers need only
// one test.
std::optional<focused_text::Snapshot> parsed(const Json* report) {
    if (!report) return std::nullopt;
    try {
        return focused_text::Snapshot::parse(*report);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The recorded report read leniently: a field that was focused and not
// secret, named by program and frontend, though perhaps not valid.
std::optional<focused_text::Snapshot> readable(const Json* report) {
    auto snapshot = parsed(report);
    if (!snapshot || !snapshot->focused || snapshot->sensitive || snapshot->program.empty() ||
        snapshot->frontend.empty()) {
        return std::nullopt;
    }
    return snapshot;
}

// Revision is left out because the two callers in compare_field differ on it: one accepts an equal
// revision, the other needs a higher one. Equal timestamps pass.
bool same_field(const focused_text::Snapshot& initial, const focused_text::Snapshot& current) {
    return initial.focus_generation == current.focus_generation && initial.program == current.program &&
           initial.frontend == current.frontend && current.timestamp_ms >= initial.timestamp_ms;
}

}  // namespace

// The order settles which reason is given when several apply: a headless replay reports
// "headless".
std::optional<std::string_view> comparison_skipped(const Json& session_context, const FieldSession& session) {
    if (session.headless) return reason::kHeadless;
    if (member(session_context, "replay")) return reason::kReplay;
    if (!session.enabled_in_snapshot || !session.enabled_now) return reason::kDisabled;
    if (!session.dictation) return reason::kNotDictation;
    return std::nullopt;
}

FieldComparison compare_field(std::string_view purpose, const Json& session_context, const Json& active_target,
                              const Json& latest) {
    const Json* recorded = member(session_context, "focused_text");
    auto initial = recorded ? focused_text::Snapshot::from_context(session_context) : std::nullopt;
    // The bare report is wrapped under the key from_context reads, so both sides pass through the
    // same check.
    auto current = focused_text::Snapshot::from_context(Json{{"focused_text", latest}});

    FieldComparison out;
    const Json* address = member(session_context, "address");
    const Json* active = member(active_target, "address");
    // Both addresses must be strings, so a null active_target, or two null addresses, never count
    // as the same window.
    out.same_window = address && active && address->is_string() && active->is_string() && *address == *active;

    // The text may have changed since capture, so the revision may grow but not fall: 5 to 5 or 5
    // to 7 is the same field, 5 to 4 is not.
    bool same = out.same_window && initial && current && same_field(*initial, *current) &&
                current->revision >= initial->revision;
    bool ready = false;
    if (purpose == kDeliveryPurpose && out.same_window && !initial && current) {
        // The field was not valid at capture start (a page still loading,
        // say) but is now, and the user typed into it meanwhile: an equal
        // revision proves nothing, so it must have moved on.
        auto early = readable(recorded);
        // A field recorded invalid at revision 3 is ready once valid at 4. Still at 3, it is not,
        // and the reason below becomes "initial_invalid".
        ready = early && !early->valid && same_field(*early, *current) && current->revision > early->revision;
    }
    out.same_target = same || ready;

    // Readiness is tested first because it implies no valid initial snapshot, which the next
    // branch would report as a failure. The final branch also covers a different window, an older
    // timestamp and a lower revision.
    if (ready)
        out.reason = reason::kDeliveryContextReady;
    else if (!initial)
        out.reason = recorded ? reason::kInitialInvalid : reason::kMissingInitial;
    else if (!current)
        out.reason = reason::kCurrentInvalid;
    else if (same)
        out.reason = reason::kSame;
    else
        out.reason = reason::kFocusChanged;
    if (same || ready) out.snapshot = std::move(current);
    return out;
}

void record_comparison(Json& session_context, const FieldComparison& comparison, const Json& latest) {
    if (!session_context.is_object()) session_context = Json::object();
    session_context["focused_text_latest"] = latest;
    session_context["focused_text_same_target"] = comparison.same_target;
    session_context["focused_text_same_window"] = comparison.same_window;
}

// Uses only what is known at capture start, so unlike comparison_skipped it tests neither the
// current setting nor whether this is a dictation.
std::string_view start_reason(const Json& session_context, bool headless, bool enabled_in_snapshot) {
    if (headless) return reason::kHeadless;
    if (member(session_context, "replay")) return reason::kReplay;
    if (!enabled_in_snapshot) return reason::kDisabled;
    if (!member(session_context, "focused_text")) return reason::kMissingInitial;
    if (!focused_text::Snapshot::from_context(session_context)) return reason::kInitialInvalid;
    return reason::kInitialValid;
}

// Eligibility follows from the reason alone, not from the snapshots: "same" gives true, while
// "initial_valid" gives false.
Json observation(std::string_view reason, const std::optional<Json>& initial, const std::optional<Json>& current) {
    return Json{
        {"current_snapshot", current.value_or(nullptr)},
        {"eligibility_reason", reason},
        {"eligible", reason == reason::kSame || reason == reason::kDeliveryContextReady},
        {"initial_snapshot", initial.value_or(nullptr)},
    };
}

void store_observation(Json& session_context, std::string_view stage, Json observation) {
    if (!session_context.is_object()) session_context = Json::object();
    // Indexing creates a null member when the key is absent, so the next test covers first use as
    // well as a value of the wrong type. Storing a stage again replaces its earlier observation.
    auto& diagnostics = session_context["focused_text_diagnostics"];
    if (!diagnostics.is_object()) diagnostics = Json::object();
    diagnostics[std::string(stage)] = std::move(observation);
}

std::optional<focused_text::Snapshot> empty_chatgpt_observation_field(const Json& session_context) {
    const Json* same_window = member(session_context, "focused_text_same_window");
    // The type is tested before get<bool>, which throws on a value that is not a boolean.
    if (!same_window || !same_window->is_boolean() || !same_window->get<bool>()) return std::nullopt;
    auto initial = parsed(member(session_context, "focused_text"));
    auto latest = parsed(member(session_context, "focused_text_latest"));
    if (!initial || !latest) return std::nullopt;

    // Cursor and anchor must both be 0, so any selection or caret offset rules the report out.
    auto sent_and_empty = [](const focused_text::Snapshot& s) {
        return s.program == "chatgpt" && s.focused && !s.valid && !s.sensitive && s.text.empty() && s.cursor == 0 &&
               s.anchor == 0;
    };
    // Equal revisions and timestamps are accepted, so a field that has not changed since capture
    // still qualifies.
    if (!sent_and_empty(*initial) || !sent_and_empty(*latest) || initial->frontend != latest->frontend ||
        initial->focus_generation != latest->focus_generation || latest->revision < initial->revision ||
        latest->timestamp_ms < initial->timestamp_ms) {
        return std::nullopt;
    }
    // Only the returned copy is altered; the report in the context stays invalid and empty. Cursor
    // and anchor remain 0, just before the newline.
    latest->valid = true;
    latest->text = '\n';
    return latest;
}

}  // namespace kivo::delivery

/*
 * Writes what a delivery observed and how it ended into the live session's record. The start
 * function picks a reason, takes the field already kept in the context as the initial view, and
 * hands both to the general observation function, which builds the entry, stores it under its
 * stage and logs its eligibility. The prompt function does the same with a status object of its
 * own. These three return at once when no session is live, while `record_outcome` relies on its
 * caller to have one.
 */
#include "daemon/engine/completion/records.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "daemon/engine/capture/context_collection.hpp"
#include "daemon/engine/engine.hpp"
#include "delivery/field.hpp"
#include "delivery/outcome.hpp"

namespace kivo::daemon::engine::completion {

void record_focused_text_observation(SessionState& live, std::string_view stage, std::string_view reason,
                                     const std::optional<Json>& initial, const std::optional<Json>& current) {
    if (!live.session) return;
    if (!live.session->context.is_object()) live.session->context = Json::object();
    auto observation = delivery::observation(reason, initial, current);
    // Read before the observation is moved into the context on the next line.
    bool eligible = observation.value("eligible", false);
    delivery::store_observation(live.session->context, stage, std::move(observation));
    log::info(
        kTarget, "focused_text_eligibility",
        {{"session_id", live.session->id}, {"stage", stage}, {"eligibility_reason", reason}, {"eligible", eligible}});
}

void record_focused_text_start(SessionState& live, bool headless) {
    if (!live.session) return;
    auto reason = delivery::start_reason(live.session->context, headless, live.session->settings.focused_text_enabled);
    std::optional<Json> initial;
    // The `contains` test matters: on a mutable Json, `[]` would insert a null entry for a missing
    // key.
    if (live.session->context.is_object() && live.session->context.contains("focused_text"))
        initial = live.session->context["focused_text"];
    record_focused_text_observation(live, "start", reason, initial, std::nullopt);
}

void record_correction_prompt_status(SessionState& live) {
    if (!live.session) return;
    if (!live.session->context.is_object()) live.session->context = Json::object();
    auto status = capture::context_collection::prompt_context(*live.session);
    log::info(kTarget, "focused_text_prompt_context",
              {{"session_id", live.session->id},
               {"prompt_context_status", status.value("status", "")},
               {"prompt_context_reason", status.value("reason", "")},
               {"eligibility_reason", status.value("eligibility_reason", "")}});
    capture::context_collection::store_prompt_context(live.session->context, std::move(status));
}

void record_outcome(SessionState& live, const delivery::Outcome& outcome) {
    live.session->status = std::string(outcome.status);
    // An outcome that names no delivery or error leaves the earlier values standing; only the
    // status is overwritten every time.
    if (outcome.delivery) live.session->delivery = std::string(*outcome.delivery);
    if (outcome.error) live.session->error = outcome.error;
    if (outcome.clear_continue_after) live.continue_after = false;
}

}  // namespace kivo::daemon::engine::completion

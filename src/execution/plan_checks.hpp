#pragma once
// The two gates a plan passes before anything of it runs: the user's current
// settings (enforce_settings, right before execution), and the plan's own
// consistency (validate_plan, before execution, undo and open). A stored plan
// is trusted in nothing: every resolution must follow from its call's
// arguments and from the catalog snapshot stored in the same plan.

#include "config/settings.hpp"
#include "execution/plan.hpp"

namespace kivo::execution {

// Throws kivo::Error with the first sentence that applies: "Voice actions are
// disabled"; "Draft a clipboard reply on its own; no actions ran" for a
// clipboard reply among other calls; "Requested action <name> is disabled"
// for shell, open_url, launch_app or capture_note while its setting is off.
void enforce_settings(const Plan& plan, const config::Settings& settings);

// Throws kivo::Error naming the first fault: more than four calls, a
// snapshot over the catalog limit, a call without a well-formed resolution
// of its tool's kind, or one that does not match its arguments or the
// snapshot. A plan without calls passes. No effect.
void validate_plan(const Plan& plan);

}  // namespace kivo::execution

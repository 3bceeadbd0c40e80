#pragma once
// Running a stored plan: re-validated against its own catalog snapshot, its
// calls carried out one after another exactly as they were resolved, the
// first call that does not succeed ending the plan. Nothing here consults the
// model, the settings or the catalog on disk again, and nothing logs.

#include "core/json.hpp"
#include "execution/plan.hpp"
#include "execution/process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::execution {

// Time limits of the built-in runs and of extensions.
inline constexpr auto kOpenUrlTimeout = std::chrono::seconds(15);
inline constexpr auto kExtensionTimeout = std::chrono::seconds(60);

// The execution document: {"ok": true, "outcomes": [...]} when every call
// succeeded (a plan without calls included); {"ok": false, "outcomes"} up to
// and including the call that did not; {"cancelled": true, "ok": false,
// "outcomes"} ending with {"name", "ok": false, "status": "cancelled"} when
// the flag was raised before a call started. An outcome is the call's run
// record (a launch's with "action") named after the call, or {"error", "name",
// "ok": false, "status": "error"} with the outermost message of a call that
// could not be carried out. Throws kivo::Error only when validate_plan
// refuses the plan; then nothing has run.
runtime::Awaitable<Json> execute(Plan plan, CancelFlag cancel);

// One resolved call: "shell" as `/bin/bash -lc <command>` under its own time
// limit, "open_url" as `gio open <url>` (15 s), "launch_app" through
// launch_or_focus_app, "extension" as its argv unchanged (60 s) with the
// call's arguments as compact JSON on standard input only when the
// resolution says "stdin_json": true. Returns the outcome before naming;
// throws kivo::Error ("unknown resolved execution tool", the runner's and
// the launch's errors). Runs only what a validated plan's resolution holds.
runtime::Awaitable<Json> execute_call(ToolCall call, CancelFlag cancel);

// `value` with its "name" set to the call's name when it is an object; any
// other value unchanged.
Json with_name(const ToolCall& call, Json value);

}  // namespace kivo::execution

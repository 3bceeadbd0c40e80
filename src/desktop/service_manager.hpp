#pragma once
// The user's service manager (systemd --user), asked over the session bus
// from this process. Kivo runs as a unit of it, and stopping a unit ends every
// process in the unit's control group: what must outlive Kivo is moved into a
// scope unit of its own, as application launchers do with what they start.

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

// Asks the user's manager to start the transient scope `unit` holding `pids`
// (StartTransientUnit with the job mode "fail": an existing unit of that name
// is left alone and the call fails). The scope has the description
// `description` and goes once its last process has ended, failed or not
// (CollectMode inactive-or-failed). The processes then leave our own unit's
// control group, so a stop of our unit no longer ends them.
//
// One connection to the user bus is kept for every call and opened again when
// the bus's address changed or a call failed; calls run one at a time on the
// blocking pool. Bounded by 2 s: the caller is answered then, and the call
// itself ends within the bus's own time-out. Errors: "could not reach the
// service manager" (over the bus library's text), "service manager timed
// out", "process gone" (a process ended before the manager took it), or the
// manager's own refusal.
runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids);

}  // namespace kivo::desktop

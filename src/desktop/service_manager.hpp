#pragma once
// The user's service manager (systemd --user), reached over D-Bus with
// `busctl`. Kivo runs as a unit of it, and stopping a unit ends every process
// in the unit's control group: what must outlive Kivo is moved into a scope
// unit of its own, as application launchers do with what they start.

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

// The arguments of `busctl` that ask the user's manager to start the
// transient scope `unit` holding `pids` (StartTransientUnit, mode "fail": an
// existing unit of that name is left alone and the call fails). The scope
// goes once its last process has ended, failed or not.
std::vector<std::string> start_scope_arguments(const std::string& unit, const std::string& description,
                                               const std::vector<pid_t>& pids);

// Starts that scope: the processes leave our own unit's control group, so a
// stop of our unit no longer ends them. Bounded by 2 s (busctl is killed
// then). Errors: "could not run busctl" (over the system error), "service
// manager timed out", or busctl's own first line ("Call failed: ...",
// "Failed to connect to bus: ...") when it fails.
runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids);

}  // namespace kivo::desktop

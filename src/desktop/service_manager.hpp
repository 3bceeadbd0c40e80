#pragma once
// The user's service manager (systemd --user), asked over the session bus
// from this process. Kivo runs as a unit of it, and stopping a unit ends every
// process in the unit's control group: what must outlive Kivo is moved into a
// scope unit of its own, as application launchers do with what they start.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

// Asks the user's manager to start the transient scope `unit` holding `pids`
// (StartTransientUnit with the job mode "fail": an existing unit of that name
// is left alone and the call fails) and returns once the manager's job has
// started it with at least one of `pids` still running. The scope has the
// description `description` and goes once its last process has ended, failed
// or not (CollectMode inactive-or-failed). The processes then leave our own
// unit's control group, so a stop of our unit no longer ends them. A scope
// started for processes that are all gone by then is stopped again, so that
// none is left without its processes.
//
// All of it runs on one thread of its own, one hand-over at a time, over one
// connection to the user bus kept between calls: opened again when the bus's
// address changed, and once more within the same bound when a kept
// connection turns out broken (the bus restarted). Bounded by 2 s, the
// connection's handshake included, from the moment it starts; one that
// cannot start within 2 s because the one before still runs is given up.
// Errors: "could not reach
// the service manager: <cause>" (no bus address, an address the bus library
// does not read, a bus that refuses or drops the connection, or one that
// does not answer), "service manager timed out", "process gone", "an earlier
// hand-over to the service manager is still running", or "service manager
// refused the scope: <its words>".
runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids);

// The bus the user's manager is reached on (as sd_bus_open_user finds it):
// the session bus's address when set, else the socket "bus" in the runtime
// directory; nullopt when neither variable is set.
std::optional<std::string> user_bus_address(const char* session_address, const char* runtime_dir);

}  // namespace kivo::desktop

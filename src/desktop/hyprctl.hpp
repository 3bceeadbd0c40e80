#pragma once
// Talking to Hyprland through `hyprctl`, and the general runner for other
// short desktop commands (wl-paste). Every run is bounded by 2 s; a child
// still running then is killed with its process group and reaped. Output is
// read up to a cap (1 MiB for hyprctl, kDesktopOutputCap for the others); a
// longer answer fails the run. Errors are kivo::Error with short lower-case
// texts the callers pass on or log.
//
// Queries walk the instance candidates anew each time. A dispatch goes to the
// instance that took the last one while it keeps answering; the first
// dispatch, and the next after a failed one, probe for a responsive instance.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

// A compositor instance to talk to: nullopt is the inherited environment
// (whatever HYPRLAND_INSTANCE_SIGNATURE the service has, or none), a value is
// an instance signature set for the child only.
using HyprInstance = std::optional<std::string>;

// One `hyprctl` run; its standard output. Errors: "Hyprland command timed
// out", "could not run Hyprland command" over the system error, "Hyprland
// command failed" (any exit but code 0, or more output than the cap).
runtime::Awaitable<std::string> hypr_command(std::vector<std::string> args, HyprInstance instance);

// The inherited environment first, then each directory of
// $XDG_RUNTIME_DIR/hypr, in listing order, that holds a `.socket.sock`, has a
// UTF-8 name and is not the service's own HYPRLAND_INSTANCE_SIGNATURE.
std::vector<HyprInstance> hypr_signatures();

// The output of the first candidate whose run succeeds; "Hyprland command
// failed" when none does.
runtime::Awaitable<std::string> hypr_output(std::vector<std::string> args);

// The first candidate that answers `hyprctl version`; "no responsive Hyprland
// instance" when none does.
runtime::Awaitable<HyprInstance> responsive_hypr_signature();

// Sends one `hl.dsp` expression to the instance that took the last dispatch,
// else to the responsive instance. When the remembered instance's run fails
// (but for a time-out, returned as it is), the probe and the send are done
// as for a first dispatch. The probed instance's run failure is returned
// unchanged (no other instance is tried); a reply that is neither empty nor
// "ok" fails with "Hyprland rejected synthetic input".
runtime::Awaitable<void> hypr_dispatch(std::string expression);

// Whether a dispatch reply means success: empty or exactly "ok" once decoded
// leniently and trimmed of white space.
bool dispatch_accepted(std::string_view reply);

// The most a general desktop command may print: the clipboard's own limit
// (wl-paste prints the clipboard).
inline constexpr std::size_t kDesktopOutputCap = std::size_t{32} << 20;

// Runs `program args…` like one hyprctl run, with its own failure texts:
// "desktop command timed out", "could not run desktop command" over the system
// error, "desktop command failed" (also for an answer over `cap`).
runtime::Awaitable<std::string> command_output(std::string program, std::vector<std::string> args,
                                               std::size_t cap = kDesktopOutputCap);

}  // namespace kivo::desktop

#pragma once
// Drives an observer from a script of JSON lines, as the edit watch would:
//   {"inserted": text, "initial": snapshot or null}          (first line)
//   {"elapsed_ms": N, "snapshot": snapshot or null}          (one poll)
//   {"elapsed_ms": N, "new_session": true}                   (a new dictation)
// Each later line answers {"diagnostics", "elapsed_ms", "outcome"} plus
// "correction" for Corrected and "reason" for Finished. A first line that
// starts no observation answers {"outcome": "not_started"} and ends the run.

#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kivo::test {

std::vector<Json> drive_observer(std::string_view script);

}  // namespace kivo::test

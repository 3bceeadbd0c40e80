#pragma once
// The after-paste edit watch: how the user edits a dictation Kivo has just
// pasted, observed by polling the focused text field.

#include <string>
#include <vector>

#include "edit_observation/observer.hpp"
#include "runtime/runtime.hpp"

namespace kivo::daemon::engine::edit_watch {

struct EditWatch {
    edit_observation::Observer observer;
    // The dictionary entries the paste credited: a term the user deletes
    // again loses that credit.
    std::vector<std::string> credited_ids;
    runtime::TimePoint started_at;  // every elapsed time of the watch counts from here
};

}  // namespace kivo::daemon::engine::edit_watch

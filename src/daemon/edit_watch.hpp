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
    runtime::TimePoint started_at;
    std::vector<std::string> credited;  // the dictionary entries the paste credited
};

}  // namespace kivo::daemon::engine::edit_watch

#pragma once
// `kivo vocabulary-gym`: the screen-vocabulary selection one step at a time,
// offline, for experiments: the material of a collected (or edited) screen
// context, the request the service would send for it, and the verdict on a
// model's reply. Nothing is sent, no settings or keys are read, no file is
// written.

#include <cstddef>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::vocabulary_gym {

inline constexpr std::size_t kMaxRequestBytes = 1'048'576;

// The rejected terms of the user's dictionary file (none when there is no
// file); its read or parse error otherwise. Creates no directory.
std::vector<std::string> rejected_terms();

// One request {"op": "prepare_saved" | "prepare_edited" | "request" |
// "validate", ...} to its result object. Throws kivo::Error with the first
// failure. Asynchronous for "prepare_edited", which runs the dictionary filter.
runtime::Awaitable<Json> evaluate(Json request);

// The command: one request from `input_fd` (at most 1 MiB read, UTF-8), its
// result on standard output as one compact line.
void command(int input_fd);

}  // namespace kivo::vocabulary_gym

#pragma once
// Following the desktop theme: the palette is resolved by Omarchy's
// `omarchy-theme-color` from the theme's colours file and derived again
// whenever that file, any directory above it (below HOME) or the light-mode
// marker beside it changes.

#include <filesystem>
#include <functional>

#include "runtime/runtime.hpp"
#include "theme/palette.hpp"

namespace kivo::theme {

// Replaces the published palette.
using Publish = std::function<runtime::Awaitable<void>(Palette)>;

// The palette of the colours file `colors`. Throws kivo::Error: the system's
// reason for a missing file, "deadline has elapsed" for a resolver still
// running after 3 s (it is killed), "Omarchy palette resolver failed", or the
// palette's own error. Await it on a task (runtime::spawn): the process
// runner's waits need the task's strand.
runtime::Awaitable<Palette> resolve(std::filesystem::path colors);

// The watcher task: resolves at once and after every burst of changes,
// publishing each palette it gets; a failed resolution keeps the previous
// one. Runs until aborted.
runtime::Awaitable<void> watch(std::filesystem::path colors, Publish publish);

}  // namespace kivo::theme

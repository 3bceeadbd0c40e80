#pragma once
// The settings and key file watchers: one task per file that pings a channel
// whenever an inotify event on the file's directory names the file. Pings
// carry nothing; the receiver decides what to reload (and when).

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace kivo::config_watch {

using Ping = std::monostate;
using PingSender = runtime::Sender<Ping>;

// notify_for_events (inotify.hpp) sending each ping on `sender` without waiting.
void notify_for_events(std::span<const std::byte> buffer, const PingSender& sender, std::string_view watched_name);

// Watches `path` (through its parent directory, so that atomic replacement,
// deletion and re-creation are all seen, even of the directory itself) and
// returns the running task, a task of `tasks`; abort it to stop watching. Pings never wait: with a full channel the pending ping
// stands for the new events. The sender is consumed; on failure it is dropped.
// Throws "configuration filename is unavailable", "configuration directory is
// unavailable", "settings watcher directory contains a NUL byte", "could not
// initialize settings watcher", "could not watch settings directory" or
// "could not register settings watcher".
runtime::Task<void> start_file(runtime::TaskScope& tasks, const std::filesystem::path& path, PingSender sender);
// The same as a task on its own, for an owner that holds its watchers' tasks
// itself (the theme watcher re-arms its own set).
runtime::Task<void> start_file(runtime::Executor ex, const std::filesystem::path& path, PingSender sender);

// start_file on <config dir>/settings.json.
runtime::Task<void> start(runtime::TaskScope& tasks, const std::filesystem::path& config_dir, PingSender sender);

}  // namespace kivo::config_watch

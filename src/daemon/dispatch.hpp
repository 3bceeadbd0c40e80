#pragma once
// The one dispatcher behind every control request not answered where it
// arrives (the socket server and the web interface's action routes).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "daemon/app.hpp"
#include "protocol/request.hpp"
#include "store/layout.hpp"

namespace kivo::daemon {

inline constexpr const char* kBusyReply = "Service busy or stopped; inspect status before retrying";
inline constexpr const char* kTimedOutReply = "Action timed out; inspect status before retrying";
inline constexpr const char* kRestartStoppedReply = "Service stopped while waiting for restart";

// Turns one request into one reply object; never throws: every failure is a
// reply with "ok" false.
runtime::Awaitable<Json> call(const App& app, protocol::Request request);

// call(), unless `abandon` is set, or `give_up_at` passes, while the engine's
// answer is awaited: then nullopt, and the engine sees from the request's
// reply that nobody waits any more. An answer sent before the wait was given
// up is returned all the same, so a grant that raced the client's leaving can
// still be used or given back.
runtime::Awaitable<std::optional<Json>> call_unless(const App& app, protocol::Request request,
                                                    runtime::Event abandon,
                                                    std::optional<runtime::TimePoint> give_up_at = std::nullopt);

// The dictations the user may have again (the tray's list, the double tap,
// copy-last, copy by id): the history file's and those still waiting in the
// engine's save line, read as one history.
//
// The newest `limit` eligible dictations, newest first, without `exclude`.
// A file that cannot be read fails with the store's error, unless the line
// alone has some to offer.
runtime::Awaitable<std::vector<store::layout::LabelRecord>> recent_eligible_dictations(
    const App& app, std::optional<std::string> exclude, std::size_t limit);
runtime::Awaitable<std::optional<store::layout::LabelRecord>> latest_eligible_dictation(
    const App& app, std::optional<std::string> exclude);
// The dictation `id` when it may be copied; a waiting save of it is newer
// than its row.
runtime::Awaitable<std::optional<store::layout::LabelRecord>> copyable_dictation(const App& app, std::string id);

// The first 120 scalar values of the text a saved dictation shows in the tray.
std::string dictation_preview(const std::optional<std::string>& corrected, const std::optional<std::string>& raw);

}  // namespace kivo::daemon

#pragma once
// The feedback conversation's local side: the message last drafted by voice,
// waiting for the feedback page to take it over, and the feedback key, the
// user's only identity at the feedback service. One mutex guards both: the
// draft's steps copy or compare two short texts, and the key's step holds it
// across reading and, the first time, writing the key file, so that two
// sends that find no key create exactly one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/sync.hpp"

namespace kivo::feedback {

inline constexpr const char* kKeyFile = "feedback-key";
inline constexpr const char* kKeyInvalid = "Feedback key is invalid; restore it from your backup";
inline constexpr const char* kKeyUnreadable = "Could not read feedback key";

// The pending voice draft; never written to disk.
struct State {
    std::string draft;     // empty when there is none or it was taken over
    std::string revision;  // a v4 UUID, new for every draft; empty before the first
    bool operator==(const State&) const = default;
};

using SharedState = runtime::RwLock<State>;

// What `feedback-key` holds: nullopt when there is no such file. A key is
// exactly 64 ASCII hexadecimal digits, sent as read (upper case stays);
// anything else fails with kKeyInvalid, a file that cannot be read as text
// (not a regular file, no permission, not UTF-8) with kKeyUnreadable. Never
// blocks on a FIFO in the key's place.
std::optional<std::string> read_key(const std::filesystem::path& config_dir);

// A new key: two random v4 UUIDs as 32 lower-case digits each.
std::string new_key();

// A handle made on demand from the daemon's shared state; owns nothing.
class Service {
public:
    Service(std::filesystem::path config_dir, std::shared_ptr<SharedState> state)
        : config_dir_(std::move(config_dir)), state_(std::move(state)) {}

    // Stores `message` as the draft under a new revision, replacing a draft
    // that was never taken over.
    runtime::Awaitable<void> draft(std::string message) const;
    runtime::Awaitable<State> snapshot() const;
    // Empties the draft when `revision` is the current one; an older
    // revision never clears a newer draft.
    runtime::Awaitable<void> acknowledge(std::string revision) const;
    // The key (read_key); with `create`, a missing key is made and written
    // privately first (the write's own error when that fails).
    runtime::Awaitable<std::optional<std::string>> key(bool create) const;

private:
    std::filesystem::path config_dir_;
    std::shared_ptr<SharedState> state_;
};

}  // namespace kivo::feedback

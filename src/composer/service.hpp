#pragma once
// The message composer's one active draft, shared by the engine and the web
// routes. This holds what the engine's session and restart handling need of
// it: whether a draft is open, how stale it is, closing it, and its busy mark.
// The draft's editing and delivery build on the same state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "runtime/sync.hpp"

namespace kivo::composer {

inline constexpr const char* kNoLongerActive = "composer is no longer active";

struct Active {
    std::string id;
    std::string source_id;
    std::string draft;
    std::uint64_t revision = 0;
    std::string target_address;
    std::string target_app;
    bool busy = false;
    bool delivering = false;
    std::optional<std::string> error;
    runtime::TimePoint started_at;
    runtime::TimePoint updated_at;

    // Begun and last updated longer than `age` ago.
    bool stale(runtime::Duration age, runtime::TimePoint now = runtime::Clock::now()) const {
        return now - started_at > age && now - updated_at > age;
    }
};

// The view of the active draft the web page and the engine read.
struct ComposerState {
    std::string id;
    std::string target_app;
    std::uint64_t revision = 0;
    std::string source_id;
    std::string draft;
    bool busy = false;
    std::optional<std::string> error;

    Json to_json() const;
};

// Copies share the one draft.
class ComposerService {
public:
    ComposerService();

    // Starts a new draft, replacing any other; returns its state.
    runtime::Awaitable<ComposerState> begin(std::string source_id, std::string draft, std::string target_address,
                                            std::string target_app);
    runtime::Awaitable<std::optional<ComposerState>> snapshot() const;
    runtime::Awaitable<bool> has_active() const;
    // The id of the active draft when it is stale by `age`.
    runtime::Awaitable<std::optional<std::string>> stale_id(runtime::Duration age) const;
    // Ends the draft `id`; throws kivo::Error kNoLongerActive when it is not the active one.
    runtime::Awaitable<void> close(std::string id);
    // Ends the draft `id` only while it is still active and still stale by `age`.
    runtime::Awaitable<bool> discard_if_stale(std::string id, runtime::Duration age);
    // Sets the busy mark of draft `id`; nothing for another id.
    runtime::Awaitable<void> set_busy(std::string id, bool busy);
    // Clears the busy and delivering marks of draft `id`; nothing for another id.
    runtime::Awaitable<void> settle(std::string id);

    // The state itself, for operations that hold its lock across several steps.
    runtime::RwLock<std::optional<Active>>& state() const { return *state_; }

private:
    std::shared_ptr<runtime::RwLock<std::optional<Active>>> state_;
};

}  // namespace kivo::composer

#pragma once
// The one follow-up conversation about a voice action that planned nothing to
// run. This holds what the engine's session handling needs of it: the record,
// a snapshot, and finishing the busy turn of a session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/sync.hpp"

namespace kivo::action_conversation {

struct Conversation {
    std::string id;
    std::string session_id;
    std::vector<Json> messages;  // {"role", "content"}
    bool busy = false;

    Json to_json() const;
};

// Copies share the one conversation.
class Service {
public:
    Service();

    runtime::Awaitable<std::optional<Conversation>> snapshot() const;
    // Ends the busy turn of `session_id` with the model's `summary`; nothing
    // when the conversation is not busy for that session.
    runtime::Awaitable<void> finish(std::string session_id, std::string summary);

    runtime::RwLock<std::optional<Conversation>>& state() const { return *state_; }

private:
    std::shared_ptr<runtime::RwLock<std::optional<Conversation>>> state_;
};

}  // namespace kivo::action_conversation

#pragma once
// The one follow-up conversation about a voice action that planned nothing to
// run: begun by the engine with the request and the model's explanation, each
// answer taken (or refused) under the one lock, and the busy turn finished
// with what the session planned from it ended with.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/sync.hpp"

namespace kivo::action_conversation {

// The first two messages are cut to this many characters.
inline constexpr std::size_t kOpeningChars = 4000;
// A conversation holding this many messages takes no further answer.
inline constexpr std::size_t kMaxMessages = 24;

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

    // A new conversation of `session_id` (a fresh id, not busy): the user's
    // `request` and the model's `summary`, each cut to kOpeningChars
    // characters. Replaces any other.
    runtime::Awaitable<Conversation> begin(std::string session_id, std::string request, std::string summary);
    // Takes the `answer` to conversation `conversation_id` for the new session
    // `session_id`: busy, bound to that session, the answer appended; every
    // message so far. Throws kivo::Error with the sentence that refuses it
    // (no conversation, another one, a turn under way, too many messages);
    // then nothing changed.
    runtime::Awaitable<std::vector<Json>> prepare(std::string conversation_id, std::string session_id,
                                                  std::string answer);
    runtime::Awaitable<std::optional<Conversation>> snapshot() const;
    // Ends the busy turn of `session_id` with the model's `summary`; nothing
    // when the conversation is not busy for that session.
    runtime::Awaitable<void> finish(std::string session_id, std::string summary);

    runtime::RwLock<std::optional<Conversation>>& state() const { return *state_; }

private:
    std::shared_ptr<runtime::RwLock<std::optional<Conversation>>> state_;
};

}  // namespace kivo::action_conversation

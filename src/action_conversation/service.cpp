#include "action_conversation/service.hpp"

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::action_conversation {

namespace {

Json message(const char* role, std::string content) { return Json{{"role", role}, {"content", std::move(content)}}; }

}  // namespace

Json Conversation::to_json() const {
    return Json{{"id", id}, {"session_id", session_id}, {"messages", messages}, {"busy", busy}};
}

Service::Service() : state_(std::make_shared<runtime::RwLock<std::optional<Conversation>>>()) {}

runtime::Awaitable<Conversation> Service::begin(std::string session_id, std::string request, std::string summary) {
    Conversation begun{.id = uuid_v4(),
                       .session_id = std::move(session_id),
                       .messages = {message("user", unicode::truncate_scalars(request, kOpeningChars)),
                                    message("assistant", unicode::truncate_scalars(summary, kOpeningChars))},
                       .busy = false};
    auto guard = co_await state_->write();
    *guard = begun;
    co_return begun;
}

runtime::Awaitable<std::vector<Json>> Service::prepare(std::string conversation_id, std::string session_id,
                                                       std::string answer) {
    auto guard = co_await state_->write();
    auto& current = *guard;
    if (!current) throw Error("No unresolved action to discuss");
    if (current->id != conversation_id) throw Error("This conversation has been replaced by a newer request");
    if (current->busy) throw Error("A reply is already in progress");
    if (current->messages.size() >= kMaxMessages) throw Error("Start a new voice request to continue");
    current->busy = true;
    current->session_id = std::move(session_id);
    current->messages.push_back(message("user", std::move(answer)));
    co_return current->messages;
}

runtime::Awaitable<std::optional<Conversation>> Service::snapshot() const {
    auto guard = co_await state_->read();
    co_return *guard;
}

runtime::Awaitable<void> Service::finish(std::string session_id, std::string summary) {
    auto guard = co_await state_->write();
    if (!*guard || !(*guard)->busy || (*guard)->session_id != session_id) co_return;
    (*guard)->messages.push_back(message("assistant", std::move(summary)));
    (*guard)->busy = false;
}

}  // namespace kivo::action_conversation

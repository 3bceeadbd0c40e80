#include "action_conversation/service.hpp"

namespace kivo::action_conversation {

Json Conversation::to_json() const {
    return Json{{"id", id}, {"session_id", session_id}, {"messages", messages}, {"busy", busy}};
}

Service::Service() : state_(std::make_shared<runtime::RwLock<std::optional<Conversation>>>()) {}

runtime::Awaitable<std::optional<Conversation>> Service::snapshot() const {
    auto guard = co_await state_->read();
    co_return *guard;
}

runtime::Awaitable<void> Service::finish(std::string session_id, std::string summary) {
    auto guard = co_await state_->write();
    if (!*guard || !(*guard)->busy || (*guard)->session_id != session_id) co_return;
    (*guard)->messages.push_back(Json{{"role", "assistant"}, {"content", std::move(summary)}});
    (*guard)->busy = false;
}

}  // namespace kivo::action_conversation

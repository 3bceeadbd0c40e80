#include "review/service.hpp"

namespace kivo::review {

ReviewService::ReviewService() : state_(std::make_shared<runtime::RwLock<std::optional<ReviewState>>>()) {}

runtime::Awaitable<std::optional<ReviewState>> ReviewService::snapshot() const {
    auto guard = co_await state_->read();
    co_return *guard;
}

runtime::Awaitable<bool> ReviewService::end_if_active(std::string id) {
    auto guard = co_await state_->write();
    if (!*guard || (*guard)->id != id) co_return false;
    guard->reset();
    co_return true;
}

}  // namespace kivo::review

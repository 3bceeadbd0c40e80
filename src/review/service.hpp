#pragma once
// The correction review conversation: at most one active review, shared by
// the engine and the web routes. This holds what the engine's capture and
// cancellation need of it; the conversation itself builds on the same state.

#include <memory>
#include <optional>
#include <string>

#include "runtime/sync.hpp"

namespace kivo::review {

struct ReviewState {
    std::string id;
    bool busy = false;
};

// Copies share the one review.
class ReviewService {
public:
    ReviewService();

    runtime::Awaitable<std::optional<ReviewState>> snapshot() const;
    // Closes the active review when it is `id`; another review stays open.
    runtime::Awaitable<bool> end_if_active(std::string id);

    runtime::RwLock<std::optional<ReviewState>>& state() const { return *state_; }

private:
    std::shared_ptr<runtime::RwLock<std::optional<ReviewState>>> state_;
};

}  // namespace kivo::review

#pragma once
// The correction review service: at most one open review, shared by the
// engine and the web routes. Each operation takes the service's lock only
// for its own changes; a turn's wait for the model runs in a task of its own
// with the lock released, and its result counts only while the review and
// the turn are still the current ones (the request counter).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "credentials/keys.hpp"
#include "dictionary/service.hpp"
#include "provider_http/client.hpp"
#include "review/exchange.hpp"
#include "review/state.hpp"
#include "runtime/sync.hpp"

namespace kivo::runtime {
class TaskScope;
}
namespace kivo::store::layout {
struct LabelRecord;
}

namespace kivo::review {

struct Inner {
    std::optional<ReviewState> active;
    // Numbers the turns of the current review; begin resets it.
    std::uint64_t requests = 0;
};

// What a turn's exchange came back with.
using TurnOutcome = std::variant<ModelReply, Error>;

// Copies share the one review.
class ReviewService {
public:
    ReviewService();

    // Opens a review of the history row (its id and texts), replacing any
    // other: a turn still running for that one is discarded when it ends.
    runtime::Awaitable<ReviewState> begin(store::layout::LabelRecord row) const;
    runtime::Awaitable<std::optional<ReviewState>> snapshot() const;

    // A user's message as one turn: checked, added, answered by the model.
    // The turn runs as a task of `turns`, detached from this call: a caller
    // that stops waiting leaves it to finish and update the review. Returns
    // the review after the turn; throws the refusals of state.hpp and
    // exchange.hpp, the dictionary's error, or kRequestFailed.
    runtime::Awaitable<ReviewState> message(std::string id, std::string text, config::Settings settings,
                                            credentials::Keys keys, dictionary::Service dictionary,
                                            provider_http::Client http, runtime::TaskScope& turns) const;

    // Stores a turn's outcome when turn `request` of review `id` is still the
    // current one (kNoLongerActive otherwise, changing nothing). A failed
    // exchange or preview leaves the review idle with its error shown and
    // throws kRequestFailed.
    runtime::Awaitable<ReviewState> finish_request(std::string id, std::uint64_t request, TurnOutcome outcome,
                                                   dictionary::Dictionary snapshot) const;

    // Saves the preview the caller saw (`revision`) into the dictionary and
    // ends the review; the review's lock is held while the dictionary is
    // written. Returns the final state.
    runtime::Awaitable<ReviewState> approve(std::string id, std::uint64_t revision,
                                            dictionary::Service dictionary) const;

    // Ends review `id`; throws kNoLongerActive when it is not the open one.
    runtime::Awaitable<void> close(std::string id) const;
    // Ends review `id` when it is the open one; another review stays open.
    runtime::Awaitable<bool> end_if_active(std::string id) const;

    // The state itself, for tests that place a review.
    runtime::RwLock<Inner>& state() const { return *state_; }

private:
    std::shared_ptr<runtime::RwLock<Inner>> state_;
};

}  // namespace kivo::review

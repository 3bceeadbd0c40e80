#include "review/service.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "store/layout.hpp"

namespace kivo::review {

namespace {

constexpr const char* kTarget = "kivo::review";

using TurnResult = std::variant<ReviewState, Error>;

// Everything one turn needs, owned: the turn outlives the call that started it.
struct Turn {
    ReviewService service;
    config::Settings settings;
    credentials::Keys keys;
    provider_http::Client http;
    ReviewState state;  // as the user's message left it
    dictionary::Dictionary dictionary;
    std::string id;
    std::uint64_t request = 0;
};

std::int64_t elapsed_ms(runtime::TimePoint since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - since).count();
}

runtime::Awaitable<void> run_turn(Turn turn, runtime::OneShotSender<TurnResult> reply) {
    const auto started = runtime::Clock::now();
    std::optional<TurnOutcome> outcome;
    bool replied = false;
    try {
        auto exchange = review_exchange(turn.settings, turn.keys, turn.http, turn.state, turn.dictionary);
        outcome.emplace(co_await std::move(exchange));
        replied = true;
    } catch (...) {
        runtime::rethrow_if_aborted();
        outcome.emplace(Error(message_of(std::current_exception())));
    }

    std::optional<TurnResult> result;
    try {
        auto finishing = turn.service.finish_request(turn.id, turn.request, std::move(*outcome),
                                                     std::move(turn.dictionary));
        result.emplace(co_await std::move(finishing));
    } catch (const Error& e) {
        result.emplace(e);
    }
    // A reply that could not be used (its review moved on, or its preview
    // failed) counts as stale; only a failed exchange is a failure.
    const char* label = std::holds_alternative<ReviewState>(*result) ? "success" : replied ? "stale" : "failed";
    log::unnamed_event(log::Level::Info, kTarget,
                       {{"event", "review_turn_finished"},
                        {"model", turn.settings.llm_model},
                        {"result", label},
                        {"elapsed_ms", elapsed_ms(started)}});
    reply.send(std::move(*result));  // nobody may be waiting any more
}

}  // namespace

ReviewService::ReviewService() : state_(std::make_shared<runtime::RwLock<Inner>>()) {}

runtime::Awaitable<ReviewState> ReviewService::begin(store::layout::LabelRecord row) const {
    ReviewState state{
        .id = uuid_v4(),
        .source_id = row.id,
        .raw_text = row.raw_text.value_or(""),
        .corrected_text = row.corrected_text.value_or(""),
        .messages = {ReviewMessage{"assistant", std::string(kOpeningMessage), std::nullopt}},
    };
    auto guard = co_await state_->write();
    guard->active = state;
    guard->requests = 0;
    co_return state;
}

runtime::Awaitable<std::optional<ReviewState>> ReviewService::snapshot() const {
    auto guard = co_await state_->read();
    co_return guard->active;
}

runtime::Awaitable<ReviewState> ReviewService::message(std::string id, std::string text, config::Settings settings,
                                                       credentials::Keys keys, dictionary::Service dictionary,
                                                       provider_http::Client http, runtime::TaskScope& turns) const {
    if (!settings.correction_enabled) throw Error(kCorrectionDisabled);
    auto normalized = normalize_message(text);
    // Taken before the review's lock: the lock order is review, then dictionary.
    auto reading = dictionary.snapshot();
    auto snapshot = co_await std::move(reading);

    Turn turn{.service = *this,
              .settings = std::move(settings),
              .keys = std::move(keys),
              .http = std::move(http),
              .dictionary = std::move(snapshot),
              .id = id};
    {
        auto guard = co_await state_->write();
        auto& review = active_mut(guard->active, id);
        if (review.busy) throw Error(kAlreadyProcessing);
        if (review.messages.size() > kMaxMessagesBeforeTurn) throw Error(kMessageLimit);
        turn.request = ++guard->requests;
        ++review.revision;
        review.busy = true;
        review.error.reset();
        review.entries.clear();
        review.messages.push_back(ReviewMessage{"user", std::move(normalized), std::nullopt});
        turn.state = review;
    }

    auto [sender, receiver] = runtime::oneshot<TurnResult>();
    turns.spawn(run_turn(std::move(turn), std::move(sender))).detach();
    auto waiting = receiver.recv();
    auto result = co_await std::move(waiting);
    if (!result) throw Error(kRequestFailed);
    if (auto* error = std::get_if<Error>(&*result)) throw *error;
    co_return std::get<ReviewState>(std::move(*result));
}

runtime::Awaitable<ReviewState> ReviewService::finish_request(std::string id, std::uint64_t request,
                                                              TurnOutcome outcome,
                                                              dictionary::Dictionary snapshot) const {
    auto guard = co_await state_->write();
    auto& review = active_mut(guard->active, id);
    if (guard->requests != request) throw Error(kNoLongerActive);

    std::optional<std::vector<dictionary::EntryChange>> preview;
    if (auto* reply = std::get_if<ModelReply>(&outcome)) {
        try {
            preview = preview_entries(snapshot, reply->entries);
        } catch (const Error&) {
            // Reported like a failed exchange, without the preview's reason.
        }
    }
    review.busy = false;
    ++review.revision;
    if (!preview) {
        review.error = std::string(kTurnFailedMessage);
        review.entries.clear();
        throw Error(kRequestFailed);
    }
    review.error.reset();
    review.entries = *preview;
    review.messages.push_back(
        ReviewMessage{"assistant", std::get<ModelReply>(outcome).reply, std::move(*preview)});
    co_return review;
}

runtime::Awaitable<ReviewState> ReviewService::approve(std::string id, std::uint64_t revision,
                                                       dictionary::Service dictionary) const {
    // Held through the dictionary's write: reads and messages wait for the save.
    auto guard = co_await state_->write();
    auto& review = active_mut(guard->active, id);
    if (review.revision != revision) throw Error(kRevisionChanged);
    if (review.busy) throw Error(kStillProcessing);
    if (review.entries.empty()) throw Error(kNothingToSave);
    auto applying = dictionary.apply_review(review.entries);
    co_await std::move(applying);

    review.entries.clear();
    review.messages.push_back(ReviewMessage{"assistant", std::string(kSavedMessage), std::nullopt});
    ++review.revision;
    auto out = review;
    guard->active.reset();
    co_return out;
}

runtime::Awaitable<void> ReviewService::close(std::string id) const {
    auto guard = co_await state_->write();
    active_mut(guard->active, id);
    guard->active.reset();
}

runtime::Awaitable<bool> ReviewService::end_if_active(std::string id) const {
    try {
        auto closing = close(std::move(id));
        co_await std::move(closing);
    } catch (const Error&) {
        co_return false;
    }
    co_return true;
}

}  // namespace kivo::review

#pragma once
// Bounded multi-producer channel and one-shot reply channel.
//
// Channel: senders are counted; the receiver sees "closed" once the buffer is
// drained and the last sender is gone (or close() was called). Dropping the
// receiver refuses every later send and drops what was buffered.
//
// recv_until / recv_for are the select of "a message or a timer": the deadline
// and the delivery are decided under one lock, so a message is never lost or
// refused because a timer fired. (Boost 1.81's own channel breaks later
// non-waiting sends when a buffered receive is cancelled, which is why the
// program uses these instead.)

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace kivo::runtime {

enum class SendError { Full, Closed };

enum class RecvStatus { Message, Closed, TimedOut };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Closed;
    std::optional<T> value;
};

namespace detail {

template <class T>
struct ChannelSlot {
    bool sending = false;
    std::optional<T> value;
    bool closed = false;  // a waiting sender learns its value was refused
};

template <class T>
class ChannelState : public WaitQueue<ChannelSlot<T>> {
public:
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
    std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;  // no more values accepted

    bool accepting() const { return !closed && receiver_alive; }

    // Under the mutex. Returns the value back when it could not be placed.
    std::optional<T> offer(T&& value) {
        if (!this->waiters.empty() && !this->waiters.front()->payload.sending) {
            auto node = this->waiters.front();
            node->payload.value.emplace(std::move(value));
            this->finish(node);
            return std::nullopt;
        }
        if (buffer.size() < capacity) {
            buffer.push_back(std::move(value));
            return std::nullopt;
        }
        return std::optional<T>(std::move(value));
    }

    // Under the mutex: takes one buffered value and refills from a parked sender.
    std::optional<T> take() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> out(std::move(buffer.front()));
        buffer.pop_front();
        if (!this->waiters.empty() && this->waiters.front()->payload.sending) {
            auto node = this->waiters.front();
            buffer.push_back(std::move(*node->payload.value));
            node->payload.value.reset();
            this->finish(node);
        }
        return out;
    }

    // Under the mutex: wakes every parked waiter with "closed".
    void close_all() {
        while (!this->waiters.empty()) {
            auto node = this->waiters.front();
            node->payload.closed = true;
            this->finish(node);
        }
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) { add(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Never waits: refuses with Full or Closed.
    std::optional<SendError> try_send(T value) const {
        std::optional<T> refused;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->accepting()) return SendError::Closed;
            refused = state_->offer(std::move(value));
        }
        if (refused) return SendError::Full;
        return std::nullopt;
    }

    // Waits for room; false when the channel is (or becomes) closed.
    Awaitable<bool> send(T value) const {
        auto state = state_;
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (!state->accepting()) co_return false;
            auto refused = state->offer(std::move(value));
            if (!refused) co_return true;
            node = state->enqueue({true, std::move(refused), false});
        }
        co_await detail::WaitQueue<detail::ChannelSlot<T>>::park(state, node);
        co_return !node->payload.closed;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->accepting();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->closed = true;
            // Parked receivers only exist while the buffer is empty.
            state_->close_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next value, or nullopt once the channel is closed and drained.
    Awaitable<std::optional<T>> recv() {
        auto r = co_await receive(std::nullopt);
        co_return std::move(r.value);
    }

    Awaitable<Received<T>> recv_until(TimePoint deadline) { return receive(deadline); }
    Awaitable<Received<T>> recv_for(Duration d) { return receive(Clock::now() + d); }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return state_->take();
    }

    // Refuses new values; what is buffered can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->close_all();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    Awaitable<Received<T>> receive(std::optional<TimePoint> deadline) {
        auto state = state_;
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (auto v = state->take()) co_return Received<T>{RecvStatus::Message, std::move(v)};
            if (state->closed) co_return Received<T>{RecvStatus::Closed, std::nullopt};
            node = state->enqueue();
        }
        auto end = co_await detail::WaitQueue<detail::ChannelSlot<T>>::park(state, node, deadline);
        if (node->payload.value) co_return Received<T>{RecvStatus::Message, std::move(node->payload.value)};
        if (end == detail::WaitEnd::TimedOut) co_return Received<T>{RecvStatus::TimedOut, std::nullopt};
        co_return Received<T>{RecvStatus::Closed, std::nullopt};
    }

    void drop() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock: values may own other channels
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->close_all();
            dropped.swap(state_->buffer);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// One-shot reply channel: one value, one receiver. The sender can tell whether
// the receiver is still there (a client that hung up).

namespace detail {

template <class T>
struct OneShotSlot {
    bool sender_side = false;  // parked in closed(): waits for the receiver to go
};

template <class T>
class OneShotState : public WaitQueue<OneShotSlot<T>> {
public:
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;

    void wake(bool sender_side) {
        for (auto it = this->waiters.begin(); it != this->waiters.end();) {
            auto node = *it++;
            if (node->payload.sender_side == sender_side) this->finish(node);
        }
    }
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // False when the receiver is gone (the value is dropped) or already sent.
    bool send(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->value || !state_->sender_alive) return false;
        state_->value.emplace(std::move(value));
        state_->sender_alive = false;
        state_->wake(false);
        return true;
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Completes when the receiver is dropped.
    Awaitable<void> closed() {
        auto state = state_;
        if (!state) co_return;
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) co_return;
            node = state->enqueue({true});
        }
        co_await detail::WaitQueue<detail::OneShotSlot<T>>::park(state, node);
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->wake(false);
        }
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The value, or nullopt when the sender went away without sending.
    Awaitable<std::optional<T>> recv() {
        auto r = co_await receive(std::nullopt);
        co_return std::move(r.value);
    }
    Awaitable<Received<T>> recv_until(TimePoint deadline) { return receive(deadline); }
    Awaitable<Received<T>> recv_for(Duration d) { return receive(Clock::now() + d); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    Awaitable<Received<T>> receive(std::optional<TimePoint> deadline) {
        auto state = state_;
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (state->value) co_return Received<T>{RecvStatus::Message, std::exchange(state->value, std::nullopt)};
            if (!state->sender_alive) co_return Received<T>{RecvStatus::Closed, std::nullopt};
            node = state->enqueue();
        }
        auto end = co_await detail::WaitQueue<detail::OneShotSlot<T>>::park(state, node, deadline);
        Received<T> out;
        {
            std::lock_guard lock(state->mutex);
            // A value that raced the deadline still wins: it is never dropped.
            if (state->value) {
                out.status = RecvStatus::Message;
                out.value = std::exchange(state->value, std::nullopt);
            } else {
                out.status = end == detail::WaitEnd::TimedOut ? RecvStatus::TimedOut : RecvStatus::Closed;
            }
        }
        co_return out;
    }

    void drop() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
            state_->wake(true);
        }
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kivo::runtime

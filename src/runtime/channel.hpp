#pragma once
// Bounded multi-producer channel and one-shot reply channel.
//
// Channel: senders are counted; the receiver sees "closed" once the buffer is
// drained and the last sender is gone (or close() was called). Dropping the
// receiver refuses every later send and drops what was buffered.
//
// Receiving is cancellation-safe: a value leaves the channel only when its
// receiver runs again, so a receive that is aborted, times out or loses a race
// leaves the value for the next one. recv_until / recv_for are the select of
// "a message or a deadline"; select() (select.hpp) waits on several channels
// at once. (Boost 1.81's own channel breaks later non-waiting sends when a
// buffered receive is cancelled, which is why the program uses these instead.)

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/wait_queue.hpp"
#include "runtime/wakeup.hpp"

namespace kivo::runtime {

enum class SendError { Full, Closed };

enum class RecvStatus { Message, Closed, TimedOut };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Closed;
    std::optional<T> value;
};

namespace detail {

// The receive family of a receiver: `Self` gives its select source (source())
// and whether it has a channel (explicit operator bool).
template <class Self, class T>
class Receiving {
public:
    // The next value, or nullopt once nothing more can come.
    Awaitable<std::optional<T>> recv() {
        if (!self()) co_return std::nullopt;
        // Named first: g++ 12 destroys prvalue arguments of a co_await expression twice.
        auto wait = select_sources(std::tuple(self().source()), SelectOptions{});
        auto r = co_await std::move(wait);
        co_return std::move(std::get<0>(r));
    }

    Awaitable<Received<T>> recv_until(TimePoint deadline) { return receive(deadline); }
    Awaitable<Received<T>> recv_for(Duration d) { return receive(Clock::now() + d); }

private:
    Self& self() { return static_cast<Self&>(*this); }

    Awaitable<Received<T>> receive(TimePoint deadline) {
        if (!self()) co_return Received<T>{RecvStatus::Closed, std::nullopt};
        auto wait = select_sources(std::tuple(self().source()), SelectOptions{.deadline = deadline});
        auto r = co_await std::move(wait);
        if (r.index() == 1) co_return Received<T>{RecvStatus::TimedOut, std::nullopt};
        auto& value = std::get<0>(r);
        if (!value) co_return Received<T>{RecvStatus::Closed, std::nullopt};
        co_return Received<T>{RecvStatus::Message, std::move(value)};
    }
};

// A sender parked in send() until there is room.
template <class T>
struct ChannelSlot {
    std::optional<T> value;
    bool closed = false;  // the waiting sender learns its value was refused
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
    Watchers receivers;   // the receiver, parked in a select

    bool accepting() const { return !closed && receiver_alive; }
    bool ready() const { return !buffer.empty() || closed; }

    // Under the mutex. Returns the value back when there is no room.
    std::optional<T> offer(T&& value) {
        if (buffer.size() >= capacity) return std::optional<T>(std::move(value));
        buffer.push_back(std::move(value));
        receivers.fire_all();
        return std::nullopt;
    }

    // Under the mutex: takes one buffered value and refills from a parked sender.
    std::optional<T> take() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> out(std::move(buffer.front()));
        buffer.pop_front();
        if (!this->waiters.empty()) {
            auto node = this->waiters.front();
            buffer.push_back(std::move(*node->payload.value));
            node->payload.value.reset();
            this->finish(node);
        }
        return out;
    }

    // Under the mutex: refuses every parked sender and wakes the receiver.
    void close_all() {
        while (!this->waiters.empty()) {
            auto node = this->waiters.front();
            node->payload.closed = true;
            this->finish(node);
        }
        receivers.fire_all();
    }
};

// The select source of a receiver: a value, or nullopt once the channel is
// closed and drained.
template <class T>
struct ReceiverSource {
    using result = std::optional<T>;
    std::shared_ptr<ChannelState<T>> state;  // none: the branch is disabled

    bool enabled() const { return state != nullptr; }
    std::optional<result> poll() {
        std::lock_guard lock(state->mutex);
        if (auto v = state->take()) return result(std::move(v));
        if (state->closed) return result();
        return std::nullopt;
    }
    void subscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        if (state->ready())
            w->fire();
        else
            state->receivers.add(w);
    }
    void unsubscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        state->receivers.remove(w);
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

    // Never waits: sends at once, or returns why it could not (Full or Closed).
    std::optional<SendError> send_or_refusal(T value) const {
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
            node = state->enqueue({std::move(refused), false});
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
        // Taken out first: when the receiver is gone too, this reference is the
        // last one, and it must outlive the lock taken on the state's mutex.
        auto state = std::move(state_);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) {
            state->closed = true;
            state->close_all();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver : public detail::Receiving<Receiver<T>, T> {
public:
    // A receiver without a channel: a select never picks it, recv() finds it closed.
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

    // recv(): the next value, or nullopt once the channel is closed and
    // drained; recv_until() and recv_for(): the same, or TimedOut.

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

    explicit operator bool() const { return state_ != nullptr; }

    detail::ReceiverSource<T> source() const { return {state_}; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void drop() {
        auto state = std::move(state_);
        if (!state) return;
        std::deque<T> dropped;  // destroyed outside the lock: values may own other channels
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            state->close_all();
            dropped.swap(state->buffer);
        }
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
// the receiver is still there (a client that hung up, a caller that stopped
// waiting), so work nobody waits for any more can be dropped.

namespace detail {

// A sender parked in closed(), waiting for the receiver to go.
struct OneShotSlot {};

template <class T>
class OneShotState : public WaitQueue<OneShotSlot> {
public:
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    Watchers receivers;

    bool ready() const { return value.has_value() || !sender_alive; }

    void wake_senders() {
        while (!this->waiters.empty()) this->finish(this->waiters.front());
    }
};

// The select source of a one-shot receiver: the value, or nullopt when the
// sender went away without sending.
template <class T>
struct OneShotSource {
    using result = std::optional<T>;
    std::shared_ptr<OneShotState<T>> state;

    bool enabled() const { return state != nullptr; }
    std::optional<result> poll() {
        std::lock_guard lock(state->mutex);
        if (state->value) return result(std::exchange(state->value, std::nullopt));
        if (!state->sender_alive) return result();
        return std::nullopt;
    }
    void subscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        if (state->ready())
            w->fire();
        else
            state->receivers.add(w);
    }
    void unsubscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        state->receivers.remove(w);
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
        state_->receivers.fire_all();
        return true;
    }

    // True once nobody waits for the value any more: the receiver was dropped
    // (its caller gave up, timed out or went away).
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
            node = state->enqueue();
        }
        co_await detail::WaitQueue<detail::OneShotSlot>::park(state, node);
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        auto state = std::move(state_);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->receivers.fire_all();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver : public detail::Receiving<OneShotReceiver<T>, T> {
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

    // recv(): the value, or nullopt when the sender went away without
    // sending; recv_until() and recv_for(): the same, or TimedOut.

    // Stops waiting: from here on the sender sees the receiver gone, and a
    // receive finds the channel closed. Returns the value if one was sent
    // before, so an answer that raced the decision to stop is never lost.
    std::optional<T> close() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->sender_alive = false;
        state_->wake_senders();
        return std::exchange(state_->value, std::nullopt);
    }

    explicit operator bool() const { return state_ != nullptr; }

    detail::OneShotSource<T> source() const { return {state_}; }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        auto state = std::move(state_);
        if (!state) return;
        std::optional<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->value);
            state->wake_senders();
        }
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kivo::runtime

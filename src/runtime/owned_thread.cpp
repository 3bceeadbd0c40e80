#include "runtime/owned_thread.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kivo::runtime {

namespace detail {

// The gates of the threads started on one io_context.
class OwnedThreads : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit OwnedThreads(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<ThreadGate>& gate) {
        std::lock_guard lock(mutex_);
        std::erase_if(gates_, [](const auto& g) { return g.expired(); });
        if (ended_) {
            // Started as the runtime goes: it never reports.
            std::lock_guard shut(gate->mutex_);
            gate->open_ = false;
            gate->ended_.set();
            return;
        }
        gates_.push_back(gate);
    }

    void end_all() {
        std::vector<std::shared_ptr<ThreadGate>> gates;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            for (auto& g : gates_)
                if (auto gate = g.lock()) gates.push_back(std::move(gate));
            gates_.clear();
        }
        // One bound for all: the threads end side by side.
        const auto deadline = Clock::now() + kThreadJoin;
        for (auto& gate : gates) {
            std::unique_lock lock(gate->mutex_);
            gate->returned_cv_.wait_until(lock, deadline, [&] { return gate->returned_; });
            gate->open_ = false;
            // Still on time to wake its waiters: they go with the context.
            gate->ended_.set();
        }
    }

private:
    void shutdown() override { end_all(); }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ThreadGate>> gates_;
    bool ended_ = false;
};

asio::execution_context::id OwnedThreads::id;

void end_owned_threads(asio::io_context& context) {
    if (asio::has_service<OwnedThreads>(context)) asio::use_service<OwnedThreads>(context).end_all();
}

}  // namespace detail

OwnedThread::OwnedThread(Executor ex, std::function<void(ThreadGate&)> body)
    : gate_(std::make_shared<ThreadGate>()) {
    auto& context = asio::query(ex, asio::execution::context);
    asio::use_service<detail::OwnedThreads>(context).add(gate_);
    thread_ = start_thread([gate = gate_, body = std::move(body)]() mutable {
        body(*gate);
        // What the body holds may be runtime objects too (a channel's sender).
        gate->pass([&] { body = nullptr; });
        std::lock_guard lock(gate->mutex_);
        gate->returned_ = true;
        if (gate->open_) gate->ended_.set();
        gate->returned_cv_.notify_all();
    });
}

OwnedThread::~OwnedThread() {
    if (thread_.joinable()) join(kThreadJoin);
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) {
    if (this != &other) {
        if (thread_.joinable()) join(kThreadJoin);
        gate_ = std::move(other.gate_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool OwnedThread::join(Duration limit) {
    if (!thread_.joinable()) return true;
    // Dropped by its own thread, which is still in its body: it cannot wait
    // for itself, and ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return false;
    }
    bool returned = false;
    {
        std::unique_lock lock(gate_->mutex_);
        returned = gate_->returned_cv_.wait_for(lock, limit, [&] { return gate_->returned_; });
        if (!returned) {
            gate_->open_ = false;
            gate_->ended_.set();
        }
    }
    if (returned)
        thread_.join();
    else
        thread_.detach();
    return returned;
}

}  // namespace kivo::runtime

// Receives that race a timer or each other: no value may be lost or taken twice.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/guard.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

// The sanitizers make every receive many times slower, and a receiver that
// parks after each 5 us deadline waits for the scheduler on every message when
// the cores are shared (one of these tests took from 1 s to 75 s under the
// address sanitizer, 20 s to over the 120 s limit under the thread one). The
// sanitizer builds check the races with a fifth of the messages.
#ifdef KIVO_SANITIZED
constexpr int kMessages = 20'000;
#else
constexpr int kMessages = 100'000;
#endif

// Deadlines the receiver of the running test saw pass.
std::atomic<int> deadlines_passed{0};

// Sends `count` numbers starting at `first`, retrying while the channel is
// full. Now and then it rests until the receiver has seen its deadline pass
// (at most a second): on a loaded machine the sender would otherwise keep the
// channel full all the way through, and a fixed rest can be too short for an
// instrumented receiver to drain it.
std::thread producer(rt::Sender<int> tx, int first, int count) {
    return std::thread([tx = std::move(tx), first, count] {
        for (int i = first; i < first + count; ++i) {
            while (tx.send_or_refusal(i)) std::this_thread::yield();
            if ((i - first) % 2'000 != 1'999) continue;
            const int seen = deadlines_passed.load();
            for (int rest = 0; rest < 1'000 && deadlines_passed.load() == seen; ++rest)
                std::this_thread::sleep_for(1ms);
        }
    });
}

// Every number of [0, total) exactly once, and each producer's numbers in order.
void expect_each_once(const std::vector<int>& got, int total, int per_producer) {
    ASSERT_EQ(got.size(), std::size_t(total));
    std::vector<int> seen(total, 0);
    std::vector<int> last(total / per_producer, -1);
    for (int v : got) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, total);
        ++seen[v];
        int p = v / per_producer;
        EXPECT_GT(v, last[p]) << "out of order";
        last[p] = v;
    }
    for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], 1) << i;
}

struct Outcome {
    std::vector<int> got;
    int timeouts = 0;
};

// Each round of `||` spawns two coroutines: fewer rounds keep the test quick.
TEST(LosslessReceive, ARecvRacingATimerWithOrNeverLosesAValue) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr int kRaced = kMessages / 5;
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::channel<int>(8);
    auto feeder = producer(std::move(tx), 0, kRaced);
    auto outcome = runtime.block_on([](rt::Receiver<int> rx) -> Awaitable<Outcome> {
        Outcome out;
        auto ex = co_await rt::asio::this_coro::executor;
        for (;;) {
            rt::asio::steady_timer timer(ex, 5us);
            auto first = co_await (rx.recv() || timer.async_wait(rt::asio::use_awaitable));
            if (first.index() == 1) {
                ++out.timeouts;
                ++deadlines_passed;
                continue;
            }
            auto& value = std::get<0>(first);
            if (!value) break;
            out.got.push_back(*value);
        }
        co_return out;
    }(std::move(rx)));
    feeder.join();
    expect_each_once(outcome.got, kRaced, kRaced);
    EXPECT_GT(outcome.timeouts, 0);
}

TEST(LosslessReceive, RecvWithA5usDeadlineNeverLosesAValue) {
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::channel<int>(8);
    auto feeder = producer(std::move(tx), 0, kMessages);
    auto outcome = runtime.block_on([](rt::Receiver<int> rx) -> Awaitable<Outcome> {
        Outcome out;
        for (;;) {
            auto r = co_await rx.recv_for(5us);
            if (r.status == rt::RecvStatus::TimedOut) {
                ++out.timeouts;
                ++deadlines_passed;
                continue;
            }
            if (r.status == rt::RecvStatus::Closed) break;
            out.got.push_back(*r.value);
        }
        co_return out;
    }(std::move(rx)));
    feeder.join();
    expect_each_once(outcome.got, kMessages, kMessages);
    EXPECT_GT(outcome.timeouts, 0);
}

TEST(LosslessReceive, ASelectOverThreeChannelsAndA5usDeadlineNeverLosesAValue) {
    rt::Runtime runtime(4);
    constexpr int kEach = kMessages / 4;  // the third channel carries two producers
    auto [tx_a, rx_a] = rt::channel<int>(4);
    auto [tx_b, rx_b] = rt::channel<int>(4);
    auto [tx_c, rx_c] = rt::channel<int>(4);
    std::vector<std::thread> feeders;
    feeders.push_back(producer(std::move(tx_a), 0, kEach));
    feeders.push_back(producer(std::move(tx_b), kEach, kEach));
    feeders.push_back(producer(tx_c, 2 * kEach, kEach));
    feeders.push_back(producer(std::move(tx_c), 3 * kEach, kEach));
    auto outcome = runtime.block_on([](rt::Receiver<int> a, rt::Receiver<int> b,
                                       rt::Receiver<int> c) -> Awaitable<Outcome> {
        Outcome out;
        while (a || b || c) {
            auto r = co_await rt::select({.deadline = rt::Clock::now() + 5us, .random_start = true}, a, b, c);
            std::optional<int> value;
            switch (r.index()) {
                case 0: value = std::get<0>(r); if (!value) a = {}; break;
                case 1: value = std::get<1>(r); if (!value) b = {}; break;
                case 2: value = std::get<2>(r); if (!value) c = {}; break;
                default:
                    ++out.timeouts;
                    ++deadlines_passed;
                    break;
            }
            if (value) out.got.push_back(*value);
        }
        co_return out;
    }(std::move(rx_a), std::move(rx_b), std::move(rx_c)));
    for (auto& f : feeders) f.join();
    expect_each_once(outcome.got, 4 * kEach, kEach);
    EXPECT_GT(outcome.timeouts, 0);
}

// An aborted receive leaves the value it was woken for in the channel.
TEST(LosslessReceive, AnAbortedReceiverLeavesItsValueForTheNextOne) {
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::channel<int>(4);
    auto left = runtime.block_on([](rt::Sender<int> tx, rt::Receiver<int> rx) -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> out;
        for (int i = 0; i < 200; ++i) {
            auto receiving = rt::spawn(ex, [](rt::Receiver<int>& rx) -> Awaitable<std::optional<int>> {
                co_return co_await rx.recv();
            }(rx));
            co_await rt::sleep_for(std::chrono::microseconds(i % 20));
            // The value and the abort land together, in either order.
            (void)tx.send_or_refusal(i);
            receiving.abort();
            co_await receiving.wait();
            if (!receiving.error()) out.push_back(*co_await receiving.join());
            if (auto v = rx.try_recv()) out.push_back(*v);
        }
        co_return out;
    }(std::move(tx), std::move(rx)));
    ASSERT_EQ(left.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(left[i], i);
}

TEST(Select, EarlierBranchesWinAndEveryKindOfBranchFires) {
    rt::Runtime runtime(2);
    auto got = runtime.block_on([]() -> Awaitable<std::vector<std::string>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<std::string> out;
        auto [tx_a, a] = rt::channel<int>(4);
        auto [tx_b, b] = rt::channel<std::string>(4);
        auto [reply_tx, reply] = rt::oneshot<int>();
        rt::Event stop;
        (void)tx_a.send_or_refusal(1);
        (void)tx_b.send_or_refusal("b");
        // Both ready: the first given wins, and the other keeps its value.
        auto r = co_await rt::select(a, b);
        out.push_back(r.index() == 0 ? "a" + std::to_string(*std::get<0>(r)) : "wrong");
        r = co_await rt::select(a, b);
        out.push_back(r.index() == 1 ? *std::get<1>(r) : "wrong");
        // A branch left out by when() is never looked at.
        (void)tx_a.send_or_refusal(2);
        auto s = co_await rt::select({.deadline = rt::Clock::now() + 5ms}, rt::when(false, a), b);
        out.push_back(s.index() == 2 ? "timed out" : "wrong");
        out.push_back(*a.try_recv() == 2 ? "kept" : "wrong");
        // A task, an event and a one-shot.
        auto task = rt::spawn(ex, rt::sleep_for(1ms));
        auto t = co_await rt::select(stop, task, reply);
        out.push_back(t.index() == 1 ? "task" : "wrong");
        reply_tx.send(7);
        t = co_await rt::select(stop, task, reply);  // the task stays ended: earlier branches first
        out.push_back(t.index() == 1 ? "task again" : "wrong");
        auto u = co_await rt::select(stop, reply);
        out.push_back(u.index() == 1 ? "reply " + std::to_string(*std::get<1>(u)) : "wrong");
        stop.set();
        u = co_await rt::select(stop, reply);
        out.push_back(u.index() == 0 ? "stop" : "wrong");
        // Closed channels yield nullopt; a receiver without a channel never fires.
        { auto gone = std::move(tx_b); }
        auto v = co_await rt::select(rt::when(true, b));
        out.push_back(!std::get<0>(v) ? "closed" : "wrong");
        rt::Receiver<int> none;
        auto w = co_await rt::select({.deadline = rt::Clock::now() + 1ms}, none);
        out.push_back(w.index() == 1 ? "none" : "wrong");
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "b", "timed out", "kept", "task", "task again", "reply 7",
                                             "stop", "closed", "none"}));
}

TEST(Select, ARandomStartGivesEveryReadyBranchItsTurn) {
    rt::Runtime runtime(2);
    auto counts = runtime.block_on([]() -> Awaitable<std::vector<int>> {
        rt::Event one, two, three;
        one.set();
        two.set();
        three.set();
        std::vector<int> counts(3);
        for (int i = 0; i < 300; ++i) {
            auto r = co_await rt::select({.random_start = true}, one, two, three);
            ++counts[r.index()];
        }
        co_return counts;
    }());
    for (int c : counts) EXPECT_GT(c, 0);
}

TEST(TaskGuard, UntilCancelledPrefersTheCancellationAndAbortsTheTask) {
    rt::Runtime runtime(2);
    auto results = runtime.block_on([]() -> rt::Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> out;
        {
            auto work = rt::spawn(ex, []() -> rt::Awaitable<int> {
                co_await rt::sleep_for(1h);
                co_return 1;
            }());
            rt::Event cancel;
            auto canceller = rt::spawn(ex, [](rt::Event c) -> rt::Awaitable<void> {
                co_await rt::sleep_for(10ms);
                c.set();
            }(cancel));
            rt::TaskGuard guard(work);
            auto r = co_await rt::until_cancelled(std::move(guard), cancel, work);
            out.push_back(r ? *r : -1);
            out.push_back(co_await work.wait_for(5s) ? 1 : 0);  // aborted, so it ended
        }
        {
            auto work = rt::spawn(ex, []() -> rt::Awaitable<int> { co_return 7; }());
            co_await work.wait();
            rt::Event cancel;
            cancel.set();  // both ready: the cancellation wins
            auto r = co_await rt::until_cancelled(rt::TaskGuard(work), cancel, work);
            out.push_back(r ? *r : -1);
        }
        {
            auto work = rt::spawn(ex, []() -> rt::Awaitable<int> { co_return 7; }());
            rt::Event cancel;
            auto r = co_await rt::until_cancelled(rt::TaskGuard(work), cancel, work);
            out.push_back(r ? *r : -1);
        }
        co_return out;
    }());
    EXPECT_EQ(results, (std::vector<int>{-1, 1, -1, 7}));
}

TEST(TaskGuard, UntilCancelledOnAChannelCountsAValueOrTheLastSenderGoing) {
    rt::Runtime runtime(2);
    auto results = runtime.block_on([]() -> rt::Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto slow = [](rt::Executor ex) {
            return rt::spawn(ex, []() -> rt::Awaitable<int> {
                co_await rt::sleep_for(1h);
                co_return 1;
            }());
        };
        std::vector<int> out;
        {  // the senders are gone: cancelled at once, and the task is aborted
            auto work = slow(ex);
            auto [tx, rx] = rt::channel<std::monostate>(1);
            { auto dropped = std::move(tx); }
            auto r = co_await rt::until_cancelled(rt::TaskGuard(work), rx, work);
            out.push_back(r ? *r : -1);
            out.push_back(co_await work.wait_for(5s) ? 1 : 0);
        }
        {  // a value while the task runs
            auto work = slow(ex);
            auto [tx, rx] = rt::channel<std::monostate>(1);
            auto signaller = rt::spawn(ex, [](rt::Sender<std::monostate> tx) -> rt::Awaitable<void> {
                co_await rt::sleep_for(10ms);
                (void)tx.send_or_refusal({});
                co_await rt::sleep_for(1h);  // keeps its sender
            }(tx));
            auto r = co_await rt::until_cancelled(rt::TaskGuard(work), rx, work);
            out.push_back(r ? *r : -1);
        }
        {  // the task ends first while a sender lives on
            auto work = rt::spawn(ex, []() -> rt::Awaitable<int> { co_return 7; }());
            auto [tx, rx] = rt::channel<std::monostate>(1);
            auto r = co_await rt::until_cancelled(rt::TaskGuard(work), rx, work);
            out.push_back(r ? *r : -1);
        }
        co_return out;
    }());
    EXPECT_EQ(results, (std::vector<int>{-1, 1, -1, 7}));
}

}  // namespace

// The counting semaphore: never more permits out than it has, waiters served
// in arrival order, and a waiter that gave up (its deadline, its task
// aborted) never holds one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

TEST(Semaphore, ServesWaitersInOrderAndSkipsThoseThatGaveUp) {
    rt::Semaphore permits(2);
    // One thread: a waiter seen to have arrived has run on into the queue.
    rt::Runtime one(1);
    auto order = one.block_on([&]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto first = co_await permits.acquire_until(rt::Clock::now() + 10s);
        auto second = co_await permits.acquire_until(rt::Clock::now() + 10s);
        EXPECT_TRUE(first && second);
        EXPECT_FALSE(permits.try_acquire());

        std::vector<int> order;
        std::atomic<int> arrived{0};
        std::vector<rt::Task<void>> tasks;
        for (int i = 0; i < 5; ++i) {
            // Waiter 3 gives up after 20 ms; the others wait as long as it takes.
            auto waiter = [](rt::Semaphore& s, std::vector<int>& order, std::atomic<int>& arrived,
                             int i) -> Awaitable<void> {
                ++arrived;
                auto permit = co_await s.acquire_until(rt::Clock::now() + (i == 3 ? 20ms : 10s));
                if (!permit) co_return;
                order.push_back(i);
                co_await rt::sleep_for(1ms);
            };
            tasks.push_back(rt::spawn(ex, waiter(permits, order, arrived, i)));
            EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return arrived >= i + 1; }));
        }
        co_await tasks[3].wait();
        tasks[1].abort();
        co_await tasks[1].wait();
        EXPECT_FALSE(permits.try_acquire()) << "newcomers never overtake a waiter";

        first->release();
        first->release();  // frees nothing more
        auto moved = std::move(*second);
        second.reset();  // the moved-from permit frees nothing
        { auto gone = std::move(moved); }
        for (auto& t : tasks) co_await t.wait();
        // Both permits are back, and no more than both.
        auto a = permits.try_acquire(), b = permits.try_acquire();
        EXPECT_TRUE(a && b);
        EXPECT_FALSE(permits.try_acquire());
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
}

// The semaphore outlives runtimes (the process has one for its large
// replies): a permit handed to a waiter whose runtime was destroyed before
// the waiter resumed comes back instead of being lost for good.
TEST(Semaphore, APermitHandedToAWaiterThatNeverResumedComesBack) {
    rt::Semaphore permits(1);
    auto held = permits.try_acquire();
    ASSERT_TRUE(held);
    bool resumed = false;
    {
        rt::Runtime one(1);
        std::atomic<bool> arrived{false};
        auto waiter = [](rt::Semaphore& s, std::atomic<bool>& arrived, bool& resumed) -> Awaitable<void> {
            arrived = true;
            auto permit = co_await s.acquire_until(rt::Clock::now() + 10s);
            resumed = true;
        };
        one.block_on([&]() -> Awaitable<void> {
            auto ex = co_await rt::asio::this_coro::executor;
            rt::spawn(ex, waiter(permits, arrived, resumed));
            // One thread: once seen to have arrived, the waiter is parked.
            EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return arrived.load(); }));
        }());
        one.shutdown();
        held->release();  // its wake-up is queued on a runtime that no longer runs
    }
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(permits.try_acquire());
}

}  // namespace

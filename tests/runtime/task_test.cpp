// Where spawned tasks run, and the scopes that end them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

// Blocks the calling thread until `flag` is set or `limit` passes; true when set.
bool block_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return flag;
}

TEST(Spawn, TheChildStartsByAPostNeverInlineInTheSpawner) {
    rt::Runtime runtime(2);
    std::atomic<bool> spawner_went_on{false};
    std::atomic<bool> child_saw_it{false};
    runtime.block_on([](std::atomic<bool>& went_on, std::atomic<bool>& saw) -> Awaitable<void> {
        auto ex = co_await rt::asio::this_coro::executor;
        // Run inline, this child would hold up the spawner until its limit.
        auto child = rt::spawn(ex, [](std::atomic<bool>& went_on, std::atomic<bool>& saw) -> Awaitable<void> {
            saw = block_until(went_on);
            co_return;
        }(went_on, saw));
        went_on = true;
        co_await child.wait();
    }(spawner_went_on, child_saw_it));
    EXPECT_TRUE(child_saw_it);
}

TEST(Spawn, ChildrenOfATaskRunInParallelNotOneAtATime) {
    constexpr int kChildren = 4;
    rt::Runtime runtime(kChildren);
    std::atomic<int> started{0};
    auto all_met = runtime.block_on([](std::atomic<int>& started) -> Awaitable<int> {
        auto ex = co_await rt::asio::this_coro::executor;
        // Spawned from inside a task: each child blocks its thread until every
        // child has started, which only happens if they run at the same time.
        auto parent = rt::spawn(ex, [](std::atomic<int>& started) -> Awaitable<int> {
            auto ex = co_await rt::asio::this_coro::executor;
            std::vector<rt::Task<bool>> children;
            for (int i = 0; i < kChildren; ++i)
                children.push_back(rt::spawn(ex, [](std::atomic<int>& started) -> Awaitable<bool> {
                    ++started;
                    auto end = std::chrono::steady_clock::now() + 10s;
                    while (started < kChildren && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(1ms);
                    co_return started == kChildren;
                }(started)));
            int met = 0;
            for (auto& c : children) met += co_await c.join();
            co_return met;
        }(started));
        co_return co_await parent.join();
    }(started));
    EXPECT_EQ(all_met, kChildren);
}

TEST(TaskScope, CloseAbortsEveryTaskAndWaitsUntilTheyHaveEnded) {
    rt::Runtime runtime(2);
    auto r = runtime.block_on([]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> out;
        std::atomic<int> cleaned_up{0};  // a local of this frame that the tasks borrow
        {
            rt::TaskScope scope(ex);
            for (int i = 0; i < 3; ++i) {
                scope.spawn([](std::atomic<int>& cleaned_up) -> Awaitable<void> {
                    struct Cleanup {
                        std::atomic<int>& n;
                        ~Cleanup() { ++n; }
                    } cleanup{cleaned_up};
                    co_await rt::sleep_for(1h);
                }(cleaned_up)).detach();
            }
            auto quick = scope.spawn([]() -> Awaitable<void> { co_return; }());
            co_await quick.wait();
            out.push_back(int(scope.running()));  // the ended task has left the scope
            out.push_back(co_await scope.close(5s) ? 1 : 0);
            out.push_back(cleaned_up.load());  // every task ended before close returned
            auto late = scope.spawn(rt::sleep_for(1h));
            out.push_back(co_await late.wait_for(5s) ? 1 : 0);  // a closed scope aborts newcomers
        }
        co_return out;
    }());
    EXPECT_EQ(r, (std::vector<int>{3, 1, 3, 1}));
}

TEST(TaskScope, AbortRunningEndsTheTasksButKeepsTheScopeOpen) {
    rt::Runtime runtime(2);
    auto r = runtime.block_on([]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> out;
        rt::TaskScope scope(ex);
        auto first = scope.spawn(rt::sleep_for(1h));
        auto second = scope.spawn(rt::sleep_for(1h));
        scope.abort_running();
        out.push_back(co_await first.wait_for(5s) ? 1 : 0);
        out.push_back(co_await second.wait_for(5s) ? 1 : 0);
        // A task spawned afterwards runs as before.
        auto later = scope.spawn([]() -> Awaitable<int> { co_return 7; }());
        out.push_back(co_await later.join());
        out.push_back(co_await scope.close(5s) ? 1 : 0);
        co_return out;
    }());
    EXPECT_EQ(r, (std::vector<int>{1, 1, 7, 1}));
}

TEST(TaskScope, CloseGivesUpAtItsLimitOnATaskThatCannotEndYet) {
    rt::Runtime runtime(2);
    std::atomic<bool> release{false}, started{false};
    auto r = runtime.block_on([](std::atomic<bool>& release,
                                 std::atomic<bool>& started) -> Awaitable<std::pair<bool, bool>> {
        auto ex = co_await rt::asio::this_coro::executor;
        rt::TaskScope scope(ex);
        // A blocking job runs to its end: the abort takes effect only after it.
        auto stuck = scope.spawn([](std::atomic<bool>& release,
                                    std::atomic<bool>& started) -> Awaitable<void> {
            auto job = [&release, &started] {
                started = true;
                block_until(release);
            };
            co_await rt::spawn_blocking(std::move(job));
        }(release, started));
        EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return started.load(); }));
        auto closing = rt::Clock::now();
        bool ended = co_await scope.close(50ms);
        bool prompt = rt::Clock::now() - closing < 5s;
        release = true;
        co_await stuck.wait();
        co_return std::pair{ended, prompt};
    }(release, started));
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second);
}

// A task aborted while it closes its scope still waits for its own tasks: they
// borrow from its frame.
TEST(TaskScope, ScopedClosesEvenWhenTheOwnerIsAbortedAndRethrowsAfterwards) {
    rt::Runtime runtime(2);
    auto r = runtime.block_on([]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> out;
        std::atomic<int> children_ended{0}, children_started{0};
        auto owner = rt::spawn(ex, [](std::atomic<int>& ended, std::atomic<int>& started) -> Awaitable<void> {
            auto body = [&ended, &started](rt::TaskScope& scope) -> Awaitable<void> {
                for (int i = 0; i < 2; ++i)
                    scope.spawn([](std::atomic<int>& ended, std::atomic<int>& started) -> Awaitable<void> {
                        struct Count {
                            std::atomic<int>& n;
                            ~Count() { ++n; }
                        } count{ended};
                        ++started;
                        // Slow to wind down: ends 20 ms after its abort.
                        try {
                            co_await rt::sleep_for(1h);
                        } catch (...) {
                        }
                        co_await rt::asio::this_coro::throw_if_cancelled(false);
                        co_await rt::asio::this_coro::reset_cancellation_state();
                        co_await rt::sleep_for(20ms);
                    }(ended, started)).detach();
                co_await rt::sleep_for(1h);
            };
            co_await rt::scoped(5s, std::move(body));
        }(children_ended, children_started));
        EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return children_started >= 2; }));
        owner.abort();
        co_await owner.wait();
        out.push_back(children_ended.load());
        out.push_back(rt::is_abort(owner.error()) ? 1 : 0);
        co_return out;
    }());
    EXPECT_EQ(r, (std::vector<int>{2, 1}));
}

TEST(Blocking, ShutdownLetsARunningJobFinishAndJoinsThePool) {
    std::atomic<bool> started{false}, finished{false};
    {
        rt::Runtime runtime(1);
        auto task = rt::spawn(runtime.executor(), [](std::atomic<bool>& started,
                                                     std::atomic<bool>& finished) -> Awaitable<void> {
            auto job = [&] {
                started = true;
                std::this_thread::sleep_for(100ms);
                finished = true;
            };
            co_await rt::spawn_blocking(std::move(job));
        }(started, finished));
        task.detach();
        ASSERT_TRUE(block_until(started));
        runtime.shutdown();
        EXPECT_TRUE(finished);  // no pool thread is left running after the runtime
    }
}

}  // namespace

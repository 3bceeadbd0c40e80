// Threads beside the runtime that report to it: joined by their owners and
// waited for by the runtime's end, and cut off from the runtime past either
// bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "runtime/owned_thread.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

// A body that waits to be let go, then tries its gate once.
struct Held {
    std::atomic<bool> let_go{false};
    std::atomic<int> passed{-1};  // -1 until it tried

    std::function<void(rt::ThreadGate&)> body() {
        return [this](rt::ThreadGate& gate) {
            while (!let_go) std::this_thread::sleep_for(1ms);
            passed = gate.pass([] {}) ? 1 : 0;
        };
    }
    // Lets it go and waits until it has tried its gate (it borrows this object).
    int finish() {
        let_go = true;
        EXPECT_TRUE(kivo::test::eventually([&] { return passed != -1; }));
        return passed;
    }
};

TEST(OwnedThread, AJoinWaitsForTheBodyAndCutsOffAThreadPastItsBound) {
    rt::Runtime runtime(2);
    struct Case {
        bool in_time;
        const char* what;
    };
    for (auto c : {Case{true, "ended in time"}, Case{false, "overdue"}}) {
        SCOPED_TRACE(c.what);
        Held held;
        rt::OwnedThread thread(runtime.executor(), held.body());
        if (c.in_time) held.let_go = true;
        EXPECT_EQ(thread.join(c.in_time ? 10s : 50ms), c.in_time);
        EXPECT_TRUE(thread.ended().is_set()) << "its waiters go on either way";
        EXPECT_EQ(held.finish(), c.in_time ? 1 : 0) << "a thread cut off passes its gate no more";
    }
}

TEST(OwnedThread, TheRuntimesEndWaitsForItsThreadsAndCutsOffThoseOverdue) {
    for (bool in_time : {true, false}) {
        SCOPED_TRACE(in_time ? "ends during the runtime's end" : "outlasts the runtime's end");
        Held held;
        std::optional<rt::OwnedThread> thread;
        std::atomic<bool> waiting{false};
        {
            rt::Runtime runtime(2);
            thread.emplace(runtime.executor(), held.body());
            auto wait = [](const rt::Event& ended, std::atomic<bool>& waiting) -> Awaitable<void> {
                waiting = true;
                co_await ended.wait();
            };
            // Parked on the thread's end when the runtime goes.
            rt::spawn(runtime.executor(), wait(thread->ended(), waiting)).detach();
            ASSERT_TRUE(kivo::test::eventually([&] { return waiting.load(); }));
            std::this_thread::sleep_for(20ms);
            std::thread late;
            if (in_time)
                late = std::thread([&] {
                    std::this_thread::sleep_for(200ms);
                    held.let_go = true;
                });
            runtime.shutdown();
            if (late.joinable()) late.join();
            EXPECT_EQ(held.passed.load(), in_time ? 1 : -1);
        }
        EXPECT_EQ(held.finish(), in_time ? 1 : 0) << "after the runtime, the gate stays shut";
        EXPECT_TRUE(thread->join(10s));
    }
}

}  // namespace

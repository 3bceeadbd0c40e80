#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

rt::Runtime& runtime() {
    static rt::Runtime r(4);
    return r;
}

template <class T>
T run(Awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

// The receiver goes first, so the last sender's drop frees the channel: it
// must not unlock the freed state (a use-after-free under the sanitizers).
TEST(Channel, TrySendRefusesWhenFullAndAfterReceiverDrops) {
    auto [tx, rx] = rt::channel<int>(2);
    EXPECT_FALSE(tx.send_or_refusal(1));
    EXPECT_FALSE(tx.send_or_refusal(2));
    EXPECT_EQ(tx.send_or_refusal(3), rt::SendError::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_FALSE(tx.send_or_refusal(3));
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send_or_refusal(4), rt::SendError::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverSeesClosedOnlyAfterLastSenderAndDrain) {
    auto [tx, rx] = rt::channel<std::string>(4);
    auto copy = tx;
    auto got = run([](rt::Sender<std::string> a, rt::Sender<std::string> b,
                      rt::Receiver<std::string> rx) -> Awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        co_await a.send("one");
        { auto dropped = std::move(a); }
        // One sender left: the receive must wait for it, not report closed.
        auto ex = co_await rt::asio::this_coro::executor;
        auto later = rt::spawn(ex, [](rt::Sender<std::string> b) -> Awaitable<void> {
            co_await rt::sleep_for(20ms);
            co_await b.send("two");
        }(std::move(b)));
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }(std::move(tx), std::move(copy), std::move(rx)));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(Channel, WaitingSendResumesWhenRoomAppearsAndFailsWhenClosed) {
    auto [tx, rx] = rt::channel<int>(1);
    auto result = run([](rt::Sender<int> tx, rt::Receiver<int> rx) -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        co_await tx.send(1);
        auto blocked = rt::spawn(ex, tx.send(2));
        EXPECT_FALSE(co_await blocked.wait_for(20ms));
        std::vector<int> out;
        out.push_back(*co_await rx.recv());
        EXPECT_TRUE(co_await blocked.join());
        out.push_back(*co_await rx.recv());
        co_await tx.send(3);
        auto refused = rt::spawn(ex, tx.send(4));
        co_await rt::sleep_for(10ms);
        rx.close();
        out.push_back(co_await refused.join() ? 1 : 0);
        out.push_back(*co_await rx.recv());  // buffered values survive close()
        co_return out;
    }(std::move(tx), std::move(rx)));
    EXPECT_EQ(result, (std::vector<int>{1, 2, 0, 3}));
}

// A timer racing a send must neither lose the message nor break later
// non-waiting sends (the failure mode of Boost 1.81's own channel).
TEST(Channel, RecvWithDeadlineNeverLosesAMessage) {
    auto [tx, rx] = rt::channel<int>(8);
    constexpr int kMessages = 300;
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < kMessages; ++i) {
            while (tx.send_or_refusal(i)) std::this_thread::yield();
            if (i % 7 == 0) std::this_thread::sleep_for(200us);
            // A long pause now and then, so the timer wins a round even when
            // a slow (instrumented, loaded) receiver never catches up otherwise.
            if (i % 50 == 0) std::this_thread::sleep_for(20ms);
        }
    });
    auto outcome = run([](rt::Receiver<int> rx) -> Awaitable<std::pair<std::vector<int>, int>> {
        std::vector<int> got;
        int timeouts = 0;
        for (;;) {
            auto r = co_await rx.recv_for(100us);
            if (r.status == rt::RecvStatus::Closed) break;
            if (r.status == rt::RecvStatus::TimedOut) {
                ++timeouts;
                continue;
            }
            got.push_back(*r.value);
        }
        co_return std::pair{got, timeouts};
    }(std::move(rx)));
    producer.join();
    ASSERT_EQ(outcome.first.size(), std::size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(outcome.first[i], i);
    EXPECT_GT(outcome.second, 0);  // the timer did win some rounds
}

TEST(OneShot, SenderSeesReceiverGoneAndReceiverSeesSenderGone) {
    {
        auto [tx, rx] = rt::oneshot<int>();
        EXPECT_FALSE(tx.receiver_gone());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        auto r = run([](rt::OneShotSender<int> tx, rt::OneShotReceiver<int> rx) -> Awaitable<std::optional<int>> {
            auto ex = co_await rt::asio::this_coro::executor;
            rt::spawn(ex, [](rt::OneShotSender<int> tx) -> Awaitable<void> {
                co_await rt::sleep_for(5ms);  // dropped without sending
            }(std::move(tx))).detach();
            co_return co_await rx.recv();
        }(std::move(tx), std::move(rx)));
        EXPECT_FALSE(r.has_value());
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        auto r = run([](rt::OneShotSender<int> tx, rt::OneShotReceiver<int> rx) -> Awaitable<std::vector<int>> {
            auto first = co_await rx.recv_for(5ms);
            EXPECT_TRUE(tx.send(7));
            auto second = co_await rx.recv_for(5ms);
            co_return std::vector<int>{int(first.status), *second.value};
        }(std::move(tx), std::move(rx)));
        EXPECT_EQ(r, (std::vector<int>{int(rt::RecvStatus::TimedOut), 7}));
    }
}

TEST(Task, AbortStopsASuspendedTaskAndWaitingDoesNotConsumeIt) {
    std::atomic<bool> reached_end{false};
    auto r = run([](std::atomic<bool>& reached_end) -> Awaitable<std::vector<bool>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto task = rt::spawn(ex, [](std::atomic<bool>& flag) -> Awaitable<void> {
            co_await rt::sleep_for(1h);
            flag = true;
        }(reached_end));
        std::vector<bool> out;
        out.push_back(co_await task.wait_for(10ms));  // false, still running
        out.push_back(co_await task.wait_for(1ms));   // still waitable
        task.abort();
        out.push_back(co_await task.wait_for(5s));  // ends promptly
        out.push_back(task.error() != nullptr);
        co_return out;
    }(reached_end));
    EXPECT_EQ(r, (std::vector<bool>{false, false, true, true}));
    EXPECT_FALSE(reached_end);
}

TEST(Task, JoinReturnsTheValueOrRethrows) {
    auto v = run([]() -> Awaitable<int> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto ok = rt::spawn(ex, []() -> Awaitable<int> { co_return 42; }());
        auto bad = rt::spawn(ex, []() -> Awaitable<int> {
            throw std::runtime_error("boom");
            co_return 0;
        }());
        EXPECT_THROW(co_await bad.join(), std::runtime_error);
        co_return co_await ok.join();
    }());
    EXPECT_EQ(v, 42);
}

TEST(Blocking, SpawnBlockingReturnsResultOrError) {
    auto r = run([]() -> Awaitable<std::string> {
        auto caller = std::this_thread::get_id();
        auto other = co_await rt::spawn_blocking([caller] { return std::this_thread::get_id() != caller; });
        EXPECT_TRUE(other);
        EXPECT_THROW(co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk"); }),
                     std::runtime_error);
        co_return co_await rt::spawn_blocking([] { return std::string("row"); });
    }());
    EXPECT_EQ(r, "row");
}

// What the job captured is gone once the caller resumes: a capture that holds
// a permit back (a large reply's turn) must not be let go of later, on the
// pool thread.
TEST(Blocking, TheJobsCapturesAreReleasedBeforeTheCallerResumes) {
    struct SlowToRelease {
        std::atomic<bool>* released;
        ~SlowToRelease() {
            std::this_thread::sleep_for(100ms);
            released->store(true);
        }
    };
    std::atomic<bool> released{false};
    auto seen = run([&]() -> Awaitable<bool> {
        auto held = std::make_shared<SlowToRelease>(&released);
        auto job = [held = std::move(held)] { return held != nullptr; };
        co_await rt::spawn_blocking(std::move(job));
        co_return released.load();
    }());
    EXPECT_TRUE(seen);
}

// The history repository hands its lock to the pool job that writes; when the
// request that started the write is cancelled, the lock must still come back.
TEST(FifoMutex, GuardMovedIntoPoolJobUnlocksWhenCallerIsCancelled) {
    rt::FifoMutex mutex;
    std::atomic<bool> job_started{false}, release_job{false}, job_done{false};
    auto ok = run([&]() -> Awaitable<bool> {
        auto ex = co_await rt::asio::this_coro::executor;
        // The coroutine takes what it uses as parameters: a capturing lambda
        // would be destroyed at the end of this statement while the task runs on.
        auto writer = rt::spawn(ex, [](rt::FifoMutex& mutex, std::atomic<bool>& job_started,
                                       std::atomic<bool>& release_job,
                                       std::atomic<bool>& job_done) -> Awaitable<void> {
            auto guard = co_await mutex.lock();
            auto job = [&, g = std::move(guard)] {
                job_started = true;
                while (!release_job) std::this_thread::sleep_for(1ms);
                job_done = true;
            };
            co_await rt::spawn_blocking(std::move(job));
            ADD_FAILURE() << "the caller was cancelled and must not resume past the job";
        }(mutex, job_started, release_job, job_done));
        EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return job_started.load(); }));
        writer.abort();
        EXPECT_FALSE(mutex.try_lock());
        release_job = true;
        auto second = co_await mutex.lock();  // would hang if the guard leaked
        EXPECT_TRUE(job_done);
        co_return co_await writer.wait_for(5s);
    }());
    EXPECT_TRUE(ok);
}

TEST(FifoMutex, ServesInArrivalOrderAndSkipsCancelledWaiters) {
    rt::FifoMutex mutex;
    // One thread: a waiter seen to have arrived has run on into the queue,
    // whatever the machine's load.
    rt::Runtime one(1);
    auto order = one.block_on([&]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<int> order;
        std::atomic<int> arrived{0};
        auto held = co_await mutex.lock();
        std::vector<rt::Task<void>> tasks;
        for (int i = 0; i < 5; ++i) {
            auto waiter = [](rt::FifoMutex& m, std::vector<int>& order, std::atomic<int>& arrived,
                             int i) -> Awaitable<void> {
                ++arrived;  // and on into the queue without suspending
                auto g = co_await m.lock();
                order.push_back(i);
                co_await rt::sleep_for(1ms);
            };
            tasks.push_back(rt::spawn(ex, waiter(mutex, order, arrived, i)));
            EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return arrived >= i + 1; }));
        }
        tasks[2].abort();
        co_await tasks[2].wait();
        held.unlock();
        for (auto& t : tasks) co_await t.wait();
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

TEST(RwLock, ReadersShareAndAWriterWaitsForThem) {
    rt::RwLock<int> lock(0);
    auto r = run([&]() -> Awaitable<std::vector<int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto r1 = co_await lock.read();
        auto r2 = co_await lock.read();  // shared
        auto writer = rt::spawn(ex, [](rt::RwLock<int>& l) -> Awaitable<void> {
            auto w = co_await l.write();
            *w = 5;
        }(lock));
        // Once the writer has queued, new readers stay out; on a loaded machine
        // the writer may take a while to start.
        bool kept_out = co_await kivo::test::eventually_in_task([&] { return !lock.try_read(); });
        std::vector<int> out;
        out.push_back(kept_out ? 0 : 1);  // a queued writer keeps new readers out
        out.push_back(*r1);
        r1.unlock();
        r2.unlock();
        co_await writer.wait();
        out.push_back(*co_await lock.read());
        co_return out;
    }());
    EXPECT_EQ(r, (std::vector<int>{0, 0, 5}));
}

TEST(FdWatch, WakesWhenTheDescriptorBecomesReadable) {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    auto woke = run([efd]() -> Awaitable<bool> {
        auto ex = co_await rt::asio::this_coro::executor;
        rt::FdWatch watch(ex, kivo::UniqueFd(efd));
        auto waiter = rt::spawn(ex, watch.wait_readable());
        EXPECT_FALSE(co_await waiter.wait_for(10ms));
        std::uint64_t one = 1;
        EXPECT_EQ(::write(efd, &one, sizeof one), ssize_t(sizeof one));
        co_return co_await waiter.wait_for(5s);
    }());
    EXPECT_TRUE(woke);
}

}  // namespace

#include <gtest/gtest.h>

#include <vector>

#include "daemon/reload.hpp"
#include "runtime/task.hpp"
#include "engine_inbox.hpp"

namespace kivo::daemon {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;

// Far beyond the 10 ms between pings, so a stalled thread cannot split a burst.
constexpr auto kQuiet = 250ms;

// A burst becomes one reload after the quiet period; a change made while the
// engine is still reloading gives exactly one more; the task ends when its
// watcher goes away.
TEST(ReloadTask, BurstsBecomeOneReloadAndAChangeDuringAReloadGivesOneMore) {
    rt::Runtime runtime(2);
    struct Outcome {
        std::vector<rt::Duration> reloads;  // each after the last ping before it
        bool ended = false;
    };
    auto outcome = runtime.block_on([]() -> rt::Awaitable<Outcome> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto [ping_tx, ping_rx] = rt::channel<Ping>(1);
        auto [engine_tx, engine_rx] = engine_channel();
        auto task = rt::spawn(ex, reload_task(std::move(ping_rx), std::move(engine_tx), ReloadKind::Settings, kQuiet));

        Outcome out;
        rt::TimePoint last_ping;
        for (int i = 0; i < 5; ++i) {
            last_ping = rt::Clock::now();  // before the send: the task may see it at once
            (void)ping_tx.send_or_refusal(Ping{});
            co_await rt::sleep_for(10ms);
        }
        auto first = co_await engine_rx.recv();
        out.reloads.push_back(rt::Clock::now() - last_ping);
        last_ping = rt::Clock::now();
        (void)ping_tx.send_or_refusal(Ping{});  // edited while the engine reloads
        co_await rt::sleep_for(2 * kQuiet);
        std::get<envelope::SettingsChanged>(*first).reply.send({});

        auto second = co_await engine_rx.recv();
        out.reloads.push_back(rt::Clock::now() - last_ping);
        std::get<envelope::SettingsChanged>(*second).reply.send({});

        // Nothing more is asked for, and the task ends with its watcher.
        auto none = co_await engine_rx.recv_for(4 * kQuiet);
        EXPECT_EQ(none.status, rt::RecvStatus::TimedOut);
        { auto gone = std::move(ping_tx); }
        out.ended = co_await task.wait_for(5s);
        co_return out;
    }());
    ASSERT_EQ(outcome.reloads.size(), 2u);
    EXPECT_GE(outcome.reloads[0], kQuiet);
    EXPECT_GE(outcome.reloads[1], 2 * kQuiet);  // only after the acknowledgement
    EXPECT_TRUE(outcome.ended);
}

TEST(ReloadTask, EndsWhenTheEngineIsGoneOrDropsTheAcknowledgement) {
    rt::Runtime runtime(2);
    auto ended = runtime.block_on([]() -> rt::Awaitable<std::vector<bool>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::vector<bool> out;
        {  // the engine drops the message unanswered
            auto [ping_tx, ping_rx] = rt::channel<Ping>(1);
            auto [engine_tx, engine_rx] = engine_channel();
            auto task = rt::spawn(ex, reload_task(std::move(ping_rx), std::move(engine_tx), ReloadKind::Keys, kQuiet));
            (void)ping_tx.send_or_refusal(Ping{});
            auto message = co_await engine_rx.recv();
            EXPECT_TRUE(message && std::holds_alternative<envelope::KeysChanged>(*message));
            message.reset();
            out.push_back(co_await task.wait_for(5s));
        }
        {  // the engine has ended
            auto [ping_tx, ping_rx] = rt::channel<Ping>(1);
            auto [engine_tx, engine_rx] = engine_channel();
            { auto gone = std::move(engine_rx); }
            auto task = rt::spawn(ex, reload_task(std::move(ping_rx), std::move(engine_tx), ReloadKind::Keys, kQuiet));
            (void)ping_tx.send_or_refusal(Ping{});
            out.push_back(co_await task.wait_for(5s));
        }
        {  // the watcher never started: the start-up ping is taken, no reload
            auto [ping_tx, ping_rx] = rt::channel<Ping>(1);
            auto [engine_tx, engine_rx] = engine_channel();
            (void)ping_tx.send_or_refusal(Ping{});
            { auto gone = std::move(ping_tx); }
            auto task = rt::spawn(ex, reload_task(std::move(ping_rx), std::move(engine_tx), ReloadKind::Settings, kQuiet));
            out.push_back(co_await task.wait_for(5s));
            EXPECT_FALSE(engine_rx.try_recv());
        }
        co_return out;
    }());
    EXPECT_EQ(ended, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace kivo::daemon

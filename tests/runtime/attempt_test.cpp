// A step tried, its failure reported as a sentence, and an abort let through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/error.hpp"
#include "runtime/attempt.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

namespace {

Awaitable<int> answer(int value, int fail) {
    if (fail == 1) throw kivo::Error("could not read the history");
    if (fail == 2) throw std::runtime_error("disk full");
    co_return value;
}

TEST(Attempt, HandsBackTheValueOrTheSentenceOfWhatWasThrown) {
    struct Case {
        int fail;
        std::optional<int> value;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {0, 7, std::nullopt},
        {1, std::nullopt, "could not read the history"},
        {2, std::nullopt, "disk full"},
    };
    rt::Runtime runtime(1);
    for (const auto& c : cases) {
        auto tried = runtime.block_on(rt::attempt(answer(7, c.fail)));
        EXPECT_EQ(tried.value, c.value) << c.fail;
        EXPECT_EQ(tried.error, c.error) << c.fail;
        EXPECT_EQ(static_cast<bool>(tried), !c.error) << c.fail;
    }
    auto failed = runtime.block_on(rt::attempt([]() -> Awaitable<void> {
        throw kivo::Error("could not save");
        co_return;
    }()));
    EXPECT_EQ(failed.error, "could not save");
    EXPECT_TRUE(runtime.block_on(rt::attempt([]() -> Awaitable<void> { co_return; }())));
}

// A task that tries a step in a loop ends when it is aborted, instead of
// taking the abort for a failed step and trying again.
TEST(Attempt, AnAbortGoesOnUpInsteadOfBeingReported) {
    rt::Runtime runtime(2);
    auto r = runtime.block_on([]() -> Awaitable<std::pair<bool, int>> {
        auto ex = co_await rt::asio::this_coro::executor;
        std::atomic<int> tries{0};
        auto loop = rt::spawn(ex, [](std::atomic<int>& tries) -> Awaitable<void> {
            for (;;) {
                ++tries;
                auto tried = co_await rt::attempt(rt::sleep_for(1h));
                if (!tried) continue;
            }
        }(tries));
        EXPECT_TRUE(co_await kivo::test::eventually_in_task([&] { return tries >= 1; }));
        loop.abort();
        co_await loop.wait();
        co_return std::pair{rt::is_abort(loop.error()), tries.load()};
    }());
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, 1);
}

}  // namespace

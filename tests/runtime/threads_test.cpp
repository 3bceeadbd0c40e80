// Threads the system refuses (a full process table, the account's process
// limit): each is the error of the operation that needed it, never an end of
// the process or a wait for good. RLIMIT_NPROC counts an account's tasks and
// holds nothing back from root, so the probe runs as an account of its own.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "runtime/resolve.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"

namespace {

namespace rt = kivo::runtime;
using rt::Awaitable;

constexpr const char* kProbeVariable = "KIVO_TEST_THREAD_PROBE";

std::size_t own_tasks() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The account may start `more` tasks beyond those it runs now (it runs
// nothing but this process).
void allow_more_tasks(std::size_t more) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
    limit.rlim_cur = own_tasks() + more;
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0) << std::strerror(errno);
}

void allow_any_tasks() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &limit);
}

const std::string kRefused = "Could not start a thread";
const std::string kReason = std::strerror(EAGAIN);

// What `f` threw: "<message>: <causes>", or "ok".
std::string outcome(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const kivo::Error& e) {
        std::string text = e.message();
        for (const auto& cause : e.causes()) text += ": " + cause;
        return text;
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
}

// Run by ThreadShortage below as an account of its own; skipped otherwise.
TEST(ThreadShortageProbe, EachRefusedThreadFailsItsOperation) {
    if (!std::getenv(kProbeVariable)) GTEST_SKIP() << "run by ThreadShortage as another account";
    rt::Runtime runtime(2);
    auto block_on = [&](Awaitable<int> work) { return runtime.block_on(std::move(work)); };
    auto blocking_job = []() -> Awaitable<int> { co_return co_await rt::spawn_blocking([] { return 7; }); };
    auto resolution = []() -> Awaitable<int> {
        boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
        auto [error, found] =
            co_await rt::resolve(resolver, "127.0.0.1", "80", boost::asio::ip::tcp::resolver::numeric_host);
        co_return error ? -1 : static_cast<int>(found.size());
    };
    struct Case {
        const char* name;
        std::size_t more;  // tasks the account may add
        std::function<void()> operation;
        std::string expected;
    };
    const Case cases[] = {
        {"a thread", 0, [] { rt::start_thread([] {}).join(); }, kRefused + ": " + kReason},
        {"a runtime, some of its threads started", 2, [] { rt::Runtime another(8); }, kRefused + ": " + kReason},
        {"the blocking pool's first thread", 0, [&] { EXPECT_EQ(block_on(blocking_job()), 7); },
         kRefused + ": " + kReason},
        {"a job for the blocking pool", 0, [&] { rt::post_blocking(runtime.executor(), [] {}); },
         kRefused + ": " + kReason},
        {"the resolver's thread", 0, [&] { EXPECT_EQ(block_on(resolution()), 1); }, kRefused + ": " + kReason},
        // Fewer pool threads than asked for still serve.
        {"the blocking pool with room for two of its threads", 2, [&] { EXPECT_EQ(block_on(blocking_job()), 7); },
         "ok"},
        {"the resolver with room for its thread", 1, [&] { EXPECT_EQ(block_on(resolution()), 1); }, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = own_tasks();
        allow_more_tasks(c.more);
        EXPECT_EQ(outcome(c.operation), c.expected);
        allow_any_tasks();
        // The runtime still serves.
        EXPECT_EQ(block_on([]() -> Awaitable<int> { co_return 1; }()), 1);
        if (c.expected != "ok") {
            EXPECT_EQ(own_tasks(), before);
        }
    }
}

TEST(ThreadShortage, EachRefusedThreadFailsItsOperation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as an account of its own";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto uid = std::to_string(kivo::test::unused_uid());
    auto r = kivo::test::run({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", self.string(),
                              "--gtest_filter=ThreadShortageProbe.*"},
                             {.env = {{kProbeVariable, "1"}}, .timeout_ms = 60000});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace

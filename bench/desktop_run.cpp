// What each program the paste runs costs the daemon beyond the program: one
// `desktop::run` of /bin/true as hyprctl is run (standard output captured,
// standard error to the null device, the 2 s limit), one after another inside
// a task on a runtime of the daemon's 2 threads, beside posix_spawn and
// waitpid of /bin/true from C (bench/spawn_wait.c). Prints p50 and p95 in
// milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default
// 300); KIVO_BENCH_THREADS=<n> the runtime's threads.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/async_process.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"

extern "C" int bench_spawn_wait(const char* path);

namespace {

kivo::runtime::Awaitable<std::vector<double>> run_true(int calls) {
    using namespace kivo;
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int i = 0; i <= calls; ++i) {  // the first one warms up
        desktop::RunOptions options;
        options.capture_stderr = false;
        options.timeout = std::chrono::milliseconds(2000);
        std::vector<std::string> argv;
        argv.emplace_back("/bin/true");
        auto start = Clock::now();
        auto result = co_await desktop::run(std::move(argv), std::move(options));
        if (!result.success()) throw std::runtime_error("desktop::run of /bin/true failed");
        if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    co_return ms;
}

}  // namespace

int main() {
    using namespace kivo;
    runtime::init_process();
    const char* threads = std::getenv("KIVO_BENCH_THREADS");
    runtime::Runtime rt(threads ? unsigned(std::atoi(threads)) : 2);
    const int calls = bench::calls_from_env(300);
    auto spawn_true = [] {
        if (bench_spawn_wait("/bin/true") != 0) throw std::runtime_error("/bin/true failed");
    };
    for (int round = 0; round < 2; ++round) {
        auto base = bench::measure(calls, spawn_true);
        auto one = bench::figures(rt.block_on(run_true(calls)));
        std::printf("desktop::run /bin/true  p50 %7.3f ms   p95 %7.3f ms   | baseline p50 %7.3f ms   p95 %7.3f ms\n",
                    one.p50, one.p95, base.p50, base.p95);
    }
    return 0;
}

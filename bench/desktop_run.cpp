// What each program the paste runs costs the daemon beyond the program: one
// `desktop::run` of /bin/true as hyprctl is run (standard output captured,
// standard error to the null device, the 2 s limit), inside a runtime of 8
// threads, beside posix_spawn and waitpid of /bin/true from C
// (bench/spawn_wait.c). Prints p50 and p95 in milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default 300).

#include <cstdio>
#include <stdexcept>

#include "desktop/async_process.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"

extern "C" int bench_spawn_wait(const char* path);

int main() {
    using namespace kivo;
    runtime::init_process();
    runtime::Runtime rt(8);
    const int calls = bench::calls_from_env(300);
    auto spawn_true = [] {
        if (bench_spawn_wait("/bin/true") != 0) throw std::runtime_error("/bin/true failed");
    };
    auto run_true = [&] {
        desktop::RunOptions options;
        options.capture_stderr = false;
        auto result = rt.block_on(desktop::run({"/bin/true"}, std::move(options)));
        if (!result.success()) throw std::runtime_error("desktop::run of /bin/true failed");
    };
    for (int round = 0; round < 2; ++round) {
        auto base = bench::measure(calls, spawn_true);
        auto one = bench::measure(calls, run_true);
        std::printf("desktop::run /bin/true  p50 %7.3f ms   p95 %7.3f ms   | baseline p50 %7.3f ms   p95 %7.3f ms\n",
                    one.p50, one.p95, base.p50, base.p95);
    }
    return 0;
}

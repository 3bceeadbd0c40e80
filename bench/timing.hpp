#pragma once
// Timing shared by the benchmarks that print p50 and p95 beside a baseline
// measured in the same run.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace kivo::bench {

struct Figures {
    double p50 = 0, p95 = 0;  // milliseconds
};

// The figures of timings taken elsewhere (at least one).
inline Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    return {at(0.50), at(0.95)};
}

// One untimed warm-up call (page cache, allocator, pool threads), then
// `calls` timed ones.
inline Figures measure(int calls, const std::function<void()>& call) {
    using Clock = std::chrono::steady_clock;
    call();
    std::vector<double> ms;
    ms.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return figures(std::move(ms));
}

// The number of timed calls per figure: KIVO_BENCH_CALLS, else `fallback`.
inline int calls_from_env(int fallback) {
    const char* c = std::getenv("KIVO_BENCH_CALLS");
    return c ? std::max(1, std::atoi(c)) : fallback;
}

}  // namespace kivo::bench

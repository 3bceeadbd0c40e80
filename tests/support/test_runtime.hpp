#pragma once
// The runtime the tests of one binary share.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "runtime/runtime.hpp"

namespace kivo::test {

// Created on first use and shut down once every test has run, not by a static
// destructor: OpenSSL registers its exit handler on first use, after the
// runtime was made, so that handler runs first and frees OpenSSL's global
// state while the blocking pool's threads still hold their per-thread part of
// it (random generator state, for one), which is then lost. Joined while the
// tests end, the threads free their part as they end.
template <unsigned Threads>
runtime::Runtime& shared_runtime() {
    struct Shutdown : ::testing::Environment {
        runtime::Runtime& runtime;
        explicit Shutdown(runtime::Runtime& r) : runtime(r) {}
        void TearDown() override { runtime.shutdown(); }
    };
    static runtime::Runtime r(Threads);
    // GoogleTest tears down every environment registered by the end of the
    // run, also one added while a test runs.
    [[maybe_unused]] static const bool registered = (::testing::AddGlobalTestEnvironment(new Shutdown(r)), true);
    return r;
}

// The message of the kivo::Error that `work` throws when awaited on
// `runtime`, or "(no error)".
template <class T>
std::string error_of(runtime::Runtime& runtime, runtime::Awaitable<T> work) {
    try {
        runtime.block_on(std::move(work));
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

// Inside a task: true once `condition` holds, checked every millisecond; false
// if it still does not after `limit`. For what a loaded machine may delay (a
// task that starts late), where a fixed sleep would guess.
inline runtime::Awaitable<bool> eventually_in_task(std::function<bool()> condition,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = runtime::Clock::now() + limit;
    while (!condition()) {
        if (runtime::Clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace kivo::test

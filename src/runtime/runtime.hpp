#pragma once
// The process runtime: one multi-threaded io_context for every coroutine of the
// program, plus a separate pool for blocking file and SQLite work so that slow
// disks never stall socket service. Both belong to the Runtime object and are
// joined when it shuts down, so no job runs during static destruction.
//
// g++ 12 pitfall, for every coroutine in the program: a lambda or aggregate
// prvalue passed as an argument inside a co_await expression is destroyed
// twice (`co_await spawn_blocking([g = std::move(guard)] {...})` unlocks twice).
// Name it first:  auto job = [g = std::move(guard)] {...};
//                 co_await spawn_blocking(std::move(job));

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kivo::runtime {

namespace asio = boost::asio;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Process-wide set-up that every entry point runs once: SIGPIPE ignored, so a
// peer that hangs up turns into EPIPE on the write instead of killing us.
void init_process();

// A new thread running `fn`. A thread the system refuses (a full process
// table, the account's process limit) is the error of whatever needed it:
// throws kivo::Error "Could not start a thread" with the system's reason.
std::thread start_thread(std::function<void()> fn);

class Runtime {
public:
    // threads == 0: one per core, at least 2 and at most 8. Throws
    // start_thread's error, with none of its threads left running.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }

    // Runs `main` on the runtime (on a strand, as every task) and blocks the
    // calling thread until it ends; its result is returned and its exception
    // rethrown here. Never call it from a thread of the runtime.
    template <class T>
    T block_on(Awaitable<T> main) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(asio::make_strand(io_), std::move(main), [&promise](std::exception_ptr e, auto... value) {
            if (e)
                promise.set_exception(e);
            else
                promise.set_value(std::move(value)...);
        });
        return future.get();
    }

    // Stops the io_context, joins its threads, then lets the blocking jobs
    // already running finish and joins the pool (jobs not started yet are
    // dropped). Coroutines still suspended are destroyed with the context.
    // Called by the destructor.
    void shutdown();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

namespace detail {
// The blocking pool of the runtime that `ex` belongs to, with at least one
// thread: the pool starts its threads when first used, and those the system
// refused then when used again. Throws start_thread's error when it has none.
asio::io_context& blocking_pool(const Executor& ex);
}  // namespace detail

// True when the exception is the abort of the running task (Asio's
// operation_aborted). Code that catches everything rethrows these: an aborted
// task must end, and every co_await after the abort throws again at once, so a
// swallowed abort turns a retry loop into a spin.
bool is_abort(const std::exception_ptr& e);
// Inside a catch block: rethrows the exception being handled when it is an abort.
void rethrow_if_aborted();

namespace detail {
template <class R>
struct Boxed {
    std::optional<R> value;
};
template <>
struct Boxed<void> {};
}  // namespace detail

namespace detail {
// Boost 1.81's co_spawn hops back to its executor after the spawned coroutine
// ends, and that hop throws when the coroutine was cancelled; the exception
// escapes co_spawn and terminates the process. Running the work through this
// wrapper turns the check off once the work itself has ended.
template <class T>
Awaitable<T> cancel_safe_tail(Awaitable<T> work) {
    std::exception_ptr error;
    std::optional<Boxed<T>> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out.emplace();
        } else {
            T value = co_await std::move(work);
            out.emplace();
            out->value.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*out->value);
}

// Throws operation_aborted when the calling coroutine has been cancelled.
Awaitable<void> throw_if_cancelled_now();

// A completion token that does not forward the caller's cancellation. Boost
// 1.81's co_spawn forwards it by posting a pointer to its signal onto the
// spawned coroutine's executor; when the job finishes first, that pointer
// dangles and the pool thread crashes. The pool job never stops early anyway,
// and the caller checks its own cancellation once the job is done.
inline auto uncancellable() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with
// the result or the exception. `fn` always runs to its end, even when the caller
// is cancelled meanwhile, so whatever it owns (a lock guard, say) is released by
// the pool thread when it is done; a cancelled caller then ends with
// operation_aborted instead of going on.
template <class F>
auto spawn_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The job's failure travels in its result, not through co_spawn: the pool
    // thread lets go of every reference to the exception before it hands the
    // result over, so the exception is freed on the caller's side. Through
    // co_spawn the pool thread dropped its copy after the caller had resumed,
    // an ordering ThreadSanitizer cannot see inside libstdc++.
    struct Outcome {
        detail::Boxed<R> result;
        std::exception_ptr error;
    };
    // The same holds for what `fn` captured: the job's own copy of it would
    // stay with co_spawn until after the caller resumed, so a capture that
    // holds something back (a permit, a file) could be let go of late, on the
    // pool thread. The job moves `fn` into a local, which ends with the job,
    // before the result is handed over.
    auto job = [fn = std::move(fn)]() mutable -> Awaitable<Outcome> {
        co_await asio::this_coro::throw_if_cancelled(false);
        Outcome out;
        {
            F run = std::move(fn);
            try {
                if constexpr (std::is_void_v<R>)
                    run();
                else
                    out.result.value.emplace(run());
            } catch (...) {
                out.error = std::current_exception();
            }
        }
        co_return out;
    };
    auto ex = co_await asio::this_coro::executor;
    auto& pool = detail::blocking_pool(ex);
    auto out = co_await asio::co_spawn(pool, std::move(job), detail::uncancellable());
    if (out.error) std::rethrow_exception(std::move(out.error));
    co_await detail::throw_if_cancelled_now();
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.result.value);
}

// Starts `fn` on the blocking pool and returns at once: for a short job whose
// outcome the caller takes up later through state of its own (an Event, say).
// A job not yet started when the runtime shuts down is dropped. Throws
// start_thread's error when the pool has no thread.
template <class F>
void post_blocking(const Executor& ex, F fn) {
    asio::post(detail::blocking_pool(ex), std::move(fn));
}

Awaitable<void> sleep_for(Duration d);
Awaitable<void> sleep_until(TimePoint t);

}  // namespace kivo::runtime

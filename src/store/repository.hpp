#pragma once
// The daemon's asynchronous door to the history store. Store work runs on the
// blocking pool; locked operations run one at a time in arrival order, and the
// lock guard travels with the job, so a caller that goes away while its job
// runs still lets the job finish before the next one starts. Locked
// operations share one kept connection (a save is then one short
// transaction, not an open, a schema check and a close); the unlocked reads,
// which run beside them, open their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "store/database.hpp"
#include "store/history.hpp"
#include "store/layout.hpp"
#include "store/performance.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace kivo::store::repository {

using runtime::Awaitable;

class Repository {
public:
    explicit Repository(std::shared_ptr<const config::Paths> paths);

    const config::Paths& paths() const { return *paths_; }

    // The sessions whose rows are still to be written (the daemon's saves
    // waiting for another program's lock): the pruning of every clone leaves
    // their archived recordings alone.
    void set_audio_in_use(AudioInUse in_use) const;

    // Runs `op(paths)` on the blocking pool under the history lock. Store
    // errors pass through unchanged; any other failure of the job answers
    // "history worker stopped".
    template <class F>
    auto run(F op) const -> Awaitable<std::invoke_result_t<F&, const config::Paths&>>;

    // How long a write waits for a lock another program holds on the file:
    // the store's busy time-out, or a brief moment for a caller that keeps
    // the work to try again later rather than wait (it then fails with the
    // store's busy error, database::is_locked).
    enum class LockWait { Patient, Brief };
    static constexpr int kBriefLockWaitMs = 50;

    // Saves the redacted copy of `record` with preserve on; nothing at all when
    // the record's settings turn history off.
    Awaitable<void> save_session(SessionRecord record, std::optional<std::filesystem::path> audio,
                                 std::uint64_t retention_limit, LockWait wait = LockWait::Patient) const;
    Awaitable<std::vector<layout::LabelRecord>> list() const;
    Awaitable<std::optional<layout::LabelRecord>> latest_eligible_dictation(std::optional<std::string> exclude) const;
    Awaitable<std::vector<layout::LabelRecord>> recent_eligible_dictations(std::optional<std::string> exclude,
                                                                           std::size_t limit) const;
    // The label of `id` when it is a copyable dictation; the id rule is not
    // applied (a bad id simply finds nothing).
    Awaitable<std::optional<layout::LabelRecord>> copyable_dictation(std::string id) const;

    // Unlocked reads: they run beside locked operations.
    Awaitable<history::HistoryPage> page(history::HistoryQuery query) const;
    Awaitable<std::optional<Json>> detail_json(std::string id) const;
    Awaitable<std::optional<SessionRecord>> detail(std::string id) const;

    Awaitable<std::optional<layout::LabelRecord>> set_bookmarked(std::string id, bool bookmarked) const;
    Awaitable<std::optional<layout::LabelRecord>> bookmark_latest(std::string exclude,
                                                                  std::optional<std::string> comment) const;
    Awaitable<void> record_redelivery(std::string id, Json entry, LockWait wait = LockWait::Patient) const;
    Awaitable<void> finish_context(std::string id, Json collected_context) const;
    Awaitable<void> prune(std::uint64_t keep) const;
    Awaitable<void> remove(std::string id, LockWait wait = LockWait::Patient) const;
    Awaitable<void> append_performance(PerformanceRecord record, LockWait wait = LockWait::Patient) const;
    Awaitable<std::vector<PerformanceRecord>> performance(std::uint64_t limit) const;
    // The bytes of the session's archived recording.
    Awaitable<std::string> audio(std::string id) const;

    // Runs `op(history)` like run(), on the kept connection, whose lock wait
    // is `wait` meanwhile: for the daemon's own store work outside the
    // methods above (the start-up's recovery put off by a lock).
    template <class F>
    auto run_on_history(F op, LockWait wait) const -> Awaitable<std::invoke_result_t<F&, database::Kept&>>;

private:
    template <class F>
    static auto on_pool(F job) -> Awaitable<std::invoke_result_t<F&>>;
    // Runs `op(kept)` like run(): under the lock, on the kept connection.
    template <class F>
    auto run_kept(F op) const -> Awaitable<std::invoke_result_t<F&, database::Kept&>>;

    // The paths outlive the connection that refers to them.
    struct Shared {
        explicit Shared(std::shared_ptr<const config::Paths> p) : paths(std::move(p)), kept(*paths) {}
        std::shared_ptr<const config::Paths> paths;
        database::Kept kept;
        std::mutex mutex;
        AudioInUse in_use;  // under the mutex
        AudioInUse audio_in_use() {
            std::lock_guard lock(mutex);
            return in_use;
        }
    };

    std::shared_ptr<const config::Paths> paths_;
    std::shared_ptr<runtime::FifoMutex> lock_;
    std::shared_ptr<Shared> shared_;
};

// The kept connection's lock wait for one operation, put back after it.
class LockWaitFor {
public:
    LockWaitFor(database::Kept& kept, Repository::LockWait wait)
        : kept_(kept), brief_(wait == Repository::LockWait::Brief) {
        if (brief_) kept_.set_busy_timeout(Repository::kBriefLockWaitMs);
    }
    ~LockWaitFor() {
        if (brief_) kept_.set_busy_timeout(database::kBusyTimeoutMs);
    }
    LockWaitFor(const LockWaitFor&) = delete;
    LockWaitFor& operator=(const LockWaitFor&) = delete;

private:
    database::Kept& kept_;
    bool brief_;
};

// Owning callables are never created inside a co_await expression here: g++ 12
// mishandles the lifetime of such temporaries (a lock guard captured that way
// was released before its job ran). They are named first, then moved.
template <class F>
auto Repository::on_pool(F job) -> Awaitable<std::invoke_result_t<F&>> {
    try {
        auto work = runtime::spawn_blocking(std::move(job));
        co_return co_await std::move(work);
    } catch (const Error&) {
        throw;
    } catch (...) {
        // The caller's abort goes on; a crash of the job or a pool shut down
        // under it means nothing to the caller.
        runtime::rethrow_if_aborted();
    }
    throw Error("history worker stopped");
}

template <class F>
auto Repository::run_kept(F op) const -> Awaitable<std::invoke_result_t<F&, database::Kept&>> {
    using R = std::invoke_result_t<F&, database::Kept&>;
    auto guard = co_await lock_->lock();
    auto job = [guard = std::move(guard), shared = shared_, op = std::move(op)]() mutable -> R {
        struct Release {
            runtime::FifoMutex::Guard& guard;
            std::shared_ptr<Shared>& shared;
            ~Release() {
                // The last owner closes the connection while the lock still
                // keeps the next job out.
                shared.reset();
                guard.unlock();
            }
        } release{guard, shared};
        try {
            return op(shared->kept);
        } catch (...) {
            // Whatever broke, the next operation starts from a fresh open.
            shared->kept.forget();
            throw;
        }
    };
    auto work = on_pool(std::move(job));
    co_return co_await std::move(work);
}

template <class F>
auto Repository::run_on_history(F op, LockWait wait) const -> Awaitable<std::invoke_result_t<F&, database::Kept&>> {
    auto waiting_op = [op = std::move(op), wait](database::Kept& kept) mutable {
        LockWaitFor waiting(kept, wait);
        return op(kept);
    };
    auto work = run_kept(std::move(waiting_op));
    co_return co_await std::move(work);
}

template <class F>
auto Repository::run(F op) const -> Awaitable<std::invoke_result_t<F&, const config::Paths&>> {
    auto kept_op = [op = std::move(op)](database::Kept& kept) mutable { return op(kept.paths()); };
    auto work = run_kept(std::move(kept_op));
    co_return co_await std::move(work);
}

}  // namespace kivo::store::repository

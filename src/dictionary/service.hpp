#pragma once
// The running daemon's only door to `auto-dictionary.json`. Every operation is
// one whole read-modify-write under the daemon's dictionary writer lock: wait
// for the lock (arrival order), then on the blocking pool read and parse the
// file (the seed when there is none), run one dictionary operation, write the
// file back when it changed something (or did not exist), release the lock.
//
// The lock guard travels into the pool job, so a caller that stops waiting
// while its job runs does not stop it: the write stands and the lock is freed
// when the job ends. A caller that stops waiting before it got the lock has no
// effect at all. Each operation sees the file as it is on disk then, hand
// edits included; handles that share a FileCache parse it again only when it
// changed (a 10,000-entry file takes a good part of a second to parse, and a
// dictation reads it at every press and paste).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "dictionary/dictionary.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace kivo::dictionary {

using runtime::Awaitable;

inline constexpr const char* kFileName = "auto-dictionary.json";

// The dictionary file at `path`, or nullopt when there is none. Anything but a
// regular file (a directory, a FIFO, a device; a link is followed) is refused
// at once, without waiting on it. Throws "Cannot read dictionary" or
// "Invalid dictionary file", without the underlying cause.
std::optional<Dictionary> read_file(const std::filesystem::path& path);

// Replaces the file with the dictionary's file form, atomically and privately;
// throws the private writer's error.
void write_file(const std::filesystem::path& path, const Dictionary& dictionary);

// The dictionary as the file last read or written held it, with what tells
// that version of the file from any other (device, inode, size, modification
// and change times): a file that is still the same is not parsed again, and
// one that was refused is refused again without being read. Used by one
// operation at a time (under the writer lock); the mutex only orders the pool
// threads that take turns.
class FileCache {
public:
    // read_file, from the cache while the file is unchanged.
    std::optional<Dictionary> read(const std::filesystem::path& path);
    // write_file, remembering what was written.
    void write(const std::filesystem::path& path, const Dictionary& dictionary);

    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    std::mutex mutex_;
    std::optional<Stamp> stamp_;
    std::optional<Dictionary> dictionary_;  // the stamped version, when it was read
    std::optional<std::string> refusal_;    // or why it was refused
};

// What an operation run by Service::transact returns: its result, and whether
// the dictionary it was given must be stored.
template <class T>
struct Outcome {
    T value;
    bool write = false;
};
using Nothing = std::monostate;

class Service {
public:
    // Without a cache every operation reads the file anew.
    Service(std::filesystem::path data_dir, std::shared_ptr<runtime::FifoMutex> write_lock,
            std::shared_ptr<FileCache> cache = nullptr);

    std::filesystem::path file_path() const { return data_dir_ / kFileName; }

    // Every entry in file order, each with `score` at one reading of the clock.
    // The file is written (with the unscored seed) only when it was missing.
    Awaitable<Dictionary> snapshot() const;
    // The ids credited for the paste; stored only when one was.
    Awaitable<std::vector<std::string>> credit_paste(std::string text) const;
    Awaitable<void> penalize_reverted(std::vector<std::string> credited_ids, std::string inserted,
                                      std::string edited) const;
    // Whether the spelling is known in any status.
    Awaitable<bool> suppressed(std::string term) const;
    // True when a pending suggestion was added. The pair is not tested here:
    // callers ask `is_candidate` first.
    Awaitable<bool> suggest(std::string original, std::string replacement) const;
    Awaitable<void> decide(std::string id, std::string action, std::string description) const;
    // The saved entry, carrying its score.
    Awaitable<Entry> save_entry(std::optional<std::string> id, EntryFields fields) const;
    Awaitable<void> delete_entry(std::string id, std::uint64_t revision) const;
    Awaitable<void> apply_review(std::vector<EntryChange> changes) const;

    // Runs `op(Dictionary&) -> Outcome<T>` as one locked read-modify-write and
    // returns its value. The errors are the fixed reading texts, the
    // operation's own kivo::Error, the writer's error, or "Dictionary worker
    // stopped" when the job fails in any other way.
    template <class F>
    auto transact(F op) const -> Awaitable<decltype(std::declval<F&>()(std::declval<Dictionary&>()).value)>;

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<runtime::FifoMutex> lock_;
    std::shared_ptr<FileCache> cache_;
};

namespace detail {

// Read, run, store: the body of one pool job.
template <class F>
auto read_modify_write(const std::filesystem::path& path, FileCache* cache, F& op) {
    auto loaded = cache ? cache->read(path) : read_file(path);
    bool missing = !loaded;
    Dictionary dictionary = missing ? Dictionary::initial_beta_seed() : std::move(*loaded);
    auto outcome = op(dictionary);
    if (missing || outcome.write) {
        if (cache)
            cache->write(path, dictionary);
        else
            write_file(path, dictionary);
    }
    return std::move(outcome.value);
}

// Awaits a pool job; anything it throws that is not one of ours means the
// worker is gone. A cancelled caller ends with operation_aborted as usual.
template <class F>
auto await_job(F job) -> Awaitable<std::invoke_result_t<F&>> {
    try {
        auto work = runtime::spawn_blocking(std::move(job));
        co_return co_await std::move(work);
    } catch (const Error&) {
        throw;
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (...) {
    }
    throw Error("Dictionary worker stopped");
}

}  // namespace detail

// Owning callables are named before they are awaited: g++ 12 destroys
// temporaries inside a co_await expression twice (see runtime.hpp).
template <class F>
auto Service::transact(F op) const -> Awaitable<decltype(std::declval<F&>()(std::declval<Dictionary&>()).value)> {
    auto guard = co_await lock_->lock();
    auto job = [guard = std::move(guard), path = file_path(), cache = cache_, op = std::move(op)]() mutable {
        // Released when the job ends, also by a throw, before the caller resumes.
        struct Release {
            runtime::FifoMutex::Guard& guard;
            ~Release() { guard.unlock(); }
        } release{guard};
        return detail::read_modify_write(path, cache.get(), op);
    };
    auto work = detail::await_job(std::move(job));
    co_return co_await std::move(work);
}

}  // namespace kivo::dictionary

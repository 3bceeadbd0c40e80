/*
 * Reads and writes the dictionary file, caches its parsed form, and offers each dictionary
 * operation as an awaitable. A Service method moves its arguments into a callable and gives it to
 * transact, which runs it under the lock on a loaded dictionary and stores the result if the file
 * was missing or the callable asks for it. FileCache compares file stamps to decide whether the
 * parsed copy, or the earlier refusal, still holds.
 */
#include "dictionary/service.hpp"

#include <sys/stat.h>

#include "config/paths.hpp"
#include "core/user_file.hpp"

namespace kivo::dictionary {

namespace fs = std::filesystem;

namespace {

// A dictionary at its largest (10,000 entries of the longest terms and
// descriptions) stays far below this; a file beyond it is not read whole.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

constexpr const char* kTooLarge = "Dictionary file is larger than 64 MiB";
constexpr const char* kInvalid = "Invalid dictionary file";

// The whole file, or nullopt when it does not exist; `stamp` receives the
// version read. The open does not block (a FIFO would otherwise wait for a
// writer while the dictionary lock is held, and with it every dictionary
// operation), and only a regular file is read.
std::optional<std::string> read_regular_file(const fs::path& path, FileCache::Stamp* stamp = nullptr) {
    auto file = open_user_file(path);
    // The stamp comes from the opened file, not from a second look at the path, so it belongs to
    // the same file as the bytes. It is taken before they are read, so a later change shows up as
    // a different stamp.
    if (file.status == UserFileStatus::Ok && stamp) *stamp = FileCache::Stamp{
        static_cast<std::uint64_t>(file.info.st_dev), static_cast<std::uint64_t>(file.info.st_ino),
        static_cast<std::uint64_t>(file.info.st_size),
        std::int64_t(file.info.st_mtim.tv_sec) * 1'000'000'000 + file.info.st_mtim.tv_nsec,
        std::int64_t(file.info.st_ctim.tv_sec) * 1'000'000'000 + file.info.st_ctim.tv_nsec};
    auto read = read_opened_user_file(file, kMaxFileBytes);
    switch (read.status) {
        case UserFileStatus::Ok: return std::move(read.bytes);
        case UserFileStatus::Missing: return std::nullopt;
        case UserFileStatus::TooLarge: throw Error(kTooLarge);
        default: throw Error("Cannot read dictionary");
    }
}

Dictionary parse_file(const std::string& bytes) {
    try {
        return Dictionary::parse(bytes);
    } catch (const Error&) {
        throw Error(kInvalid);
    }
}

// The stamp of what is at `path` now, without opening it; nullopt when there
// is nothing or it cannot be looked at.
std::optional<FileCache::Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Fields and units must match those in read_regular_file, since the two stamps are compared
    // for equality; a difference would make the cache miss.
    return FileCache::Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                            std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

// A missing file gives nullopt and leads to the seed, while an unreadable or invalid one throws.
// Keeping the two apart stops read_modify_write from replacing a damaged file with the seed.
std::optional<Dictionary> read_file(const fs::path& path) {
    auto bytes = read_regular_file(path);
    if (!bytes) return std::nullopt;
    return parse_file(*bytes);
}

void write_file(const fs::path& path, const Dictionary& dictionary) {
    config::atomic_private_write(path, dictionary.to_file_text());
}

std::optional<Dictionary> FileCache::read(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto now = stamp_of(path);
    if (now && stamp_ && *now == *stamp_) {
        if (refusal_) throw Error(*refusal_);
        // The caller gets a copy, so an operation that changes it and then throws leaves the
        // cached version as it was.
        if (dictionary_) return *dictionary_;
    }
    // Everything is forgotten before the new read, so a failure or a missing file cannot leave old
    // content behind.
    stamp_.reset();
    dictionary_.reset();
    refusal_.reset();
    Stamp read{};
    std::optional<std::string> bytes;
    try {
        bytes = read_regular_file(path, &read);
    } catch (const Error& e) {
        // Too large is a verdict on this version; a failed read is not.
        if (e.message() == kTooLarge && now) {
            // This stamp predates the open. If the file was replaced in between, the next look
            // finds another stamp and reads again instead of repeating the refusal.
            stamp_ = now;
            refusal_ = e.message();
        }
        throw;
    }
    if (!bytes) return std::nullopt;
    // Set before parsing, so that a refusal by the parser is tied to this version too.
    stamp_ = read;
    try {
        dictionary_ = parse_file(*bytes);
    } catch (const Error& e) {
        refusal_ = e.message();
        throw;
    }
    return *dictionary_;
}

void FileCache::write(const fs::path& path, const Dictionary& dictionary) {
    std::lock_guard lock(mutex_);
    // Cleared first: if the write throws, nothing is remembered and the next read goes to the
    // disk.
    stamp_.reset();
    dictionary_.reset();
    refusal_.reset();
    auto text = dictionary.to_file_text();
    config::atomic_private_write(path, text);
    // The file now is this dictionary, unless a hand edit replaced it in the
    // moment since; one of another size is read next time.
    if (auto written = stamp_of(path); written && written->size == text.size()) {
        stamp_ = written;
        dictionary_ = dictionary;
    }
}

Service::Service(fs::path data_dir, std::shared_ptr<runtime::FifoMutex> write_lock, std::shared_ptr<FileCache> cache)
    : data_dir_(std::move(data_dir)), lock_(std::move(write_lock)), cache_(std::move(cache)) {}

Awaitable<Dictionary> Service::snapshot() const {
    // The scores go into the returned copy and `write` stays false, so a seed stored by this call
    // carries none.
    auto op = [](Dictionary& d) { return Outcome<Dictionary>{d.scored(now())}; };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::vector<std::string>> Service::credit_paste(std::string text) const {
    // The callable owns the text because it runs on the pool, where it may outlive the caller.
    auto op = [text = std::move(text)](Dictionary& d) {
        // The clock is read when the job runs, not when the call was made, so time spent waiting
        // for the lock does not make the timestamp stale.
        auto ids = d.credit_paste(text, now());
        // Taken before `ids` is moved into the result.
        bool any = !ids.empty();
        return Outcome<std::vector<std::string>>{std::move(ids), any};
    };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<void> Service::penalize_reverted(std::vector<std::string> credited_ids, std::string inserted,
                                           std::string edited) const {
    auto op = [ids = std::move(credited_ids), inserted = std::move(inserted), edited = std::move(edited)](Dictionary& d) {
        return Outcome<Nothing>{{}, d.penalize_reverted(ids, inserted, edited, now())};
    };
    auto work = transact(std::move(op));
    co_await std::move(work);
}

Awaitable<bool> Service::suppressed(std::string term) const {
    auto op = [term = std::move(term)](Dictionary& d) { return Outcome<bool>{d.contains(term)}; };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<bool> Service::suggest(std::string original, std::string replacement) const {
    auto op = [original = std::move(original), replacement = std::move(replacement)](Dictionary& d) {
        // One flag serves as the answer and as the request to store.
        bool added = d.suggest(original, replacement);
        return Outcome<bool>{added, added};
    };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<void> Service::decide(std::string id, std::string action, std::string description) const {
    auto op = [id = std::move(id), action = std::move(action), description = std::move(description)](Dictionary& d) {
        // An error thrown here skips the store, so the file keeps its former content; the same
        // holds for saving and deleting.
        d.decide(id, action, description);
        return Outcome<Nothing>{{}, true};
    };
    auto work = transact(std::move(op));
    co_await std::move(work);
}

Awaitable<Entry> Service::save_entry(std::optional<std::string> id, EntryFields fields) const {
    auto op = [id = std::move(id), fields = std::move(fields)](Dictionary& d) {
        return Outcome<Entry>{d.save_entry(id, fields, now()), true};
    };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<void> Service::delete_entry(std::string id, std::uint64_t revision) const {
    auto op = [id = std::move(id), revision](Dictionary& d) {
        d.delete_entry(id, revision);
        return Outcome<Nothing>{{}, true};
    };
    auto work = transact(std::move(op));
    co_await std::move(work);
}

Awaitable<void> Service::apply_review(std::vector<EntryChange> changes) const {
    auto op = [changes = std::move(changes)](Dictionary& d) {
        // The whole list goes through one operation and one write, so a throw partway leaves none
        // of the changes on disk.
        d.apply_changes(changes, now());
        return Outcome<Nothing>{{}, true};
    };
    auto work = transact(std::move(op));
    co_await std::move(work);
}

}  // namespace kivo::dictionary

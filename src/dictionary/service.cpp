#include "dictionary/service.hpp"

#include "config/paths.hpp"
#include "core/user_file.hpp"

namespace kivo::dictionary {

namespace fs = std::filesystem;

namespace {

// A dictionary at its largest (10,000 entries of the longest terms and
// descriptions) stays far below this; a file beyond it is not read whole.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// The whole file, or nullopt when it does not exist. The open does not block
// (a FIFO would otherwise wait for a writer while the dictionary lock is held,
// and with it every dictionary operation), and only a regular file is read.
std::optional<std::string> read_regular_file(const fs::path& path) {
    auto read = read_user_file(path, kMaxFileBytes);
    switch (read.status) {
        case UserFileStatus::Ok: return std::move(read.bytes);
        case UserFileStatus::Missing: return std::nullopt;
        case UserFileStatus::TooLarge: throw Error("Dictionary file is larger than 64 MiB");
        default: throw Error("Cannot read dictionary");
    }
}

}  // namespace

std::optional<Dictionary> read_file(const fs::path& path) {
    auto bytes = read_regular_file(path);
    if (!bytes) return std::nullopt;
    try {
        return Dictionary::parse(*bytes);
    } catch (const Error&) {
        throw Error("Invalid dictionary file");
    }
}

void write_file(const fs::path& path, const Dictionary& dictionary) {
    config::atomic_private_write(path, dictionary.to_file_text());
}

Service::Service(fs::path data_dir, std::shared_ptr<runtime::FifoMutex> write_lock)
    : data_dir_(std::move(data_dir)), lock_(std::move(write_lock)) {}

Awaitable<Dictionary> Service::snapshot() const {
    auto op = [](Dictionary& d) { return Outcome<Dictionary>{d.scored(now())}; };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::vector<std::string>> Service::credit_paste(std::string text) const {
    auto op = [text = std::move(text)](Dictionary& d) {
        auto ids = d.credit_paste(text, now());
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
        bool added = d.suggest(original, replacement);
        return Outcome<bool>{added, added};
    };
    auto work = transact(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<void> Service::decide(std::string id, std::string action, std::string description) const {
    auto op = [id = std::move(id), action = std::move(action), description = std::move(description)](Dictionary& d) {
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
        d.apply_changes(changes, now());
        return Outcome<Nothing>{{}, true};
    };
    auto work = transact(std::move(op));
    co_await std::move(work);
}

}  // namespace kivo::dictionary

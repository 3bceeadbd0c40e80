#include "feedback/service.hpp"

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"

namespace kivo::feedback {

namespace {

constexpr std::size_t kKeyLength = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string without_hyphens(std::string uuid) {
    std::erase(uuid, '-');
    return uuid;
}

}  // namespace

std::optional<std::string> read_key(const std::filesystem::path& config_dir) {
    // One byte more than a key: a longer file is refused as invalid without
    // reading what it holds.
    auto read = read_user_file(config_dir / kKeyFile, kKeyLength + 1);
    switch (read.status) {
        case UserFileStatus::Ok:
            break;
        case UserFileStatus::Missing:
            return std::nullopt;
        case UserFileStatus::TooLarge:
            throw Error(kKeyInvalid);
        default:
            throw Error(kKeyUnreadable);
    }
    if (!unicode::is_valid_utf8(read.bytes)) throw Error(kKeyUnreadable);
    if (read.bytes.size() != kKeyLength) throw Error(kKeyInvalid);
    for (char c : read.bytes)
        if (!is_hex_digit(c)) throw Error(kKeyInvalid);
    return std::move(read.bytes);
}

std::string new_key() { return without_hyphens(uuid_v4()) + without_hyphens(uuid_v4()); }

runtime::Awaitable<void> Service::draft(std::string message) const {
    auto guard = co_await state_->write();
    guard->draft = std::move(message);
    guard->revision = uuid_v4();
}

runtime::Awaitable<State> Service::snapshot() const {
    auto guard = co_await state_->write();
    co_return *guard;
}

runtime::Awaitable<void> Service::acknowledge(std::string revision) const {
    auto guard = co_await state_->write();
    if (guard->revision == revision) guard->draft.clear();
}

runtime::Awaitable<std::optional<std::string>> Service::key(bool create) const {
    auto guard = co_await state_->write();
    auto job = [dir = config_dir_, create]() -> std::optional<std::string> {
        auto key = read_key(dir);
        if (key || !create) return key;
        auto made = new_key();
        config::atomic_private_write(dir / kKeyFile, made);
        return made;
    };
    // The pool runs the job to its end even when this request is given up,
    // and only then does the guard go: no second key can start meanwhile.
    auto work = runtime::spawn_blocking(std::move(job));
    co_return co_await std::move(work);
}

}  // namespace kivo::feedback

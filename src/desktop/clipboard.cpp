#include "desktop/clipboard.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"
#include "desktop/async_process.hpp"
#include "desktop/hyprctl.hpp"
#include "desktop/process.hpp"
#include "desktop/service_manager.hpp"
#include "runtime/task.hpp"

namespace kivo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo::desktop::clipboard";
constexpr auto kWlCopyLimit = std::chrono::seconds(2);
constexpr auto kRestorePause = std::chrono::milliseconds(350);

constexpr std::string_view kImageTypes[] = {"image/png",  "image/gif",  "image/bmp",
                                            "image/jpeg", "image/webp", "image/tiff"};

Error exit_failure(bool sensitive) {
    return Error(sensitive ? "Private dictation copy failed; wl-copy must support --sensitive" : "wl-copy failed");
}

std::optional<fs::path> state_dir() {
    if (const char* state = std::getenv("XDG_STATE_HOME")) return fs::path(state);
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local" / "state";
    return std::nullopt;
}

// `inner` lies inside `dir`, compared component by component.
bool within(const fs::path& dir, const fs::path& inner) {
    auto d = dir.begin();
    auto i = inner.begin();
    for (; d != dir.end(); ++d, ++i)
        if (i == inner.end() || *d != *i) return false;
    return true;
}

std::optional<ClipboardHistoryItem> history_item(const fs::path& state) {
    const fs::path base = state / "omarchy";
    auto text = read_bounded_file(base / "clipboard-history.json", kClipboardLimit);
    if (!text) return std::nullopt;
    auto history = try_parse_json(*text, DuplicateKeys::KeepLast);
    if (!history || !history->is_array() || history->empty()) return std::nullopt;
    const Json& entry = (*history)[0];
    if (!entry.is_object()) return std::nullopt;
    auto member = [&entry](const char* key) -> const std::string* {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = member("type");
    if (!type) return std::nullopt;
    if (*type == "text") {
        const std::string* content = member("text");
        if (!content || content->size() > kClipboardLimit) return std::nullopt;
        return ClipboardHistoryItem{kTextMime, *content};
    }
    if (*type != "image") return std::nullopt;
    const std::string* mime = member("mime");
    const std::string* path = member("path");
    if (!mime || !path) return std::nullopt;
    if (std::find(std::begin(kImageTypes), std::end(kImageTypes), *mime) == std::end(kImageTypes))
        return std::nullopt;
    std::error_code ec;
    auto images = fs::canonical(base / "clipboard-images", ec);
    if (ec) return std::nullopt;
    auto image = fs::canonical(fs::path(*path), ec);
    if (ec || !within(images, image)) return std::nullopt;
    auto bytes = read_bounded_file(image, kClipboardLimit);
    if (!bytes) return std::nullopt;
    return ClipboardHistoryItem{*mime, std::move(*bytes)};
}

bool offers_hint(std::string_view types) {
    auto text = unicode::encode(unicode::decode(types));
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (line == kPasswordManagerHint) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
    auto read = read_user_file(path, limit);
    if (read.status != UserFileStatus::Ok) return std::nullopt;
    return std::move(read.bytes);
}

runtime::Awaitable<pid_t> write_clipboard_bytes(std::string bytes, std::string mime_type, bool sensitive) {
    const auto deadline = runtime::Clock::now() + kWlCopyLimit;
    UniqueFd input;
    try {
        input = input_file(bytes);
    } catch (const Error& e) {
        throw e.wrap("could not write clipboard text");
    }
    std::vector<std::string> argv{"wl-copy", "--type", std::move(mime_type)};
    if (sensitive) argv.emplace_back("--sensitive");
    Process::Options options;
    options.stdin_file = input.get();
    auto executor = co_await runtime::asio::this_coro::executor;
    std::optional<Process> child;
    try {
        child.emplace(Process::spawn(executor, argv, options));
    } catch (const SpawnError& e) {
        throw e.wrap("could not start wl-copy");
    }
    input.reset();
    // Spawned in a group of its own, which its server keeps.
    const pid_t group = child->pid();
    auto status = co_await child->wait_until(deadline);
    if (!status) throw Error("wl-copy timed out");
    if (!status->success()) throw exit_failure(sensitive);
    co_return group;
}

runtime::Awaitable<WrittenText> write_clipboard(std::string text, bool sensitive) {
    // The last door before a paste or a copy: whatever produced the text, no
    // control character but line feed and tab reaches the focused window.
    WrittenText written{unicode::without_controls(text)};
    written.server_group = co_await write_clipboard_bytes(written.text, kTextMime, sensitive);
    co_return written;
}

runtime::Awaitable<void> copy(std::string text) {
    auto written = co_await write_clipboard(std::move(text), false);
    // In the background, as after a paste: the copy is done once the
    // clipboard holds the text, and a slow service manager must not hold up
    // the action that asked for it.
    schedule_keep_clipboard(co_await runtime::asio::this_coro::executor, written.server_group);
}

runtime::Awaitable<void> keep_clipboard(pid_t server_group) {
    auto find = [server_group] { return left_in_background(server_group); };
    auto servers = co_await runtime::spawn_blocking(std::move(find));
    // None: another selection has ended it already, or this wl-copy served
    // in the foreground; nothing is left to keep.
    if (servers.empty()) co_return;
    std::string unit = "kivo-clipboard-" + std::to_string(servers.front()) + ".scope";
    try {
        co_await start_user_scope(unit, "Clipboard kept by Kivo", std::move(servers));
    } catch (const Error& e) {
        log::info(kTarget, "clipboard_not_kept", {{"error", e.message()}});
        co_return;
    }
    log::info(kTarget, "clipboard_kept", {{"unit", unit}});
}

void schedule_keep_clipboard(runtime::Executor executor, pid_t server_group) {
    runtime::spawn(executor, keep_clipboard(server_group)).detach();
}

runtime::Awaitable<std::optional<ClipboardHistoryItem>> clipboard_history_item() {
    auto state = state_dir();
    if (!state) co_return std::nullopt;
    auto load = [state = *state] { return history_item(state); };
    co_return co_await runtime::spawn_blocking(std::move(load));
}

runtime::Awaitable<bool> clipboard_still_contains(std::string pasted) {
    try {
        std::vector<std::string> list{"--list-types"};
        auto types = co_await command_output("wl-paste", std::move(list));
        if (!offers_hint(types)) co_return false;
        std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
        auto content = co_await command_output("wl-paste", std::move(read));
        co_return content == pasted;
    } catch (const Error&) {
        co_return false;
    }
}

runtime::Awaitable<void> restore_clipboard(std::string pasted) {
    co_await runtime::sleep_for(kRestorePause);
    // The history first: without one there is nothing to do and wl-paste never runs.
    auto item = co_await clipboard_history_item();
    if (!item) {
        log::info(kTarget, "clipboard_restore_skipped_no_history");
        co_return;
    }
    if (!co_await clipboard_still_contains(std::move(pasted))) {
        log::info(kTarget, "clipboard_restore_skipped_newer_selection");
        co_return;
    }
    pid_t server_group = -1;
    try {
        server_group = co_await write_clipboard_bytes(std::move(item->bytes), item->mime_type, true);
    } catch (const Error& e) {
        log::warn(kTarget, "clipboard_restore_failed", {{"error", e.message()}});
        co_return;
    }
    log::info(kTarget, "clipboard_restored", {{"mime_type", item->mime_type}});
    // The user's own clipboard, which Kivo now serves: it must not end with Kivo.
    co_await keep_clipboard(server_group);
}

void schedule_clipboard_restore(runtime::Executor executor, std::string pasted) {
    runtime::spawn(executor, restore_clipboard(std::move(pasted))).detach();
}

}  // namespace kivo::desktop

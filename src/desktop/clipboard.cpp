#include "desktop/clipboard.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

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
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kivo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo::desktop::clipboard";
constexpr auto kWlCopyLimit = std::chrono::seconds(2);
constexpr auto kRestorePause = std::chrono::milliseconds(350);
// A restore's look at the clipboard and its write: two wl-paste runs and one
// wl-copy, each bounded by 2 s.
constexpr auto kSectionLimit = std::chrono::seconds(7);
// How long a kept server's helper may take to end before it is kept too.
constexpr auto kServerSettles = std::chrono::milliseconds(200);
constexpr auto kServerPoll = std::chrono::milliseconds(10);
// The daemon's stop: the background work may finish, then is aborted.
constexpr auto kWorkFinishes = std::chrono::seconds(1);
constexpr auto kWorkAborted = std::chrono::milliseconds(2500);
constexpr auto kWorkPoll = std::chrono::milliseconds(10);
// keep_what_is_held at the stop: its wl-copy's 2 s, then a hand-over (at
// most 2 s waiting for the one before and 2.5 s of its own).
constexpr auto kHeldKept = std::chrono::milliseconds(7000);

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

// A scope's name: the server's pid, which a lingering scope of an earlier
// server may hold after pids wrapped, and a random part that no earlier one
// of this or another run of Kivo holds.
std::string scope_name(pid_t server) {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t suffix = 0;
    {
        std::lock_guard lock(mutex);
        suffix = random();
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(suffix));
    return "kivo-clipboard-" + std::to_string(server) + "-" + hex + ".scope";
}

// What orders Kivo's own clipboard writes against its restores, for the
// whole process.
struct ClipboardOrder {
    std::mutex mutex;
    std::uint64_t generation = 0;
    // Set while a restore looks at the clipboard and writes; set off (and
    // reset) when its wl-copy has taken the clipboard or it gave up.
    std::optional<runtime::Event> restoring;
    // The process group of the newest wl-copy Kivo started (each new
    // selection ends the one before), whether what it holds is to outlive
    // Kivo (not a private text), and whether it was handed over.
    pid_t newest_group = -1;
    bool newest_keeps = false;
    bool newest_kept = false;
};

ClipboardOrder& clipboard_order() {
    static ClipboardOrder order;
    return order;
}

// Counts a write of Kivo's own, then waits (at most 2 s) for a restore that
// is writing: a write that comes after the restore's last look lands after
// its wl-copy. Returns the write's number.
runtime::Awaitable<std::uint64_t> begin_own_write() {
    auto& order = clipboard_order();
    std::optional<runtime::Event> restoring;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(order.mutex);
        generation = ++order.generation;
        restoring = order.restoring;
    }
    if (restoring) (void)co_await restoring->wait_for(kWlCopyLimit);
    co_return generation;
}

// A restore's hold on the clipboard, from its last look until its write.
class RestoreSection {
public:
    RestoreSection(runtime::Event done, std::uint64_t written) : done_(std::move(done)), written_(written) {}
    RestoreSection(RestoreSection&& other) noexcept
        : done_(std::move(other.done_)), written_(other.written_), owner_(std::exchange(other.owner_, false)) {}
    RestoreSection& operator=(RestoreSection&&) = delete;
    ~RestoreSection() {
        if (!owner_) return;
        auto& order = clipboard_order();
        {
            std::lock_guard lock(order.mutex);
            order.restoring.reset();
        }
        done_.set();
    }
    // No write of Kivo's own came since the paste's.
    bool still_current() const {
        auto& order = clipboard_order();
        std::lock_guard lock(order.mutex);
        return order.generation == written_;
    }

private:
    runtime::Event done_;
    std::uint64_t written_;
    bool owner_ = true;
};

// The section of a restore whose paste was Kivo's write `written`, once no
// other restore holds one; nullopt when Kivo has written since.
runtime::Awaitable<std::optional<RestoreSection>> enter_restore(std::uint64_t written) {
    auto& order = clipboard_order();
    for (;;) {
        std::optional<runtime::Event> other;
        {
            std::lock_guard lock(order.mutex);
            if (order.generation != written) co_return std::nullopt;
            if (!order.restoring) {
                order.restoring.emplace();
                co_return RestoreSection(*order.restoring, written);
            }
            other = order.restoring;
        }
        // Another restore's section ends with its wl-paste runs and its
        // wl-copy, each bounded.
        (void)co_await other->wait_for(kSectionLimit);
    }
}

// wl-copy itself: starts it with the whole input and waits for it to take
// the clipboard. Returns its process group, which its server keeps.
//
// wl-copy forks its server and exits once the compositor has confirmed the
// selection (wl-clipboard 2.x, did_set_selection_callback); with
// --foreground it stays but signals nothing when the selection is set. The
// parent's exit is the only sign that the clipboard holds the text before
// the paste shortcut goes out, so it keeps forking, and the server is found
// in its group afterwards (left_in_group).
// `keep`: what it puts on the clipboard is to outlive Kivo (keep_clipboard).
runtime::Awaitable<pid_t> run_wl_copy(std::string bytes, std::string mime_type, bool sensitive, bool keep) {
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
    const auto deadline = runtime::Clock::now() + kWlCopyLimit;
    try {
        child.emplace(Process::spawn(executor, argv, options));
    } catch (const SpawnError& e) {
        throw e.wrap("could not start wl-copy");
    }
    input.reset();
    // Spawned in a group of its own, which its server keeps.
    const pid_t group = child->pid();
    {
        auto& order = clipboard_order();
        std::lock_guard lock(order.mutex);
        order.newest_group = group;
        order.newest_keeps = keep;
        order.newest_kept = false;
    }
    auto status = co_await child->wait_until(deadline);
    if (!status) throw Error("wl-copy timed out");
    if (!status->success()) throw exit_failure(sensitive);
    co_return group;
}

// The background clipboard work of one runtime (the keeps and restores that
// a paste or a copy leaves), so that the daemon's stop can end it.
class ClipboardWork : public runtime::asio::execution_context::service {
public:
    static runtime::asio::execution_context::id id;
    explicit ClipboardWork(runtime::asio::execution_context& context) : service(context) {}

    runtime::TaskScope& scope(const runtime::Executor& executor) {
        std::lock_guard lock(mutex_);
        if (!scope_) scope_.emplace(executor);
        return *scope_;
    }

private:
    void shutdown() override {}
    std::mutex mutex_;
    std::optional<runtime::TaskScope> scope_;
};

runtime::asio::execution_context::id ClipboardWork::id;

runtime::TaskScope& clipboard_work(const runtime::Executor& executor) {
    auto& context = runtime::asio::query(executor, runtime::asio::execution::context);
    return runtime::asio::use_service<ClipboardWork>(context).scope(executor);
}

}  // namespace

std::optional<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
    auto read = read_user_file(path, limit);
    if (read.status != UserFileStatus::Ok) return std::nullopt;
    return std::move(read.bytes);
}

runtime::Awaitable<ClipboardWrite> write_clipboard_bytes(std::string bytes, std::string mime_type, bool sensitive) {
    ClipboardWrite written;
    written.generation = co_await begin_own_write();
    // A private text is never kept: it goes once the restore has put the
    // earlier clipboard back.
    written.server_group = co_await run_wl_copy(std::move(bytes), std::move(mime_type), sensitive, !sensitive);
    co_return written;
}

runtime::Awaitable<WrittenText> write_clipboard(std::string text, bool sensitive) {
    // The last door before a paste or a copy: whatever produced the text, no
    // control character but line feed and tab reaches the focused window.
    WrittenText written{unicode::without_controls(text)};
    auto write = co_await write_clipboard_bytes(written.text, kTextMime, sensitive);
    written.server_group = write.server_group;
    written.generation = write.generation;
    co_return written;
}

runtime::Awaitable<void> copy(std::string text) {
    auto written = co_await write_clipboard(std::move(text), false);
    // In the background, as after a paste: the copy is done once the
    // clipboard holds the text, and a slow service manager must not hold up
    // the action that asked for it.
    schedule_keep_clipboard(co_await runtime::asio::this_coro::executor, written.server_group);
}

std::uint64_t clipboard_generation() {
    auto& order = clipboard_order();
    std::lock_guard lock(order.mutex);
    return order.generation;
}

runtime::Awaitable<void> announce_copy() { (void)co_await begin_own_write(); }

runtime::Awaitable<void> keep_clipboard(pid_t server_group) {
    const auto settled = runtime::Clock::now() + kServerSettles;
    std::vector<pid_t> servers;
    try {
        for (;;) {
            auto find = [server_group] { return left_in_group(server_group); };
            servers = co_await runtime::spawn_blocking(std::move(find));
            // More than the server: it is handing the selection to a program
            // that pastes, through a helper that ends with that transfer.
            if (servers.size() <= 1 || runtime::Clock::now() >= settled) break;
            co_await runtime::sleep_for(kServerPoll);
        }
    } catch (const Error& e) {
        log::info(kTarget, "clipboard_not_kept", {{"error", e.message()}});
        co_return;
    }
    // None: another selection has ended it already, or this wl-copy served
    // in the foreground; nothing is left to keep.
    if (servers.empty()) co_return;
    std::string unit = scope_name(servers.front());
    try {
        co_await start_user_scope(unit, "Clipboard kept by Kivo", std::move(servers));
    } catch (const Error& e) {
        log::info(kTarget, "clipboard_not_kept", {{"error", e.message()}});
        co_return;
    }
    {
        auto& order = clipboard_order();
        std::lock_guard lock(order.mutex);
        if (order.newest_group == server_group) order.newest_kept = true;
    }
    log::info(kTarget, "clipboard_kept", {{"unit", unit}});
}

void schedule_keep_clipboard(runtime::Executor executor, pid_t server_group) {
    clipboard_work(executor).spawn(keep_clipboard(server_group)).detach();
}

runtime::Awaitable<void> finish_clipboard_work(runtime::Executor executor) {
    auto& work = clipboard_work(executor);
    auto end_work = [&work](runtime::Duration finishes) -> runtime::Awaitable<void> {
        const auto deadline = runtime::Clock::now() + finishes;
        while (work.running() > 0 && runtime::Clock::now() < deadline) co_await runtime::sleep_for(kWorkPoll);
        work.abort_running();
        const auto aborted = runtime::Clock::now() + kWorkAborted;
        while (work.running() > 0 && runtime::Clock::now() < aborted) co_await runtime::sleep_for(kWorkPoll);
    };
    co_await end_work(kWorkFinishes);
    // Then what a paste stopped on its way left unkept.
    work.spawn(keep_what_is_held()).detach();
    co_await end_work(kHeldKept);
}

runtime::Awaitable<void> keep_what_is_held() {
    pid_t group = -1;
    {
        auto& order = clipboard_order();
        std::lock_guard lock(order.mutex);
        if (!order.newest_keeps || order.newest_kept) co_return;
        group = order.newest_group;
    }
    // A paste stopped before its hand-over was asked for, or one whose
    // wl-copy has not taken the clipboard yet: once it has, its server is
    // left in the group.
    const auto deadline = runtime::Clock::now() + kWlCopyLimit;
    for (;;) {
        auto find = [group] { return left_in_group(group); };
        std::vector<pid_t> servers;
        try {
            servers = co_await runtime::spawn_blocking(std::move(find));
        } catch (const Error&) {
            co_return;  // no control group of our own: nothing ends with us
        }
        if (!servers.empty()) break;
        // Neither wl-copy nor a server: another selection ended it.
        if (!process_running(group) || runtime::Clock::now() >= deadline) co_return;
        co_await runtime::sleep_for(kServerPoll);
    }
    co_await keep_clipboard(group);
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

runtime::Awaitable<void> restore_clipboard(std::string pasted, std::uint64_t written) {
    co_await runtime::sleep_for(kRestorePause);
    // The history first: without one there is nothing to do and wl-paste never runs.
    auto item = co_await clipboard_history_item();
    if (!item) {
        log::info(kTarget, "clipboard_restore_skipped_no_history");
        co_return;
    }
    // Kivo's own writes since the paste are known without a look at the
    // clipboard; from here on they wait for this restore to write.
    auto section = co_await enter_restore(written);
    if (!section || !co_await clipboard_still_contains(std::move(pasted)) || !section->still_current()) {
        log::info(kTarget, "clipboard_restore_skipped_newer_selection");
        co_return;
    }
    pid_t server_group = -1;
    try {
        server_group = co_await run_wl_copy(std::move(item->bytes), item->mime_type, true, true);
    } catch (const Error& e) {
        log::warn(kTarget, "clipboard_restore_failed", {{"error", e.message()}});
        co_return;
    }
    section.reset();
    log::info(kTarget, "clipboard_restored", {{"mime_type", item->mime_type}});
    // The user's own clipboard, which Kivo now serves: it must not end with Kivo.
    co_await keep_clipboard(server_group);
}

void schedule_clipboard_restore(runtime::Executor executor, std::string pasted, std::uint64_t written) {
    clipboard_work(executor).spawn(restore_clipboard(std::move(pasted), written)).detach();
}

}  // namespace kivo::desktop

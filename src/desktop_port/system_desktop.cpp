/*
 * Forwards each port operation to the free function that carries it out, adding no error handling
 * of its own, so exceptions from below reach the caller unchanged. Arguments arrive by value and
 * are moved onwards; each coroutine awaits the inner call instead of returning it, which keeps its
 * own frame alive until that call ends. The two paste operations depend on this, since they lend
 * out a reference to the cancel flag.
 */
#include "desktop_port/system_desktop.hpp"

#include "collected_context/collect.hpp"
#include "desktop/context.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/hyprland.hpp"
#include "desktop/paste.hpp"
#include "desktop_port/focused_text_report.hpp"
#include "webapp/open.hpp"

namespace kivo::desktop_port {

namespace {

// A paste without a flag can only be stopped by its own failures.
const std::atomic<bool>& flag_of(const CancelFlag& cancel) {
    // Static because the function returns a reference: a local flag would be gone before the paste
    // read it. Nothing can raise it, as it is const.
    static const std::atomic<bool> never{false};
    // The result borrows from the shared pointer without extending its life, so the caller must
    // hold `cancel` for as long as the reference is in use.
    return cancel ? *cancel : never;
}

}  // namespace

// A failed fetch already comes back as a JSON object with a reason, so nothing is caught here.
runtime::Awaitable<Json> SystemDesktop::focused_text() { co_return co_await focused_text_report(); }

runtime::Awaitable<Json> SystemDesktop::context(bool accessibility) {
    co_return co_await desktop::context(accessibility);
}

runtime::Awaitable<Json> SystemDesktop::active_target() { co_return co_await desktop::active_target(); }

runtime::Awaitable<Json> SystemDesktop::collect_context(Json target, std::vector<std::string> rejected_terms) {
    co_return co_await collected_context::collect(std::move(target), std::move(rejected_terms));
}

runtime::Awaitable<void> SystemDesktop::submap(std::string name) { co_await desktop::submap(std::move(name)); }

runtime::Awaitable<void> SystemDesktop::copy(std::string text) { co_await desktop::copy(std::move(text)); }

runtime::Awaitable<void> SystemDesktop::paste(std::string text, std::string shortcut, bool submit,
                                              bool private_paste, CancelFlag cancel,
                                              std::optional<runtime::Event> ready, std::optional<Json> focused) {
    // `cancel` stays in this frame while the paste borrows the flag.
    co_await desktop::paste(std::move(text), std::move(shortcut), submit, private_paste, flag_of(cancel),
                            std::move(ready), std::move(focused));
}

runtime::Awaitable<void> SystemDesktop::paste_into(std::string address, std::string text, std::string shortcut,
                                                   bool submit, bool private_paste, CancelFlag cancel) {
    // As in `paste`, the `cancel` parameter lives in this coroutine's frame and keeps the borrowed
    // flag valid until the await finishes.
    co_await desktop::paste_into(std::move(address), std::move(text), std::move(shortcut), submit, private_paste,
                                 flag_of(cancel));
}

runtime::Awaitable<void> SystemDesktop::focus_window(std::string address) {
    co_await desktop::focus_window(std::move(address));
}

runtime::Awaitable<void> SystemDesktop::focus_window_with_title(std::string marker) {
    co_await desktop::focus_window_with_title(std::move(marker));
}

runtime::Awaitable<void> SystemDesktop::close_window_with_title(std::string marker) {
    co_await desktop::close_window_with_title(std::move(marker));
}

runtime::Awaitable<bool> SystemDesktop::has_window_with_title(std::string marker) {
    co_return co_await desktop::has_window_with_title(std::move(marker));
}

// A plain call, not a coroutine: the calling thread can run no other task until the opener
// returns.
void SystemDesktop::open(std::uint16_t port, std::string route) { webapp::open(port, route); }

}  // namespace kivo::desktop_port

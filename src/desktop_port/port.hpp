#pragma once
// The engine's one way to the desktop: the focused text field, the window
// that has focus, the screen context, the Hyprland submap, the clipboard,
// synthetic paste, window focus and close, and opening a page. The engine
// holds it as a shared pointer and hands copies to the tasks it spawns, so
// every operation may run concurrently with any other. A replacement (a test
// double, a headless desktop) keeps these operations, their argument order and
// their result shapes: the engine reads the JSON shapes and the error texts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace kivo::desktop_port {

// The daemon's cancel flag, raised by the cancel and recover requests; the
// port only reads it.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

class DesktopPort {
public:
    virtual ~DesktopPort() = default;

    // The focused-text snapshot's JSON, or {"status":"unavailable","reason":...}.
    // Never throws.
    virtual runtime::Awaitable<Json> focused_text() = 0;
    // The capture-start context of the active window; the accessibility probe
    // runs only when asked for. Never throws.
    virtual runtime::Awaitable<Json> context(bool accessibility) = 0;
    // {"address", "class", "title"} of the active window.
    virtual runtime::Awaitable<Json> active_target() = 0;
    // The screen context of `target` (the window recorded at capture start).
    // Never throws; the caller bounds it in time.
    virtual runtime::Awaitable<Json> collect_context(Json target, std::vector<std::string> rejected_terms) = 0;
    virtual runtime::Awaitable<void> submap(std::string name) = 0;
    // The clipboard only, never marked sensitive.
    virtual runtime::Awaitable<void> copy(std::string text) = 0;
    // Into the window that has focus now. With `ready`, nothing on the
    // desktop changes before it is set; the compositor may be read meanwhile.
    // `focused` is what active_target answered the caller just before, when
    // it asked: the paste's window, not read again.
    virtual runtime::Awaitable<void> paste(std::string text, std::string shortcut, bool submit, bool private_paste,
                                           CancelFlag cancel, std::optional<runtime::Event> ready,
                                           std::optional<Json> focused) = 0;
    virtual runtime::Awaitable<void> paste_into(std::string address, std::string text, std::string shortcut,
                                                bool submit, bool private_paste, CancelFlag cancel) = 0;
    virtual runtime::Awaitable<void> focus_window(std::string address) = 0;
    virtual runtime::Awaitable<void> focus_window_with_title(std::string marker) = 0;
    virtual runtime::Awaitable<void> close_window_with_title(std::string marker) = 0;
    virtual runtime::Awaitable<bool> has_window_with_title(std::string marker) = 0;
    // Blocks the calling thread: until the launcher has started, or for the
    // setup page until its window is there.
    virtual void open(std::uint16_t port, std::string route) = 0;
};

}  // namespace kivo::desktop_port

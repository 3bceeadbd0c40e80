/*
 * Declares the port implementation that talks to the running desktop session. With no data
 * members, concurrent calls share nothing through the object, and whatever a call needs lives in
 * its own coroutine frame.
 */
#pragma once
// The desktop port over the real desktop: Hyprland, wl-clipboard, the
// accessibility probe, the focused-text provider, the screen-context
// collection and the page opener. It keeps nothing between calls.

#include "desktop_port/port.hpp"

namespace kivo::desktop_port {

// Each method is marked `override`, so a changed signature in `DesktopPort` fails to compile here
// instead of leaving a stale overload behind.
class SystemDesktop final : public DesktopPort {
public:
    runtime::Awaitable<Json> focused_text() override;
    runtime::Awaitable<Json> context(bool accessibility) override;
    runtime::Awaitable<Json> active_target() override;
    runtime::Awaitable<Json> collect_context(Json target, std::vector<std::string> rejected_terms) override;
    runtime::Awaitable<void> submap(std::string name) override;
    runtime::Awaitable<void> copy(std::string text) override;
    // An empty `cancel` is allowed and means that no flag can stop the paste. `ready` and
    // `focused` are handed on even when empty.
    runtime::Awaitable<void> paste(std::string text, std::string shortcut, bool submit, bool private_paste,
                                   CancelFlag cancel, std::optional<runtime::Event> ready,
                                   std::optional<Json> focused) override;
    runtime::Awaitable<void> paste_into(std::string address, std::string text, std::string shortcut, bool submit,
                                        bool private_paste, CancelFlag cancel) override;
    runtime::Awaitable<void> focus_window(std::string address) override;
    runtime::Awaitable<void> focus_window_with_title(std::string marker) override;
    runtime::Awaitable<void> close_window_with_title(std::string marker) override;
    runtime::Awaitable<bool> has_window_with_title(std::string marker) override;
    // The one operation that returns no awaitable, so it cannot be suspended or awaited.
    void open(std::uint16_t port, std::string route) override;
};

}  // namespace kivo::desktop_port

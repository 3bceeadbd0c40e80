#pragma once
// A desktop for engine tests that answers every operation at once and does
// nothing; a test overrides the operations it watches or steers.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "desktop_port/port.hpp"

namespace kivo::test {

class QuietDesktop : public desktop_port::DesktopPort {
public:
    runtime::Awaitable<Json> focused_text() override { co_return Json{{"status", "unavailable"}}; }
    runtime::Awaitable<Json> context(bool) override { co_return Json::object(); }
    runtime::Awaitable<Json> active_target() override { co_return Json::object(); }
    runtime::Awaitable<Json> collect_context(Json, std::vector<std::string>) override { co_return Json::object(); }
    runtime::Awaitable<void> submap(std::string) override { co_return; }
    runtime::Awaitable<void> copy(std::string) override { co_return; }
    runtime::Awaitable<void> paste(std::string, std::string, bool, bool, desktop_port::CancelFlag,
                                   std::optional<runtime::Event>, std::optional<Json>) override {
        co_return;
    }
    runtime::Awaitable<void> paste_into(std::string, std::string, std::string, bool, bool,
                                        desktop_port::CancelFlag) override {
        co_return;
    }
    runtime::Awaitable<void> focus_window(std::string) override { co_return; }
    runtime::Awaitable<void> focus_window_with_title(std::string) override { co_return; }
    runtime::Awaitable<void> close_window_with_title(std::string) override { co_return; }
    runtime::Awaitable<bool> has_window_with_title(std::string) override { co_return false; }
    void open(std::uint16_t, std::string) override {}
};

// Records what a session's end does on the desktop, in order: "submap
// <name>", "paste <text>", "open <port> <route>" (refused while open_fails).
class PageDesktop final : public QuietDesktop {
public:
    runtime::Awaitable<void> submap(std::string name) override {
        record("submap " + name);
        co_return;
    }
    runtime::Awaitable<void> paste(std::string text, std::string, bool, bool, desktop_port::CancelFlag,
                                   std::optional<runtime::Event> ready, std::optional<Json>) override {
        if (ready) co_await ready->wait();
        record("paste " + text);
        co_return;
    }
    void open(std::uint16_t port, std::string route) override {
        record("open " + std::to_string(port) + " " + route);
        if (on_open) on_open();
        if (open_fails) throw Error("Could not launch the Omarchy web app");
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // What followed `kind` in each of its calls ("paste": the texts).
    std::vector<std::string> of(std::string_view kind) {
        std::vector<std::string> out;
        const std::string prefix = std::string(kind) + " ";
        for (const auto& call : calls())
            if (call.starts_with(prefix)) out.push_back(call.substr(prefix.size()));
        return out;
    }
    std::atomic<bool> open_fails{false};
    std::function<void()> on_open;  // runs in every open; set before the session completes

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace kivo::test

#pragma once
// A desktop for engine tests that answers every operation at once and does
// nothing; a test overrides the operations it watches or steers.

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
    runtime::Awaitable<void> paste(std::string, std::string, bool, bool, desktop_port::CancelFlag) override {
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

}  // namespace kivo::test

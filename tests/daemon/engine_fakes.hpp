#pragma once
// What the engine tests share: the engine's plain answer and a capture that
// only reports.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

// The engine's answer to a request it carried out.
inline const Json kOk = Json{{"ok", true}};

// A capture as the engine sees it: its level, whether it ended by itself, and
// the length it reports when stopped. Counts its stops.
class FakeCapture final : public capture::ActiveCapture {
public:
    FakeCapture(float level, bool finished, std::uint64_t duration_ms, std::shared_ptr<std::atomic<int>> stops)
        : level_(level), finished_(finished), duration_ms_(duration_ms), stops_(std::move(stops)) {}
    float level() const override { return level_; }
    bool finished() const override { return finished_; }
    runtime::Awaitable<std::uint64_t> stop() override {
        ++*stops_;
        co_return duration_ms_;
    }

private:
    float level_;
    bool finished_;
    std::uint64_t duration_ms_;
    std::shared_ptr<std::atomic<int>> stops_;
};

}  // namespace kivo::daemon::engine

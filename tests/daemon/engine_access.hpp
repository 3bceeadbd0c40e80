#pragma once
// Places the engine state that later session steps would set. One definition
// for every engine test file of the binary.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

struct Engine::TestAccess {
    static void session(Engine& e, store::SessionRecord record) { e.session_ = std::move(record); }
    static void continue_after(Engine& e, bool on) { e.continue_after_ = on; }
    static bool continue_after(const Engine& e) { return e.continue_after_; }
    static void pipeline(Engine& e, runtime::Task<void> task) { e.pipeline_ = std::move(task); }
    static void result_deadline(Engine& e, runtime::TimePoint at) { e.result_deadline_ = at; }
    static std::optional<runtime::TimePoint> result_deadline(const Engine& e) { return e.result_deadline_; }
    static void capture_mode(Engine& e, const char* mode) { e.capture_mode_ = mode; }
    static void recording(Engine& e, Recording r) { e.recording_ = std::move(r); }
    static bool recording(const Engine& e) { return e.recording_.has_value(); }
    static void pending_audio(Engine& e, std::filesystem::path wav) { e.pending_audio_ = std::move(wav); }
    static ActivationTiming& timing(Engine& e) { return e.timing_; }
    static void edit_watch(Engine& e, edit_watch::EditWatch watch) { e.edit_watch_ = std::move(watch); }
    static runtime::Awaitable<runtime::TaskScope*> scope(Engine& e) { return e.scope(); }
    static void stream(Engine& e, StreamingSession s) { e.stream_.emplace(std::move(s)); }
    static std::optional<std::string> review_capture(const Engine& e) { return e.review_capture_; }
    static void review_capture(Engine& e, std::optional<std::string> id) { e.review_capture_ = std::move(id); }
    static std::optional<std::string> composer_capture(const Engine& e) { return e.composer_capture_; }
    static void composer_capture(Engine& e, std::optional<std::string> id) { e.composer_capture_ = std::move(id); }
    static void submit_after_paste(Engine& e, bool on) { e.submit_after_paste_ = on; }
};

// The engine's answer to a request it carried out.
inline const Json kOk = Json{{"ok", true}};

// A capture as the engine sees it: its level, whether it ended by itself, and
// the length it reports when stopped. Counts its stops.
class FakeCapture final : public ActiveCapture {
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

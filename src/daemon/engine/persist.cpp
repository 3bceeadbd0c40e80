// Saving the session: its history row, its performance row, its audio.

#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "daemon/engine/engine.hpp"
#include "store/performance.hpp"
#include "store/store.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kTarget = "kivo::daemon::engine";

// The performance row's fields as the session_metrics event logs them.
constexpr const char* kMetricsFields[] = {
    "schema_version",
    "session_id",
    "outcome",
    "delivery",
    "capture_mode",
    "timestamp",
    "app_version",
    "build_revision",
    "audio_duration_ms",
    "stt_backend",
    "stt_model",
    "llm_model",
    "websocket_connect_ms",
    "first_partial_ms",
    "stt_after_stop_ms",
    "correction_reasoning",
    "capture_start_ms",
    "finalize_ms",
    "stt_ms",
    "correction_ms",
    "paste_ms",
    "stop_to_ready_ms",
    "stop_to_output_ms",
};

// Whole path components: /run/kivo-1 does not hold /run/kivo-10/a.wav.
bool inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
    auto f = file.lexically_normal();
    auto d = dir.lexically_normal();
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
        if (fi == f.end() || *fi != *di) return false;
    }
    return fi != f.end();
}

}  // namespace

runtime::Awaitable<void> Engine::save_session_now() {
    std::uint64_t retention_limit;
    {
        auto settings = co_await app_.settings->read();
        retention_limit = settings->retention_limit;
    }
    std::error_code ec;
    session_->audio_retained =
        session_->settings.archive_enabled && pending_audio_ && std::filesystem::exists(*pending_audio_, ec);
    auto record = *session_;
    auto audio = pending_audio_;
    co_await app_.repository.save_session(std::move(record), std::move(audio), retention_limit);
}

runtime::Awaitable<bool> Engine::persist() {
    if (!session_ || !session_->settings.history_enabled) co_return true;
    bool saved = false;
    try {
        co_await save_session_now();
        saved = true;
    } catch (...) {
        runtime::rethrow_if_aborted();
    }
    if (saved) co_return true;
    log::error(kTarget, "archive_write_failed", {{"session_id", session_->id}});
    storage_error_ = kStorageError;
    {
        auto status = co_await app_.status->write();
        status->message = kStorageError;
    }
    co_return false;
}

runtime::Awaitable<void> Engine::persist_performance() {
    if (!session_ || !session_->settings.history_enabled) co_return;
    if (performance_written_for_ == session_->id) co_return;
    auto row = store::PerformanceRecord::from_session(*session_, capture_mode_ ? *capture_mode_ : "replay");
    auto id = session_->id;
    try {
        co_await app_.repository.append_performance(row);
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::error(kTarget, "performance_write_failed", {{"session_id", id}});
        co_return;
    }
    performance_written_for_ = id;
    auto values = row.to_json();
    std::vector<log::Field> fields;
    for (const char* name : kMetricsFields) fields.emplace_back(name, values.value(name, OrderedJson()));
    log::event(log::Level::Info, kTarget, "session_metrics", fields);
}

runtime::Awaitable<void> Engine::clear_audio() {
    auto pending = std::move(pending_audio_);
    pending_audio_.reset();
    if (!pending) co_return;
    if (session_ && session_->settings.history_enabled && session_->settings.archive_enabled) {
        // The recording is kept until its archived copy exists.
        try {
            auto archived = store::audio_path(*app_.paths, session_->id);
            std::error_code ec;
            if (!std::filesystem::exists(archived, ec)) co_return;
        } catch (...) {
            co_return;
        }
    }
    if (!inside(*pending, app_.paths->runtime_dir)) co_return;
    std::error_code ec;
    std::filesystem::remove(*pending, ec);
}

}  // namespace kivo::daemon::engine

// Saving the session: its history row, its performance row, its audio.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/engine.hpp"
#include "store/performance.hpp"
#include "store/history_record.hpp"
#include "store/repository.hpp"
#include "store/store.hpp"

namespace kivo::daemon::engine {

namespace {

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

// Sets its event when the frame holding it ends, however it ends: a save in
// line that was aborted before it ran must not hold up the ones after it.
struct SavedSignal {
    explicit SavedSignal(runtime::Event e) : event(std::move(e)) {}
    SavedSignal(SavedSignal&& o) noexcept : event(std::move(o.event)) { o.event.reset(); }
    SavedSignal& operator=(SavedSignal&&) = delete;
    ~SavedSignal() {
        if (event) event->set();
    }
    std::optional<runtime::Event> event;
};

}  // namespace

struct SaveLine {
    explicit SaveLine(std::shared_ptr<HistoryLine> view) : shared(std::move(view)) {}

    // What the lists of dictations read of the line (the daemon's).
    std::shared_ptr<HistoryLine> shared;
    std::mutex mutex;
    std::uint64_t issued = 0;    // saves of either kind, numbered in issue order
    std::string latest_session;  // whose save was issued last
    std::string written;         // whose record a save last put on the disk
    std::optional<runtime::Event> last_behind;  // the end of the last save issued behind
    std::optional<runtime::Event> next_issued;  // set when the next save is numbered
    std::atomic<bool> failed = false;           // a save behind failed since last asked
    std::atomic<bool> audio_lost = false;       // ...and one of those did not keep its audio
    // Another program holds a write lock on the history file: the writes in
    // line wait for it to go, and every later one joins them there instead
    // of meeting the lock on the dictation's road.
    std::atomic<bool> held = false;
    std::optional<std::string> fault;  // of the file, met by a failed save behind (under the mutex)
    std::set<std::string> discarded;   // sessions thrown away: their saves in line are not written
    // The daemon stops: each write held by the lock tries once more, at once,
    // and is dropped if the lock still holds.
    std::atomic<bool> stopping = false;
    runtime::Event stop;

    // Numbers a save of `session`, to be issued now.
    std::uint64_t take(const std::string& session) {
        std::optional<runtime::Event> waiting;
        std::uint64_t number;
        {
            std::lock_guard lock(mutex);
            latest_session = session;
            number = ++issued;
            waiting = std::exchange(next_issued, std::nullopt);
        }
        if (waiting) waiting->set();
        return number;
    }
    // Set as soon as a save after the one just numbered is.
    runtime::Event watch_next() {
        std::lock_guard lock(mutex);
        next_issued.emplace();
        return *next_issued;
    }
    bool superseded(std::uint64_t number, const std::string& session) {
        std::lock_guard lock(mutex);
        return issued > number && latest_session == session;
    }
    void mark_written(const std::string& session) {
        std::lock_guard lock(mutex);
        written = session;
    }
    bool is_written(const std::string& session) {
        std::lock_guard lock(mutex);
        return written == session;
    }
    void discard(const std::string& session) {
        std::lock_guard lock(mutex);
        discarded.insert(session);
    }
    bool is_discarded(const std::string& session) {
        std::lock_guard lock(mutex);
        return discarded.contains(session);
    }
};

namespace {

// How long a save behind of a record already on the disk waits for a later
// save of it. The end of a dictation issues two or three saves within a few
// milliseconds (the transcript, the correction decision, the paste attempted),
// and the last one, awaited before the paste changes the desktop, had to wait
// for the others to be written first. A crash in the pause loses only what
// changed since the record's last save, never the session.
constexpr auto kSaveBehindPause = std::chrono::milliseconds(10);

struct SaveSnapshot {
    store::SessionRecord record;
    std::optional<std::filesystem::path> audio;
    std::uint64_t retention_limit = 0;
    bool audio_archived = false;  // the recording is the session's archived WAV
};

// Whether the session's recording is its WAV in the archive, which the
// engine never deletes: with a history row of the session on the disk, the
// pruning keeps it and the next start's recovery (or the history) finds it.
// A recording in the runtime directory is deleted when the session's audio
// is cleared.
bool audio_archived(const config::Paths& paths, const store::SessionRecord& record,
                    const std::optional<std::filesystem::path>& audio) {
    if (!record.audio_retained || !audio) return false;
    try {
        return audio->lexically_normal() == store::audio_path(paths, record.id).lexically_normal();
    } catch (const std::exception&) {
        return false;  // an id the archive has no name for
    }
}

// How often the writes held up by another program's lock try again. Each try
// waits only briefly for the lock, so the history's other operations (the
// tray's list, a double-tap paste) go on between tries.
constexpr auto kLockRetry = std::chrono::milliseconds(250);
// How often a save waiting for the saves behind looks whether they met a lock.
constexpr auto kLockLook = std::chrono::milliseconds(20);
// How long the daemon's stop gives the writes in line to end: each held by a
// lock tries once more, briefly, so this is ample unless the disk hangs.
constexpr auto kLineEndLimit = std::chrono::seconds(3);
// How long the line's tasks that outlived that may take to end once aborted.
constexpr auto kLineAbortLimit = std::chrono::seconds(1);

using LockWait = store::repository::Repository::LockWait;

// The history's own account of a failed write, for the log.
std::string failure_text(const config::Paths& paths, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // The recording's copy, not the history file, failed.
        if (std::string_view(e.what()) == store::kAudioArchiveFailed) return e.what();
        return store::database::history_error(paths, e).message();
    } catch (...) {
        return "unknown error";
    }
}

// The history's account of a failure of the file itself (damaged, not to
// be opened, not writable), for the status; none for any other failure.
std::optional<std::string> file_fault(const config::Paths& paths, std::exception_ptr failure) {
    using Cause = store::sqlite::Failure::Cause;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        auto sqlite = find_error<store::sqlite::Failure>(e);
        if (sqlite && (sqlite->cause() == Cause::Damaged || sqlite->cause() == Cause::CannotOpen ||
                       sqlite->cause() == Cause::ReadOnly)) {
            return store::database::history_error(paths, e).message();
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool is_locked(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return store::database::is_locked(e);
    } catch (...) {
        return false;
    }
}

// Marks the line held by the lock `failure` met, and says so once: in the log
// with the file and its cause, and in the status unless it shows another
// message.
runtime::Awaitable<void> hold_line(SaveLine& line, const App& app, std::exception_ptr failure) {
    if (line.held.exchange(true)) co_return;
    log::warn(kTarget, "history_locked", {{"error", failure_text(*app.paths, failure)}});
    auto status = co_await app.status->write();
    if (!status->message) status->message = kHistoryLocked;
}

// The line is clear again: its lock warning goes.
runtime::Awaitable<void> release_line(SaveLine& line, const App& app) {
    if (!line.held.exchange(false)) co_return;
    log::info(kTarget, "history_lock_released");
    auto status = co_await app.status->write();
    if (status->message == kHistoryLocked) status->message.reset();
}

struct WriteOutcome {
    std::exception_ptr failure;  // null: written, or no longer wanted
    bool dropped = false;        // the daemon stopped while the lock held
};

// `write()` until it is done or fails for another reason than another
// program's lock on the file, trying again while that lock holds for as long
// as `wanted()` says the write is still needed, and once more, at once, when
// the daemon stops.
runtime::Awaitable<WriteOutcome> write_through_lock(SaveLine& line, const App& app,
                                                    std::function<runtime::Awaitable<void>()> write,
                                                    std::function<bool()> wanted) {
    while (true) {
        const bool last_try = line.stopping;
        std::exception_ptr failure;
        try {
            co_await write();
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
        }
        if (!failure) {
            co_await release_line(line, app);
            co_return WriteOutcome{};
        }
        if (!is_locked(failure)) co_return WriteOutcome{.failure = failure};
        co_await hold_line(line, app, failure);
        if (last_try) co_return WriteOutcome{.failure = failure, .dropped = true};
        (void)co_await line.stop.wait_for(kLockRetry);
        if (!wanted()) co_return WriteOutcome{};
    }
}

runtime::Awaitable<void> save_in_line(std::shared_ptr<SaveLine> line, SavedSignal saved,
                                      std::optional<runtime::Event> before, runtime::Event next_issued,
                                      std::uint64_t number, App app, SaveSnapshot snapshot) {
    if (before) co_await before->wait();
    if (line->is_written(snapshot.record.id)) co_await next_issued.wait_for(kSaveBehindPause);
    if (line->superseded(number, snapshot.record.id) || line->is_discarded(snapshot.record.id)) co_return;
    auto id = snapshot.record.id;
    const bool audio_kept = snapshot.audio_archived && line->is_written(id);
    bool written = false;
    std::function<runtime::Awaitable<void>()> write = [&]() -> runtime::Awaitable<void> {
        co_await app.repository.save_session(snapshot.record, snapshot.audio, snapshot.retention_limit,
                                             LockWait::Brief);
        written = true;
    };
    // A later save of the session, issued while this one waited, carries it.
    std::function<bool()> wanted = [&] { return !line->superseded(number, id); };
    auto writing = write_through_lock(*line, app, std::move(write), std::move(wanted));
    auto outcome = co_await std::move(writing);
    if (written) {
        line->mark_written(id);
        line->shared->settled(id, number);
        co_return;
    }
    // Dropped: the stop names what still waits.
    if (!outcome.failure || outcome.dropped) co_return;
    auto failure = outcome.failure;
    line->shared->settled(id, number);
    // Marked before it is logged: whoever reads the log may look at the next
    // phase at once, and must find the failure there.
    if (!audio_kept) line->audio_lost = true;
    if (auto fault = file_fault(*app.paths, failure)) {
        std::lock_guard lock(line->mutex);
        line->fault = std::move(fault);
    }
    line->failed = true;
    log::error(kTarget, "archive_write_failed", {{"session_id", id}, {"error", failure_text(*app.paths, failure)}});
}

// The session_metrics event of a performance row written.
void log_metrics(const store::PerformanceRecord& row) {
    auto values = row.to_json();
    std::vector<log::Field> fields;
    for (const char* name : kMetricsFields) fields.emplace_back(name, values.value(name, OrderedJson()));
    log::event(log::Level::Info, kTarget, "session_metrics", fields);
}

runtime::Awaitable<void> append_in_line(std::shared_ptr<SaveLine> line, SavedSignal saved,
                                        std::optional<runtime::Event> before, App app, store::PerformanceRecord row) {
    if (before) co_await before->wait();
    std::function<runtime::Awaitable<void>()> write = [&]() -> runtime::Awaitable<void> {
        co_await app.repository.append_performance(row, LockWait::Brief);
    };
    auto writing = write_through_lock(*line, app, std::move(write), [] { return true; });
    auto outcome = co_await std::move(writing);
    if (!outcome.failure) {
        log_metrics(row);
        co_return;
    }
    log::error(kTarget, outcome.dropped ? "performance_row_dropped" : "performance_write_failed",
               {{"session_id", row.session_id}, {"error", failure_text(*app.paths, outcome.failure)}});
}

// Another write of the history, in its place behind the saves issued before
// it; `failed`, when given, names its failure in the log.
runtime::Awaitable<void> write_in_line(std::shared_ptr<SaveLine> line, SavedSignal done,
                                       std::optional<runtime::Event> before, App app,
                                       std::function<runtime::Awaitable<void>(LockWait)> write,
                                       std::optional<Engine::WriteFailure> failed) {
    if (before) co_await before->wait();
    std::function<runtime::Awaitable<void>()> brief = [&] { return write(LockWait::Brief); };
    auto writing = write_through_lock(*line, app, std::move(brief), [] { return true; });
    auto outcome = co_await std::move(writing);
    if (!outcome.failure || !failed) co_return;
    log::warn(failed->target, failed->event,
              {{"session_id", failed->session_id}, {"error", failure_text(*app.paths, outcome.failure)}});
}

// The start-up's history work put off by another program's lock: first in
// line, so the sessions of this run are saved after it.
runtime::Awaitable<void> recover_in_line(std::shared_ptr<SaveLine> line, SavedSignal done, App app,
                                         DeferredHistoryWork work) {
    // The sessions dictated meanwhile wait behind: their recordings stay.
    store::AudioInUse in_use = [shared = line->shared](std::string_view id) { return shared->waiting(id); };
    std::function<runtime::Awaitable<void>()> write = [&]() -> runtime::Awaitable<void> {
        auto op = [run = work.run, in_use](store::database::Kept& history) { run(history, in_use); };
        co_await app.repository.run_on_history(std::move(op), LockWait::Brief);
    };
    auto writing = write_through_lock(*line, app, std::move(write), [] { return true; });
    auto outcome = co_await std::move(writing);
    if (outcome.dropped) {
        // The next start finds the same sessions and does it then.
        log::warn(kTarget, "history_recovery_postponed");
    } else if (outcome.failure) {
        log::error(kTarget, "history_recovery_failed", {{"error", failure_text(*app.paths, outcome.failure)}});
    } else {
        log::info(kTarget, "history_recovery_finished");
    }
}

}  // namespace

runtime::Awaitable<void> Engine::save_session_now(LockWait wait) {
    std::uint64_t retention_limit;
    {
        auto settings = co_await app_.settings->read();
        retention_limit = settings->retention_limit;
    }
    std::error_code ec;
    live_.session->audio_retained = live_.session->settings.archive_enabled && live_.pending_audio &&
                                    std::filesystem::exists(*live_.pending_audio, ec);
    auto record = *live_.session;
    auto audio = live_.pending_audio;
    co_await app_.repository.save_session(std::move(record), std::move(audio), retention_limit, wait);
}

SaveLine& Engine::line() {
    if (!save_line_) save_line_ = std::make_shared<SaveLine>(app_.history_line);
    return *save_line_;
}

runtime::Awaitable<runtime::TaskScope*> Engine::line_scope() {
    if (!line_tasks_) line_tasks_ = std::make_unique<runtime::TaskScope>(co_await runtime::asio::this_coro::executor);
    co_return line_tasks_.get();
}

runtime::Awaitable<void> Engine::persist_behind() {
    if (!live_.session || !live_.session->settings.history_enabled) co_return;
    auto& saves = line();
    SaveSnapshot snapshot;
    {
        auto settings = co_await app_.settings->read();
        snapshot.retention_limit = settings->retention_limit;
    }
    std::error_code ec;
    live_.session->audio_retained = live_.session->settings.archive_enabled && live_.pending_audio &&
                                    std::filesystem::exists(*live_.pending_audio, ec);
    snapshot.record = *live_.session;
    snapshot.audio = live_.pending_audio;
    snapshot.audio_archived = audio_archived(*app_.paths, *live_.session, live_.pending_audio);
    const auto number = saves.take(live_.session->id);
    // Offered again as it will be stored, until it is.
    app_.history_line->issued(number, store::history_record(snapshot.record));
    auto next_issued = saves.watch_next();
    runtime::Event saved;
    auto before = std::exchange(saves.last_behind, saved);
    auto* tasks = co_await line_scope();
    tasks->spawn(save_in_line(save_line_, SavedSignal(saved), std::move(before), std::move(next_issued), number, app_,
                              std::move(snapshot)))
        .detach();
}

runtime::Awaitable<void> Engine::write_history(std::function<runtime::Awaitable<void>(LockWait)> write,
                                               std::optional<WriteFailure> failed, std::optional<std::string> after) {
    auto& saves = line();
    // A session still in line has no row yet for the write to change.
    const bool behind = history_held() || (after && app_.history_line->label(*after));
    if (!behind) {
        std::exception_ptr failure;
        try {
            co_await write(LockWait::Brief);
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
        }
        if (!failure) co_return;
        if (!is_locked(failure)) {
            if (failed)
                log::warn(failed->target, failed->event,
                          {{"session_id", failed->session_id}, {"error", failure_text(*app_.paths, failure)}});
            co_return;
        }
        co_await hold_line(saves, app_, failure);
    }
    runtime::Event done;
    auto before = std::exchange(saves.last_behind, done);
    auto* tasks = co_await line_scope();
    tasks->spawn(write_in_line(save_line_, SavedSignal(done), std::move(before), app_, std::move(write),
                               std::move(failed)))
        .detach();
}

void Engine::discard_saves(const std::string& session_id) {
    line().discard(session_id);
    app_.history_line->forget(session_id);
}

runtime::Awaitable<void> Engine::recover_behind() {
    auto deferred = app_.history_line->take_deferred();
    if (!deferred) co_return;
    auto& saves = line();
    co_await hold_line(saves, app_, deferred->failure);
    runtime::Event done;
    saves.last_behind = done;
    auto* tasks = co_await line_scope();
    tasks->spawn(recover_in_line(save_line_, SavedSignal(done), app_, std::move(*deferred))).detach();
}

runtime::Awaitable<void> Engine::finish_line() {
    if (save_line_) {
        save_line_->stopping = true;
        save_line_->stop.set();
        if (auto last = save_line_->last_behind) (void)co_await last->wait_for(kLineEndLimit);
    }
    if (line_tasks_) (void)co_await line_tasks_->close(kLineAbortLimit);
    // Promised to be saved once the lock went; the user reads here which
    // were not.
    for (const auto& id : app_.history_line->waiting_ids()) {
        log::error(kTarget, "unsaved_session_dropped",
                   {{"session_id", id}, {"reason", "another program still held the history file"}});
        app_.history_line->forget(id);
    }
}

std::optional<Engine::FailedBehind> Engine::save_failed_behind() {
    if (!save_line_ || !save_line_->failed.exchange(false)) return std::nullopt;
    FailedBehind failed{.audio_kept = !save_line_->audio_lost.exchange(false)};
    std::lock_guard lock(save_line_->mutex);
    failed.fault = std::exchange(save_line_->fault, std::nullopt);
    return failed;
}

bool Engine::history_held() const { return save_line_ && save_line_->held; }

const std::optional<std::string>& Engine::storage_notice() const {
    static const std::optional<std::string> locked = std::string(kHistoryLocked);
    return history_held() ? locked : storage_error_;
}

runtime::Awaitable<bool> Engine::persist(Durability durability) {
    if (!live_.session || !live_.session->settings.history_enabled) co_return true;
    const bool on_disk = durability == Durability::OnDisk;
    // While another program holds the file the save joins the line that
    // waits for it; only a save that must be on the disk before its step
    // goes on is refused at once instead.
    if (history_held()) {
        if (on_disk) co_return false;
        co_await persist_behind();
        co_return true;
    }
    auto& saves = line();
    // Numbered first, so a save behind of this session still waiting for its
    // turn leaves the disk to this one.
    const auto number = saves.take(live_.session->id);
    if (auto behind = std::exchange(saves.last_behind, std::nullopt)) {
        // A save behind that meets the lock stays in line until it goes:
        // then this one goes behind it instead of waiting.
        while (!co_await behind->wait_for(kLockLook)) {
            if (!history_held()) continue;
            if (!saves.last_behind) saves.last_behind = behind;
            if (on_disk) co_return false;
            co_await persist_behind();
            co_return true;
        }
    }
    if (auto failed = save_failed_behind()) {
        storage_error_ = storage_warning(storage_error_, failed->audio_kept, failed->fault);
        auto status = co_await app_.status->write();
        status->message = storage_error_;
    }
    const bool row_stored = saves.is_written(live_.session->id);
    std::exception_ptr failure;
    try {
        co_await save_session_now(on_disk ? LockWait::Patient : LockWait::Brief);
    } catch (...) {
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    if (!failure) {
        saves.mark_written(live_.session->id);
        app_.history_line->settled(live_.session->id, number);
        co_return true;
    }
    if (!on_disk && is_locked(failure)) {
        // Kept in the line, written once the lock goes; the dictation goes on.
        co_await hold_line(saves, app_, failure);
        co_await persist_behind();
        co_return true;
    }
    log::error(kTarget, "archive_write_failed",
               {{"session_id", live_.session->id}, {"error", failure_text(*app_.paths, failure)}});
    app_.history_line->settled(live_.session->id, number);
    // The warning promises the audio back only when it really stays.
    const bool audio_kept = row_stored && audio_archived(*app_.paths, *live_.session, live_.pending_audio);
    storage_error_ = storage_warning(storage_error_, audio_kept, file_fault(*app_.paths, failure));
    {
        auto status = co_await app_.status->write();
        status->message = storage_error_;
    }
    co_return false;
}

runtime::Awaitable<void> Engine::persist_performance() {
    if (!live_.session || !live_.session->settings.history_enabled) co_return;
    if (live_.performance_written_for == live_.session->id) co_return;
    auto row =
        store::PerformanceRecord::from_session(*live_.session, live_.capture_mode ? *live_.capture_mode : "replay");
    auto id = live_.session->id;
    if (!history_held()) {
        std::exception_ptr failure;
        try {
            co_await app_.repository.append_performance(row, LockWait::Brief);
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
        }
        if (!failure) {
            live_.performance_written_for = id;
            log_metrics(row);
            co_return;
        }
        if (!is_locked(failure)) {
            log::error(kTarget, "performance_write_failed",
                       {{"session_id", id}, {"error", failure_text(*app_.paths, failure)}});
            co_return;
        }
        co_await hold_line(line(), app_, failure);
    }
    // Behind the session's own saves, which wait for the same lock.
    live_.performance_written_for = id;
    runtime::Event appended;
    auto before = std::exchange(line().last_behind, appended);
    auto* tasks = co_await line_scope();
    tasks->spawn(append_in_line(save_line_, SavedSignal(appended), std::move(before), app_, std::move(row))).detach();
}

runtime::Awaitable<void> Engine::clear_audio() {
    auto pending = std::move(live_.pending_audio);
    live_.pending_audio.reset();
    if (!pending) co_return;
    if (live_.session && live_.session->settings.history_enabled && live_.session->settings.archive_enabled) {
        // The recording is kept until its archived copy exists.
        try {
            auto archived = store::audio_path(*app_.paths, live_.session->id);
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

/*
 * Routes a control request either to a direct answer from the history or to the engine's channel.
 * Two read-only queries are answered here from the status and the stored dictations; the rest
 * travel in an envelope with a one-shot reply, which is awaited until an answer, a deadline or the
 * caller's abandonment. The history helpers combine the repository with saves still waiting to be
 * written, and serve the engine's copy actions as well as the queries.
 */
#include "daemon/dispatch.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "protocol/reply.hpp"
#include "runtime/select.hpp"

namespace kivo::daemon {

namespace {

using protocol::Action;
using protocol::Phase;

constexpr std::size_t kRecentDictations = 10;
constexpr std::size_t kPreviewScalars = 120;

bool in_progress(Phase p) {
    switch (p) {
        case Phase::Recording:
        case Phase::Testing:
        case Phase::Transcribing:
        case Phase::Correcting:
        case Phase::Planning:
        case Phase::Executing:
        case Phase::Fallback:
        case Phase::Pasting:
            return true;
        default:
            return false;
    }
}

bool has_text(const std::optional<std::string>& text) { return text && !unicode::is_blank(*text); }

runtime::Awaitable<Json> last_transcription_available(const App& app) {
    std::optional<std::string> exclude;
    {
        // The inner block gives up the status before the history is read, so a slow read does not
        // hold it.
        auto status = co_await app.status->read();
        exclude = status->session_id;
    }
    bool available = false;
    try {
        auto record = co_await latest_eligible_dictation(app, exclude);
        available = record && (has_text(record->corrected_text) || has_text(record->raw_text));
    } catch (...) {
        runtime::rethrow_if_aborted();
        // A store failure reads as "nothing to copy".
    }
    co_return Json{{"last_transcription_available", available}, {"ok", true}};
}

runtime::Awaitable<Json> recent_dictations(const App& app) {
    std::optional<std::string> exclude;
    {
        auto status = co_await app.status->read();
        // A finished session stays in the list; one still in progress is left out, because its
        // text may yet change.
        if (in_progress(status->phase)) exclude = status->session_id;
    }
    std::vector<store::layout::LabelRecord> records;
    try {
        records = co_await recent_eligible_dictations(app, exclude, kRecentDictations);
    } catch (const Error& e) {
        co_return protocol::error_reply(e.message());
    } catch (const std::exception& e) {
        co_return protocol::error_reply(e.what());
    }
    Json list = Json::array();
    for (const auto& r : records)
        list.push_back(Json{{"id", r.id}, {"preview", dictation_preview(r.corrected_text, r.raw_text)}});
    co_return Json{{"dictations", std::move(list)}, {"ok", true}};
}

runtime::Awaitable<std::optional<Json>> ask_engine(const App& app, protocol::Request request,
                                                   runtime::Event abandon,
                                                   std::optional<runtime::TimePoint> give_up_at) {
    // PrepareRestart gets no engine limit, though a caller's own `give_up_at` still bounds it.
    bool unlimited = request.action == Action::PrepareRestart;
    auto [reply_tx, reply_rx] = runtime::oneshot<Json>();
    engine::envelope::Request message{std::move(request), runtime::Clock::now(), std::move(reply_tx)};
    if (app.tx.send_or_refusal(engine::Envelope(std::move(message)))) co_return protocol::error_reply(kBusyReply);
    runtime::SelectOptions wait;
    if (!unlimited) wait.deadline = runtime::Clock::now() + app.limits.engine_reply;
    // Remembers whose deadline is in force, because select reports both alike. With an engine
    // limit 10 s away and `give_up_at` 4 s away, the wait ends at 4 s as the caller's choice
    // (nullopt); with the two swapped it ends as a timed-out reply. Equal times count as the
    // engine's limit.
    bool gives_up = give_up_at && (!wait.deadline || *give_up_at < *wait.deadline);
    if (gives_up) wait.deadline = give_up_at;
    auto first = co_await runtime::select(wait, reply_rx, abandon);
    if (first.index() == 1 || (first.index() == 2 && gives_up)) {
        // Index 1 is `abandon`, index 2 the deadline. Closing the receiver also hands back a reply
        // that was sent before the close.
        if (auto late = reply_rx.close()) co_return std::move(*late);
        co_return std::nullopt;
    }
    // Index 0 with an empty value means the sender went away without replying; for a restart that
    // is reported as the service having stopped.
    auto* answer = std::get_if<0>(&first);
    if (answer && *answer) co_return std::move(**answer);
    co_return protocol::error_reply(unlimited && answer ? kRestartStoppedReply : kTimedOutReply);
}

}  // namespace

runtime::Awaitable<std::vector<store::layout::LabelRecord>> recent_eligible_dictations(const App& app,
                                                                        std::optional<std::string> exclude,
                                                                        std::size_t limit) {
    // The waiting saves are taken before the file is read, so one that moves from the line to the
    // file meanwhile is still in hand. With `limit` 10 and 3 waiting, the file is asked for 13.
    auto waiting = app.history_line->labels();
    std::vector<store::layout::LabelRecord> stored;
    std::exception_ptr failure;
    try {
        // As many more as could be replaced by newer waiting saves.
        auto reading = app.repository.recent_eligible_dictations(exclude, limit + waiting.size());
        stored = co_await std::move(reading);
    } catch (...) {
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    auto merged = merge_eligible(std::move(stored), std::move(waiting), exclude, limit);
    // A failed read is forgiven when the waiting saves alone yield a result; otherwise an empty
    // list would pass for an empty history.
    if (failure && merged.empty()) std::rethrow_exception(failure);
    co_return merged;
}

runtime::Awaitable<std::optional<store::layout::LabelRecord>> latest_eligible_dictation(const App& app,
                                                                         std::optional<std::string> exclude) {
    auto found = co_await recent_eligible_dictations(app, std::move(exclude), 1);
    if (found.empty()) co_return std::nullopt;
    co_return std::move(found.front());
}

runtime::Awaitable<std::optional<store::layout::LabelRecord>> copyable_dictation(const App& app, std::string id) {
    // A waiting save settles the question alone: if it is not copyable, the older row is not
    // consulted.
    if (auto waiting = app.history_line->label(id)) {
        if (waiting->is_copyable_dictation()) co_return waiting;
        co_return std::nullopt;
    }
    co_return co_await app.repository.copyable_dictation(std::move(id));
}

// Blank corrected text falls back to the raw text; with neither set, the preview is empty.
std::string dictation_preview(const std::optional<std::string>& corrected, const std::optional<std::string>& raw) {
    const std::string* text = nullptr;
    if (has_text(corrected))
        text = &*corrected;
    else if (raw)
        text = &*raw;
    if (!text) return {};
    return unicode::truncate_scalars(*text, kPreviewScalars);
}

runtime::Awaitable<std::optional<Json>> call_unless(const App& app, protocol::Request request,
                                                    runtime::Event abandon,
                                                    std::optional<runtime::TimePoint> give_up_at) {
    try {
        request.validate();
    } catch (const Error& e) {
        co_return protocol::error_reply(e.message());
    }
    // Set before the request is queued, so the flag is up even while the engine is occupied, or
    // when the queue refuses the request.
    if (request.action == Action::Cancel || request.action == Action::Recover) app.cancel->store(true);
    switch (request.action) {
        case Action::LastTranscriptionAvailable:
            co_return co_await last_transcription_available(app);
        case Action::RecentDictations:
            co_return co_await recent_dictations(app);
        default:
            co_return co_await ask_engine(app, std::move(request), abandon, give_up_at);
    }
}

runtime::Awaitable<Json> call(const App& app, protocol::Request request) {
    // With an event that nobody sets and no `give_up_at`, call_unless has no path to nullopt,
    // which is what allows the dereference below.
    runtime::Event never;
    auto answer = co_await call_unless(app, std::move(request), never);
    co_return std::move(*answer);
}

}  // namespace kivo::daemon

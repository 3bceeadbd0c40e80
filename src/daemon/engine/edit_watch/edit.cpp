// The after-paste edit watch: starting it after a paste, polling the focused
// field while the user edits, its end, and the classification of an observed
// edit that may become a dictionary suggestion. Also the crediting of the
// dictionary terms a paste carried.
//
// Everything but the classification runs on the engine task. The
// classification asks the language model, so it runs beside the engine in
// the engine's task scope and reports back with an EditClassified message.

#include <chrono>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/dictionary_wait.hpp"
#include "daemon/engine/engine.hpp"
#include "dictionary/dictionary.hpp"
#include "edit_classification/classifier.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kEditWatchTarget = "kivo::daemon::engine::edit_watch";

// How long one edit poll may wait for the focused text field.
constexpr std::chrono::milliseconds kFocusedTextLimit{150};

// The result of one classification, as the engine logs it.
namespace classified {
constexpr const char* kSuppressed = "suppressed";
constexpr const char* kNotSpellingCorrection = "not_spelling_correction";
constexpr const char* kSuggestionsDisabled = "suggestions_disabled";
constexpr const char* kCerebrasUnavailable = "cerebras_unavailable";
constexpr const char* kNotDictionaryCorrection = "not_dictionary_correction";
constexpr const char* kQueued = "queued";
constexpr const char* kFailed = "classification_or_storage_failed";
}  // namespace classified

Json member(const Json& object, const char* key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

void log_score_update_failed() {
    log::warn(kEditWatchTarget, "dictionary_score_update_failed", {{"error", message_of(std::current_exception())}});
}

bool suggestions_on(const config::Settings& settings) {
    return settings.focused_text_enabled && settings.edit_dictionary_suggestions_enabled;
}

// What one classification owns: it outlives the poll that started it.
struct Classification {
    edit_observation::Correction correction;
    std::string inserted;  // the text as pasted; empty when the observer could not tell
    std::string now;       // what stands in its place now
    std::vector<std::string> credited_ids;
    std::string session_id;
    App app;
    std::shared_ptr<const edit_classification::Classifier> classifier;
};

// The classification's status; the first step that decides ends it.
// Classifier and dictionary errors leave no trace but the status.
runtime::Awaitable<std::string> classification_status(const Classification& c) {
    auto dictionary = c.app.dictionary();
    {
        // Held across the penalty, so a settings change waits for it.
        auto settings = co_await c.app.settings->read();
        if (suggestions_on(*settings) &&
            !co_await runtime::attempt(dictionary.penalize_reverted(c.credited_ids, c.inserted, c.now)))
            log_score_update_failed();
    }
    auto known = co_await runtime::attempt(dictionary.suppressed(c.correction.replacement));
    if (!known) co_return classified::kFailed;
    if (*known.value) co_return classified::kSuppressed;
    if (!dictionary::is_candidate(c.correction.original, c.correction.replacement))
        co_return classified::kNotSpellingCorrection;

    auto settings = co_await c.app.settings_snapshot();
    if (!suggestions_on(settings)) co_return classified::kSuggestionsDisabled;
    auto keys = co_await c.app.keys_snapshot();
    if (!keys.cerebras || !keys.soniox) co_return classified::kCerebrasUnavailable;

    std::optional<edit_observation::Correction> verdict;
    try {
        auto request = c.classifier->classify(c.app.http, std::move(keys), std::move(settings), c.correction);
        verdict = co_await std::move(request);
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return classified::kFailed;
    }
    if (!verdict) co_return classified::kNotDictionaryCorrection;

    // The user may have switched learning off while the model answered.
    auto now = co_await c.app.settings_snapshot();
    if (!suggestions_on(now)) co_return classified::kSuggestionsDisabled;
    auto added = co_await runtime::attempt(dictionary.suggest(verdict->original, verdict->replacement));
    if (!added) co_return classified::kFailed;
    co_return *added.value ? classified::kQueued : classified::kSuppressed;
}

runtime::Awaitable<void> classify_in_background(Classification c) {
    auto status = co_await classification_status(c);
    envelope::EditClassified result{.session_id = std::move(c.session_id), .status = std::move(status)};
    Envelope message(std::move(result));
    // A closed channel means the engine is gone: the result has no reader.
    co_await c.app.tx.send(std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting, polling and stopping the watch.

void Engine::watch_edit(std::optional<focused_text::Snapshot> field, std::string inserted,
                        std::vector<std::string> credited) {
    // A submitted paste left the field; a replay or an action pasted nothing
    // the user typed over.
    if (!live_.session || headless_ || live_.submit_after_paste) return;
    if (completion::is_replay(live_.session->context)) return;
    if (live_.session->mode != protocol::SessionMode::Dictation) return;
    if (!live_.session->settings.focused_text_enabled) return;

    std::optional<edit_observation::Observer> observer;
    if (field) observer = edit_observation::Observer::start(*field, inserted);
    // Without a usable field from before the paste the observer takes its
    // baseline from the first field it is shown.
    if (!observer) observer = edit_observation::Observer::without_snapshot(inserted);
    if (!observer) return;  // nothing was inserted

    auto diagnostics = observer->diagnostics(0);
    diagnostics["status"] = "awaiting_field_text";
    if (!live_.session->context.is_object()) live_.session->context = Json::object();
    live_.session->context["edit_observation"] = std::move(diagnostics);
    live_.edit_watch.emplace(edit_watch::EditWatch{
        .observer = std::move(*observer), .credited_ids = std::move(credited), .started_at = runtime::Clock::now()});
}

runtime::Awaitable<void> Engine::poll_edit() {
    if (!live_.edit_watch) co_return;
    bool focused_text_enabled;
    {
        auto settings = co_await app_.settings->read();
        focused_text_enabled = settings->focused_text_enabled;
    }
    if (!focused_text_enabled) {
        co_await stop_edit_watch("context_disabled");
        co_return;
    }

    // A slow, failed or unreadable report leaves this poll without a field.
    std::optional<focused_text::Snapshot> snapshot;
    {
        auto fetch_report = [](std::shared_ptr<desktop_port::DesktopPort> desktop) -> runtime::Awaitable<Json> {
            co_return co_await desktop->focused_text();
        };
        auto* tasks = co_await scope();
        auto fetch = tasks->spawn(fetch_report(desktop_));
        // Apart from the co_await: g++ 12 mishandles temporaries of an
        // expression that also awaits.
        bool ended = co_await fetch.wait_for(kFocusedTextLimit);
        if (ended && !fetch.error()) {
            try {
                auto report = co_await fetch.join();
                snapshot = focused_text::Snapshot::parse(report);
            } catch (...) {
                runtime::rethrow_if_aborted();
            }
        }
        fetch.abort();
    }
    if (!live_.edit_watch) co_return;

    auto elapsed = whole_ms(runtime::Clock::now() - live_.edit_watch->started_at);
    auto outcome = live_.edit_watch->observer.poll(snapshot, elapsed);
    auto diagnostics = live_.edit_watch->observer.diagnostics(elapsed);

    if (live_.session) {
        auto& context = live_.session->context;
        if (!context.is_object()) context = Json::object();
        auto& observation = context["edit_observation"];
        if (!observation.is_object()) observation = Json::object();
        auto pending = member(diagnostics, "pending_since_ms");
        if (!pending.is_null() && pending != member(observation, "pending_since_ms"))
            log::info(kEditWatchTarget, "edit_observation_changed",
                      {{"session_id", live_.session->id},
                       {"elapsed_ms", elapsed},
                       {"revision", OrderedJson(member(diagnostics, "revision"))}});
        for (auto& [key, value] : diagnostics.items()) observation[key] = value;
    }

    if (std::holds_alternative<edit_observation::Pending>(outcome)) co_return;
    if (std::holds_alternative<edit_observation::BaselineObserved>(outcome)) {
        if (live_.session) {
            live_.session->context["edit_observation"]["status"] = "observing";
            log::info(kEditWatchTarget, "edit_field_baseline_observed",
                      {{"session_id", live_.session->id}, {"elapsed_ms", elapsed}});
        }
        co_await persist();
        co_return;
    }
    if (auto* corrected = std::get_if<edit_observation::Corrected>(&outcome)) {
        co_await classify_observed_edit(std::move(corrected->correction), std::move(diagnostics), elapsed);
        co_return;
    }
    auto reason = std::string(std::get<edit_observation::Finished>(outcome).reason);
    if (reason == edit_observation::reason::kInsertionOrDeletionOnly) {
        bool suggestions;
        {
            auto settings = co_await app_.settings->read();
            suggestions = settings->edit_dictionary_suggestions_enabled;
        }
        auto edited = live_.edit_watch->observer.edited_insertion();
        if (suggestions && edited) {
            auto dictionary = app_.dictionary();
            if (!co_await runtime::attempt(
                    dictionary.penalize_reverted(live_.edit_watch->credited_ids, edited->first, edited->second)))
                log_score_update_failed();
        }
    }
    co_await stop_edit_watch(std::move(reason));
}

runtime::Awaitable<void> Engine::stop_edit_watch(std::string reason) {
    if (!live_.edit_watch) co_return;
    auto elapsed = whole_ms(runtime::Clock::now() - live_.edit_watch->started_at);
    if (reason == "new_session") {
        bool focused_text_enabled;
        {
            auto settings = co_await app_.settings->read();
            focused_text_enabled = settings->focused_text_enabled;
        }
        // An edit the user was still making when the new dictation began is
        // judged as it stands.
        if (focused_text_enabled && live_.edit_watch) {
            auto closing = live_.edit_watch->observer.finish_on_new_session(elapsed);
            if (auto* corrected = std::get_if<edit_observation::Corrected>(&closing)) {
                auto diagnostics = live_.edit_watch->observer.diagnostics(elapsed);
                co_await classify_observed_edit(std::move(corrected->correction), std::move(diagnostics), elapsed);
                co_return;
            }
        }
    }
    if (!live_.edit_watch) co_return;
    auto watch = std::move(*live_.edit_watch);
    live_.edit_watch.reset();
    auto diagnostics = watch.observer.diagnostics(elapsed);
    diagnostics["status"] = "stopped";
    diagnostics["stop_reason"] = reason;
    if (live_.session) {
        log::info(kEditWatchTarget, "edit_observation_stopped",
                  {{"session_id", live_.session->id},
                   {"stop_reason", reason},
                   {"elapsed_ms", elapsed},
                   {"baseline_observed", OrderedJson(member(diagnostics, "baseline_observed"))},
                   {"pending_edit", OrderedJson(member(diagnostics, "pending_edit"))},
                   {"stable_ms", OrderedJson(member(diagnostics, "stable_ms"))}});
        if (!live_.session->context.is_object()) live_.session->context = Json::object();
        live_.session->context["edit_observation"] = std::move(diagnostics);
    }
    co_await persist();
}

// ---------------------------------------------------------------------------
// Classification.

runtime::Awaitable<void> Engine::classify_observed_edit(edit_observation::Correction correction, Json diagnostics,
                                                        std::uint64_t elapsed_ms) {
    if (!live_.edit_watch) co_return;
    auto watch = std::move(*live_.edit_watch);
    live_.edit_watch.reset();
    auto edited = watch.observer.edited_insertion();

    Classification work{.correction = std::move(correction),
                        .inserted = edited ? std::move(edited->first) : std::string(),
                        .now = edited ? std::move(edited->second) : std::string(),
                        .credited_ids = std::move(watch.credited_ids),
                        .session_id = live_.session ? live_.session->id : std::string(),
                        .app = app_,
                        .classifier = classifier_};

    // The record keeps "classifying": the result is only logged. Without a
    // record there is nothing to write, but the edit is still learned from.
    if (live_.session) {
        diagnostics["status"] = "classifying";
        log::info(kEditWatchTarget, "edit_observation_classifying",
                  {{"session_id", live_.session->id},
                   {"elapsed_ms", elapsed_ms},
                   {"completion_reason", OrderedJson(member(diagnostics, "completion_reason"))},
                   {"stable_ms", OrderedJson(member(diagnostics, "stable_ms"))}});
        if (!live_.session->context.is_object()) live_.session->context = Json::object();
        live_.session->context["edit_observation"] = std::move(diagnostics);
        co_await persist();
    }

    auto* tasks = co_await scope();
    // The scope owns the task: it ends with the engine at the latest.
    tasks->spawn(classify_in_background(std::move(work))).detach();
}

// ---------------------------------------------------------------------------
// Crediting.

runtime::Awaitable<std::vector<std::string>> Engine::credit_paste_terms(std::string pasted) {
    bool enabled;
    {
        auto settings = co_await app_.settings->read();
        enabled = settings->dictionary_enabled;
    }
    if (!enabled) co_return std::vector<std::string>{};
    // The credit stands even when it outlasts the wait; only its ids are lost.
    try {
        auto* tasks = co_await scope();
        auto credit = [pasted = std::move(pasted)](dictionary::Service& service) {
            return service.credit_paste(pasted);
        };
        auto ids = co_await within_dictionary_wait(*tasks, app_.dictionary(), std::move(credit), "credit",
                                                  app_.limits.dictionary_wait);
        if (ids) co_return std::move(*ids);
    } catch (...) {
        runtime::rethrow_if_aborted();
        log_score_update_failed();
    }
    co_return std::vector<std::string>{};
}

}  // namespace kivo::daemon::engine

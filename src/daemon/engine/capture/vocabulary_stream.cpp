/*
 * Builds a transcription whose vocabulary hints are chosen while the audio is already flowing.
 * open_vocabulary_stream prepares the audio channel, the start signal, the selection future and a
 * stream factory, and hands them to dual_stream::run as one task. After the start signal,
 * vocabulary_future runs timed_selection as a separate task that it can abort at the deadline; the
 * two share a SharedProgress, so the stage reached is known even then. The outcome passes through
 * ready, which merges in the dictionary terms and decides whether there is anything to start an
 * enriched stream for.
 */
#include "daemon/engine/capture/vocabulary_stream.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop_port/port.hpp"
#include "dictionary/dictionary.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/endpoint.hpp"
#include "provider_http/provider_http.hpp"
#include "runtime/task.hpp"
#include "soniox/transcribe.hpp"
#include "stt/stream.hpp"
#include "vocabulary/vocabulary.hpp"

namespace kivo::daemon::engine::capture::vocabulary_stream {

namespace {

// These texts reach the session's record: vocabulary_future takes the message of a thrown error
// into the outcome, and ready copies it to the "error" field.
constexpr const char* kNoKey = "Cerebras key is not configured";
constexpr const char* kTimedOut = "vocabulary selection timed out";
constexpr const char* kRequestFailed = "vocabulary selection request failed";
// After an abort the selection ends at its next suspension.
constexpr auto kAbandonGrace = std::chrono::milliseconds(200);

// Null when the value is not an object or the path is absent, so a caller needs no checks of its
// own for a half-filled context. The result points into `value` and lives no longer than it.
const Json* at_pointer(const Json& value, const char* pointer) {
    auto p = Json::json_pointer(pointer);
    if (!value.is_object() || !value.contains(p)) return nullptr;
    return &value.at(p);
}

// Written by the selection as it goes, read by the future that bounds it
// (also after it was abandoned at the deadline).
struct SharedProgress {
    // Guards `progress`, since the selection may still be running when the future reads it. It is
    // held for short copies and assignments, not across a co_await.
    std::mutex mutex;
    Progress progress;
};

// While the selection is unfinished its collection has not reported: a
// dropped future says so, without waiting for room.
struct CollectionCancellation {
    std::string session_id;
    EngineSender engine;
    bool diagnostic = false;
    // Set only after the engine has accepted the context; until then every way out of the future,
    // an exception included, ends in the notice.
    bool finished = false;

    CollectionCancellation(std::string id, EngineSender tx, bool diagnostic)
        : session_id(std::move(id)), engine(std::move(tx)), diagnostic(diagnostic) {}
    // A copy would send a second notice from its own destructor.
    CollectionCancellation(const CollectionCancellation&) = delete;
    CollectionCancellation& operator=(const CollectionCancellation&) = delete;
    ~CollectionCancellation() {
        if (finished || !diagnostic) return;
        Json notice{{"reason", "vocabulary selection cancelled"}, {"status", "cancelled"}};
        (void)engine.send_or_refusal(Envelope(envelope::ContextCollected{session_id, std::move(notice)}));
    }
};

// Collects the screen context, reduces it and asks the model for terms. The inputs come by value
// because the task outlives the statement that spawned it. An empty list means there was nothing
// to choose from or nothing chosen; failures are thrown and turned into a status by
// vocabulary_future.
runtime::Awaitable<std::vector<std::string>> timed_selection(SelectionInputs in,
                                                             std::shared_ptr<SharedProgress> shared) {
    auto snapshot = co_await in.dictionary.snapshot();
    auto rejected = snapshot.rejected_terms();
    auto collected = co_await in.desktop->collect_context(std::move(in.context), std::move(rejected));
    {
        // Time and stage are stored as soon as the collection returns, so a deadline that strikes
        // from here on is reported as "selection exceeded startup deadline" and no longer as
        // "collection exceeded startup deadline".
        std::lock_guard lock(shared->mutex);
        shared->progress.collection_ms = stt::whole_ms(runtime::Clock::now() - in.started);
        shared->progress.stage = "selection";
    }
    // Made before `collected` is moved into the shared progress. The model is given this reduced
    // copy, while the progress keeps the full one for the diagnostic message.
    auto selector = selector_context(collected, in.redact);
    {
        std::lock_guard lock(shared->mutex);
        shared->progress.collected = std::move(collected);
    }
    auto [candidates, lines] = vocabulary::selection_inputs(selector);
    // Checked before the key: a screen with nothing to choose from ends as "empty" even when no
    // key is configured, instead of as a failure.
    if (candidates.empty() && lines.empty()) co_return std::vector<std::string>{};
    std::string key = in.key.value_or("");
    if (unicode::is_blank(key)) throw Error(kNoKey);
    auto body = vocabulary::selection_request(in.model, in.prompt, candidates, lines);
    // The request's own limit starts only here, so the outer deadline is the tighter one. If the
    // collection took 1500 ms, the model has 500 ms left, although the request alone would be
    // allowed 2 s.
    auto request =
        provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                    std::move(key), body, kSelectionDeadline,
                                    provider_http::kVocabularySelectionUserAgent);
    std::optional<provider_http::Response> response;
    // Transport errors are reduced to two fixed texts. Reading the reply happens outside this
    // block, so its errors keep their own message.
    try {
        response.emplace(co_await in.http.send(std::move(request)));
    } catch (const provider_http::TransportError& e) {
        throw Error(e.timed_out() ? kTimedOut : kRequestFailed);
    }
    auto reply = co_await provider_http::read_json(std::move(*response),
                                                   std::string(provider_http::kVocabularySelectionLabel));
    co_return vocabulary::parse_response_with_lines(reply, candidates, lines);
}

runtime::Awaitable<void> nothing() { co_return; }

}  // namespace

runtime::Awaitable<dual_stream::VocabularyReady> vocabulary_future(FutureInputs in) {
    // Created before the first wait, so that a future dropped while still waiting for the start
    // signal reports the cancellation as well.
    CollectionCancellation guard(in.session_id, in.engine, in.diagnostic);
    // Empty when the sender was dropped unsent: the capture never started, and nothing is
    // collected from the screen.
    auto signal = co_await in.start.recv();
    if (!signal) {
        co_return dual_stream::VocabularyReady{
            {}, Json{{"applied_to_transcript", false}, {"status", "cancelled"}, {"terms", Json::array()}}};
    }
    // The clock starts with the signal, so a slow microphone start takes nothing from the 2 s.
    const auto started = runtime::Clock::now();
    in.selection.started = started;
    // Shared ownership, because a task that does not end within the grace period may still write
    // here after this future has returned.
    auto shared = std::make_shared<SharedProgress>();

    SelectionOutcome outcome;
    auto executor = co_await runtime::asio::this_coro::executor;
    auto work = timed_selection(std::move(in.selection), shared);
    auto task = runtime::spawn(executor, std::move(work));
    bool ended = co_await task.wait_until(started + kSelectionDeadline);
    if (!ended) {
        // The abort is followed by a short wait so that the task can normally wind down first. The
        // result is "timeout" either way, even if the terms arrive during that wait.
        task.abort();
        (void)co_await task.wait_for(kAbandonGrace);
        std::lock_guard lock(shared->mutex);
        outcome.status = "timeout";
        outcome.error = shared->progress.stage + " exceeded startup deadline";
    } else {
        try {
            outcome.terms = co_await task.join();
        } catch (...) {
            // An abort of this future has to pass through; caught here, it would be recorded as a
            // failed selection and the future would carry on.
            runtime::rethrow_if_aborted();
            outcome.status = "failed";
            outcome.error = message_of(std::current_exception());
        }
    }
    Progress progress;
    {
        // Works on a copy from here on, so the lock is not held while the engine message waits for
        // room.
        std::lock_guard lock(shared->mutex);
        progress = shared->progress;
    }

    if (in.diagnostic) {
        Json value = progress.collected
                         ? *progress.collected
                         : Json{{"reason", "vocabulary collection deadline exceeded"}, {"status", "timeout"}};
        auto send = in.engine.send(Envelope(envelope::ContextCollected{in.session_id, std::move(value)}));
        // When the engine refuses the context the guard stays armed and tries its notice on the
        // way out.
        if (co_await std::move(send)) guard.finished = true;
    }
    co_return ready(outcome, progress, in.dictionary_terms, in.model, stt::whole_ms(runtime::Clock::now() - started));
}

// Screen terms come first and take the dictionary's spelling when the keys match. If "kivo" and
// "Kivo" share a key, selected {"kivo", "Rhea"} with dictionary {"Kivo", "Oslo"} gives screen
// {"Kivo", "Rhea"}, dictionary {"Oslo"} and terms {"Kivo", "Rhea", "Oslo"}. Blank and overlong
// terms are dropped, not shortened.
Merged merge_dictionary_terms(std::vector<std::string> selected, std::vector<std::string> dictionary) {
    auto fits = [](const std::string& term, std::size_t chars) {
        return !unicode::is_blank(term) && unicode::scalar_count(term) <= chars;
    };
    // From key to spelling; emplace keeps the first entry, so of two dictionary terms with one key
    // the earlier spelling counts.
    std::map<std::string, std::string> spelling;
    for (const auto& term : dictionary)
        if (fits(term, kDictionaryTermChars)) spelling.emplace(dictionary::key(term), term);

    Merged out;
    // Shared by both loops: it removes repeats within each list and keeps a dictionary term from
    // following its screen twin.
    std::set<std::string> seen;
    for (auto& term : selected) {
        if (!fits(term, kScreenTermChars)) continue;
        auto key = dictionary::key(term);
        if (!seen.insert(key).second) continue;
        auto known = spelling.find(key);
        out.screen.push_back(known != spelling.end() ? known->second : std::move(term));
    }
    out.terms = out.screen;
    for (auto& term : dictionary) {
        // Counts the terms actually appended. With 130 usable, distinct dictionary terms of which
        // 10 already stand among the screen terms, 100 of the other 120 are added.
        if (out.dictionary.size() >= kDictionaryTerms) break;
        if (!fits(term, kDictionaryTermChars) || !seen.insert(dictionary::key(term)).second) continue;
        out.terms.push_back(term);
        out.dictionary.push_back(std::move(term));
    }
    return out;
}

// Compares keys, so a term that differs only in spelling is no new hint. An empty screen list
// gives false.
bool adds_screen_hints(const std::vector<std::string>& screen, const std::vector<std::string>& dictionary) {
    std::set<std::string> keys;
    for (const auto& term : dictionary) keys.insert(dictionary::key(term));
    for (const auto& term : screen)
        if (!keys.count(dictionary::key(term))) return true;
    return false;
}

// Turns the outcome into a status word and the terms to use. Screen terms {"Kivo"} against a
// dictionary holding "Kivo" give "already_in_dictionary". After a timeout or failure there are no
// screen terms, and the object lists dictionary terms alone. Its deadline_ms repeats
// kSelectionDeadline as a literal, so the two have to change together.
dual_stream::VocabularyReady ready(const SelectionOutcome& outcome, const Progress& progress,
                                   const std::vector<std::string>& dictionary_terms, const std::string& model,
                                   std::uint64_t selection_ms) {
    std::string status = outcome.terms ? (outcome.terms->empty() ? "empty" : "selected") : outcome.status;
    auto merged = merge_dictionary_terms(outcome.terms.value_or(std::vector<std::string>{}), dictionary_terms);
    bool adds = adds_screen_hints(merged.screen, dictionary_terms);
    if (status == "selected") {
        if (merged.screen.empty()) status = "empty_after_provider_limits";
        else if (!adds) status = "already_in_dictionary";
    }
    Json source_status;
    Json dictionary_status;
    if (progress.collected) {
        if (progress.collected->is_object() && progress.collected->contains("status"))
            source_status = progress.collected->at("status");
        if (auto* filter = at_pointer(*progress.collected, "/ocr/result/dictionary_filter/status"))
            dictionary_status = *filter;
    }
    bool failed = status == "failed" || status == "timeout";
    Json object{
        {"applied_to_transcript", false},
        {"collection_ms", progress.collection_ms ? Json(*progress.collection_ms) : Json()},
        {"deadline_ms", 2000},
        {"dictionary_status", dictionary_status},
        {"dictionary_terms", merged.dictionary},
        {"error", failed && outcome.error ? Json(*outcome.error) : Json()},
        {"model", model},
        {"request_sent", false},
        {"screen_terms", merged.screen},
        {"selection_ms", selection_ms},
        {"source_status", source_status},
        {"status", status},
        {"terms", merged.terms},
    };
    // Without a new screen term the list is empty and no enriched stream starts, since the plain
    // one already uses the dictionary; the object still shows the merged terms.
    return dual_stream::VocabularyReady{adds ? merged.terms : std::vector<std::string>{}, std::move(object)};
}

// Rebuilds the context from two parts instead of deleting from it, so any other field stays
// behind. The text is split into lines and joined again: "ab\r\ncd\n" becomes "ab\ncd", as the
// carriage return goes and the final newline opens no further line.
Json selector_context(const Json& collected, bool redact) {
    std::string text;
    if (auto* value = at_pointer(collected, "/ocr/result/text"); value && value->is_string()) {
        const auto& all = value->get_ref<const std::string&>();
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\n', start);
            bool ended = end != std::string::npos;
            if (!ended) end = all.size();
            std::string line = all.substr(start, end - start);
            if (ended && !line.empty() && line.back() == '\r') line.pop_back();
            start = end + 1;
            // The whole line is dropped, not just the sensitive part of it.
            if (redact && privacy::contains_sensitive(line)) continue;
            lines.push_back(std::move(line));
        }
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    }
    std::vector<std::string> found;
    vocabulary::visit_dictionary_filters(collected, found);
    std::vector<std::string> candidates;
    for (auto& term : found)
        if (!redact || !privacy::contains_sensitive(term)) candidates.push_back(std::move(term));
    return Json{{"ocr", {{"result", {{"dictionary_filter", {{"candidate_terms", candidates}}}, {"text", text}}}}}};
}

Opened open_vocabulary_stream(runtime::TaskScope& scope, const App& app,
                              std::shared_ptr<desktop_port::DesktopPort> desktop, credentials::Keys keys,
                              config::Settings settings, Json context, std::string session_id,
                              std::vector<std::string> dictionary_terms) {
    auto [audio_tx, audio_rx] = runtime::channel<stt::AudioChunk>(kAudioCapacity);
    auto [start_tx, start_rx] = runtime::oneshot<std::monostate>();

    // Takes copies of the dictionary terms and the id, both of which are needed again below; the
    // terms are moved only into the factory.
    FutureInputs future_inputs{
        .session_id = session_id,
        .engine = app.tx,
        .diagnostic = settings.diagnostic_context_enabled,
        .dictionary_terms = dictionary_terms,
        .model = settings.llm_model,
        .selection = SelectionInputs{.context = std::move(context),
                                     .dictionary = app.dictionary(),
                                     .desktop = std::move(desktop),
                                     .http = app.http,
                                     .key = keys.cerebras,
                                     .redact = settings.redaction_enabled,
                                     .model = settings.llm_model,
                                     .prompt = settings.screen_vocabulary_prompt,
                                     .started = {}},
        .start = std::move(start_rx),
    };
    auto future = vocabulary_future(std::move(future_inputs));

    // Owns its settings, keys and terms, because it is called from the spawned task after this
    // function has returned. Each call copies them, so it can serve the plain and the enriched
    // stream alike.
    dual_stream::StreamFactory factory = [settings, keys, terms = std::move(dictionary_terms)](
                                             std::vector<std::string> given, stt::AudioReceiver audio,
                                             stt::UpdateSender updates) {
        return stt::transcribe(settings, keys, given.empty() ? terms : std::move(given), std::move(audio),
                               std::move(updates));
    };
    dual_stream::Options options{.session_id = session_id};
    auto run = dual_stream::run(std::move(options), std::move(audio_rx), std::move(future), std::move(factory), app.tx);
    auto task = scope.spawn(std::move(run));
    // StreamingSession requires a forwarder, but here dual_stream::run sends the progress to the
    // engine itself.
    auto forwarder = scope.spawn(nothing());
    StreamingSession session(std::move(task), std::move(forwarder), runtime::Clock::now());
    return Opened{std::move(session), std::move(audio_tx), std::move(start_tx)};
}

}  // namespace kivo::daemon::engine::capture::vocabulary_stream

// The microphone side of a session: the captures the engine holds (a
// pw-record of the session's own, or a session of the warm source), the
// capture's start and its stop (the release), and the warm microphone kept in
// line with the settings.

#include <chrono>
#include <filesystem>
#include <system_error>

#include "audio/capture.hpp"
#include "audio/recorder.hpp"
#include "audio/warm.hpp"
#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/capture/vocabulary_stream.hpp"
#include "daemon/engine/dictionary_wait.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/pipeline/rules.hpp"
#include "runtime/attempt.hpp"
#include "store/store.hpp"
#include "voice/capture.hpp"

namespace kivo::daemon::engine {

namespace {

using namespace std::chrono_literals;

// A hung compositor query delays the start by at most this much.
constexpr auto kProbeLimit = 500ms;
// A recording shorter than this is discarded.
constexpr std::uint64_t kShortestRecordingMs = 150;
// How long a failed capture waits for the stream's own outcome.
constexpr auto kStreamFailureWait = std::chrono::milliseconds(100);

// Adapts a pw-record capture of the session's own to the interface the engine holds, so
// Engine::stop ends cold and warm recordings through the same call. The wrapped capture is owned
// here and lives as long as the Recording that holds this object.
class ColdCapture final : public capture::ActiveCapture {
public:
    explicit ColdCapture(audio::Capture capture) : capture_(std::move(capture)) {}
    float level() const override { return capture_.level(); }
    bool finished() const override { return capture_.finished(); }
    // Resolves to the recorded length, which Engine::stop takes as milliseconds and compares with
    // kShortestRecordingMs.
    runtime::Awaitable<std::uint64_t> stop() override { co_return co_await capture_.stop(); }

private:
    audio::Capture capture_;
};

// The warm counterpart of ColdCapture: it owns one session cut from the running source, not the
// source itself, which stays with WarmMicrophone and outlives the session.
class WarmSessionCapture final : public capture::ActiveCapture {
public:
    explicit WarmSessionCapture(audio::WarmSession session) : session_(std::move(session)) {}
    float level() const override { return session_.level(); }
    bool finished() const override { return session_.finished(); }
    // The session's stop is an ordinary call, so nothing is awaited; the coroutine form is there
    // to match the interface.
    runtime::Awaitable<std::uint64_t> stop() override { co_return session_.stop(); }

private:
    audio::WarmSession session_;
};

// Keeps the long-running source behind the WarmSource interface. The engine holds it in warm_,
// calls ensure() when the settings are unchanged, and shuts it down before opening another.
class WarmMicrophone final : public WarmSource {
public:
    explicit WarmMicrophone(audio::WarmCapture warm) : warm_(std::move(warm)) {}
    runtime::Awaitable<void> ensure() override { co_await warm_.ensure_source(); }
    runtime::Awaitable<void> shutdown() override { co_await warm_.shutdown(); }
    runtime::Awaitable<std::unique_ptr<capture::ActiveCapture>> start_session(
        std::filesystem::path wav, std::uint64_t max_seconds, std::optional<stt::AudioSender> sender) override {
        // The path and sender were taken by value and are handed on here, so a caller that may
        // retry cold has to keep its own copies, as start_capture does.
        auto session = co_await warm_.start_session_streaming(std::move(wav), max_seconds, std::move(sender));
        co_return std::make_unique<WarmSessionCapture>(std::move(session));
    }

private:
    audio::WarmCapture warm_;
};

// `probe`'s answer, or nullopt when it fails or outlasts `limit` (it is then
// abandoned).
runtime::Awaitable<std::optional<Json>> bounded(runtime::TaskScope& scope, runtime::Awaitable<Json> probe,
                                                runtime::Duration limit) {
    // Running the probe as its own task is what lets the wait be cut off: wait_for gives up at the
    // limit while the task goes on, and abort then ends it.
    auto task = scope.spawn(std::move(probe));
    bool ended = co_await task.wait_for(limit);
    if (!ended) {
        task.abort();
        co_return std::nullopt;
    }
    // A failed probe is turned into nullopt before join is reached, so callers treat an error and
    // a timeout alike and the start goes on without the answer.
    if (task.error()) co_return std::nullopt;
    auto value = co_await task.join();
    co_return value;
}

// The fields of a failed capture start's log event: the error and, when the
// recorder gave up, what it said (its own reason is found nowhere else).
std::vector<log::Field> start_failure_fields(const std::exception_ptr& failure) {
    std::vector<log::Field> fields{{"error", message_of(failure)}};
    if (auto said = audio::recorder_complaint(failure)) fields.emplace_back("recorder_stderr", std::move(*said));
    return fields;
}

// The release, on the session: its recording handed over to be stopped, the
// gesture timing done with its press, and the instant the audio ended kept
// for the stop-to-output spans.
capture::Recording end_recording(SessionState& live, runtime::TimePoint now) {
    // The recording must be present, which Engine::stop checks first. Moving out of an optional
    // leaves it engaged, so the reset below is what makes the engine see that nothing is
    // recording.
    auto recording = std::move(*live.recording);
    live.recording.reset();
    // Clears the press, the tap window and any waiting submit, but keeps press_unreleased, so the
    // key-up of a press that stopped this session is still recognised as its own.
    live.timing.capture_stopped();
    live.capture_mode = recording.capture_mode;
    live.audio_ended_at = now;
    return recording;
}

// What the stop asked for, kept for the paste and what follows it: only a
// dictation submits or records again.
void keep_stop_requests(SessionState& live, bool submit, bool continue_after) {
    // With no session record the recording counts as a dictation; a voice action turns both
    // requests into false.
    bool dictation = !live.session || live.session->mode == protocol::SessionMode::Dictation;
    live.submit_after_paste = dictation && submit;
    live.continue_after = dictation && continue_after;
}

// Wall-clock seconds since the epoch, because the dictionary terms are chosen against calendar
// time; the steady clock used for the timings has no such meaning.
std::int64_t unix_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

runtime::Awaitable<std::unique_ptr<capture::ActiveCapture>> start_cold_capture(std::string microphone,
                                                                               std::filesystem::path wav,
                                                                               std::uint64_t max_seconds,
                                                                               std::optional<stt::AudioSender> sender) {
    auto capture = co_await audio::Capture::start_streaming(std::move(microphone), std::move(wav), max_seconds,
                                                            std::move(sender));
    co_return std::make_unique<ColdCapture>(std::move(capture));
}

// The source is started before it is handed back, so a failure throws out of here and
// reconcile_warm never stores a source that did not start.
runtime::Awaitable<std::unique_ptr<WarmSource>> open_warm_microphone(std::string microphone,
                                                                     std::uint64_t pre_roll_ms) {
    auto source = std::make_unique<WarmMicrophone>(
        audio::WarmCapture::with_pre_roll(std::move(microphone), std::chrono::milliseconds(pre_roll_ms)));
    co_await source->ensure();
    co_return source;
}

// Gathers the context, opens the transcription stream, then starts the microphone, warm if
// possible and cold otherwise. The session fields of live_ are filled in only after a capture
// exists; a failure of both ways undoes the submap, stream and WAV and rethrows.
runtime::Awaitable<void> Engine::start_capture(config::Settings settings, std::string id, credentials::Keys keys,
                                               bool test, bool execution) {
    app_.cancel->store(false);
    co_await clear_audio();
    auto* tasks = co_await scope();

    // A probe that fails, runs past the limit or answers with something other than an object
    // leaves an empty object, so the keys added below always have an object to go into.
    auto probed = co_await bounded(*tasks, desktop_->context(false), kProbeLimit);
    Json context = probed && probed->is_object() ? std::move(*probed) : Json::object();
    if (!test) {
        if (!execution && settings.focused_text_enabled) {
            context["focused_text"] = co_await desktop_->focused_text();
        } else if (execution) {
            // The key is set even when the probe gives no answer, with an empty value, so a voice
            // action's context always carries action_target.
            auto target = co_await bounded(*tasks, desktop_->active_target(), kProbeLimit);
            context["action_target"] = target ? std::move(*target) : Json();
        }
    }
    // A dictation spoken into the focused review or composer window is a turn
    // of that conversation, not text for the window.
    std::optional<std::string> review;
    if (!execution && settings.correction_enabled) {
        auto state = co_await app_.review.snapshot();
        review = voice::review_capture(state, context, test);
    }
    std::optional<std::string> composer;
    if (!execution) {
        auto state = co_await app_.composer.snapshot();
        composer = voice::composer_capture(state, context, test);
    }

    std::filesystem::path wav;
    // Only a recording that is to be archived gets a lasting path, and only then is its directory
    // created. Tests and unarchived dictations record into the runtime directory under the session
    // id.
    if (settings.history_enabled && settings.archive_enabled && !test) {
        wav = store::audio_path(*app_.paths, id);
        config::ensure_private_dir(wav.parent_path());
    } else {
        wav = app_.paths->runtime_dir / (id + ".wav");
    }

    // Set before the microphone starts, so every failure of the capture below has to put the
    // submap back.
    if (!test) co_await set_submap(execution ? "kivo_execution" : "kivo_recording");

    std::optional<capture::StreamingSession> stream;
    std::optional<stt::AudioSender> sender;
    // The screen-vocabulary selection waits for it: the microphone runs.
    std::optional<capture::vocabulary_stream::StartSignal> start_signal;
    if (!test) {
        // An unreadable or slow dictionary streams without terms.
        std::vector<std::string> terms;
        try {
            auto snapshot = [](dictionary::Service& service) { return service.snapshot(); };
            auto dictionary = co_await within_dictionary_wait(*tasks, app_.dictionary(), snapshot, "press",
                                                                    app_.limits.dictionary_wait);
            if (dictionary)
                terms = pipeline::dictionary_terms(&*dictionary, settings.dictionary_enabled,
                                                   settings.redaction_enabled, unix_now_secs());
        } catch (...) {
            // Stands first in the handlers here: an abort of this task has to leave the function,
            // and swallowing it with the ordinary errors would let a cancelled start carry on.
            runtime::rethrow_if_aborted();
        }
        if (!execution && settings.soniox_screen_vocabulary) {
            auto opened = capture::vocabulary_stream::open_vocabulary_stream(*tasks, app_, desktop_, keys, settings,
                                                                             context, id, std::move(terms));
            stream.emplace(std::move(opened.session));
            sender.emplace(std::move(opened.audio));
            start_signal.emplace(std::move(opened.start));
        } else {
            auto opened = capture::open_stream(*tasks, settings, keys, std::move(terms), id, app_.tx);
            stream.emplace(std::move(opened.first));
            sender.emplace(std::move(opened.second));
        }
    }

    // Taken after the probes and the stream opening, so the startup times logged and stored below
    // cover the microphone alone, including a failed warm attempt before a cold one.
    const auto startup = runtime::Clock::now();
    std::unique_ptr<capture::ActiveCapture> capture;
    const char* mode = "cold";
    // A start that fails after its WAV was created leaves nothing behind.
    bool wav_created = false;
    std::string shared_microphone;
    {
        auto shared = co_await app_.settings->read();
        shared_microphone = shared->microphone;
    }
    // The warm source follows the shared settings, so a test of another microphone must go cold:
    // testing B while the shared setting is A would otherwise record A. A dictation, or a test of
    // A, tries the warm source first.
    if (!(test && settings.microphone != shared_microphone)) {
        try {
            // If opening a new source fails, warm_ is empty and the cold start follows. If only
            // the ensure of an existing source fails, warm_ is still set and a session on it is
            // tried all the same.
            co_await reconcile_warm();
        } catch (...) {
            runtime::rethrow_if_aborted();
            log::event(log::Level::Warn, kCaptureTarget, "warm_capture_start_failed_falling_back_to_cold",
                       start_failure_fields(std::current_exception()));
        }
        if (warm_) {
            try {
                // The path and sender are passed as copies, since the cold start below needs both
                // again if this throws.
                capture = co_await warm_->start_session(wav, settings.max_recording_secs, sender);
                mode = "warm";
                log::info(kCaptureTarget, "warm_session_started",
                          {{"startup_ms", whole_ms(runtime::Clock::now() - startup)}});
            } catch (...) {
                runtime::rethrow_if_aborted();
                auto failure = std::current_exception();
                // A StartError from either attempt is taken to mean the WAV exists. The flag is
                // carried over to the cold attempt, so a file left by the warm one is removed even
                // if the cold one fails earlier.
                wav_created = wav_created || find_error<audio::StartError>(failure).has_value();
                log::event(log::Level::Warn, kCaptureTarget, "warm_session_failed_falling_back_to_cold",
                           start_failure_fields(failure));
            }
            // Placed after the handler because co_await is not allowed inside a catch block.
            // Clearing warm_settings_ matters as much as dropping the source: if it still matched,
            // reconcile_warm would take the settings as served and never open a new one.
            if (!capture) {
                auto old = std::move(warm_);
                warm_.reset();
                warm_settings_.reset();
                co_await old->shutdown();
            }
        }
    }
    if (!capture) {
        // Carries the exception out of the handler, where the awaited submap reset can run before
        // it is rethrown.
        std::exception_ptr failure;
        try {
            capture = co_await start_cold_capture(settings.microphone, wav, settings.max_recording_secs, sender);
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
            wav_created = wav_created || find_error<audio::StartError>(failure).has_value();
        }
        if (failure) {
            log::event(log::Level::Warn, kCaptureTarget, "capture_start_failed", start_failure_fields(failure));
            co_await reset_submap_quietly();
            sender.reset();
            stream.reset();
            start_signal.reset();
            // Without this flag the path is left alone. The error_code overload keeps a failed
            // removal from replacing the capture's own exception.
            if (wav_created) {
                std::error_code ec;
                std::filesystem::remove(wav, ec);
            }
            std::rethrow_exception(failure);
        }
    }
    // The capture holds its own sender: the stream's audio ends with the capture.
    sender.reset();

    log::info(kCaptureTarget, "capture_started", {{"startup_ms", whole_ms(runtime::Clock::now() - startup)}});
    if (start_signal) start_signal->send(std::monostate{});
    // Only a start that succeeded routes anything: a failed one must leave a
    // later cancel nothing to close.
    live_.review_capture = std::move(review);
    live_.composer_capture = std::move(composer);
    if (stream) live_.stream.emplace(std::move(*stream));
    else live_.stream.reset();
    live_.session = store::SessionRecord::create(id, settings, std::move(context));
    live_.session->mode = execution ? protocol::SessionMode::Execution : protocol::SessionMode::Dictation;
    live_.session->status = protocol::wire_name(protocol::SessionStatus::Recording);
    live_.session->capture_start_ms = whole_ms(runtime::Clock::now() - startup);
    live_.performance_written_for.reset();
    co_await start_context_collection(test);
    // Remembered so that whoever ends the session can find the file; the test branch of stop()
    // deletes it through this.
    live_.pending_audio = wav;
    live_.audio_ended_at.reset();
    live_.capture_mode = mode;
    if (!test) co_await persist();
    // One instant serves as the recording's start and the start of the tap window, taken after the
    // record is persisted so that slow writes do not eat into the 400 ms.
    const auto now = runtime::Clock::now();
    live_.recording =
        capture::Recording{.capture = std::move(capture), .started_at = now, .capture_mode = mode, .test = test};
    live_.submit_after_paste = false;
    live_.continue_after = false;
    {
        auto status = co_await app_.status->write();
        status->mode = live_.session->mode;
        status->session_id = id;
        status->elapsed_ms = 0;
        status->pending_text.reset();
        status->partial_text.reset();
    }
    // With a start at 10.000 s, a super-release before 10.400 s does nothing. After a Press,
    // pressed() clears this deadline again, and the tap's own release arms the next one. A test
    // arms none.
    live_.timing.capture_started(now, test);
    co_await phase(test ? protocol::Phase::Testing : protocol::Phase::Recording);
}

// Ends the recording and takes one of four ways: a failed capture, a finished microphone test, a
// recording too short to send, or the pipeline. Exceptions caught on the way are kept and rethrown
// only after the state and the submap are dealt with.
runtime::Awaitable<void> Engine::stop(bool submit, bool continue_after) {
    // end_recording empties live_.recording before the first suspension, so a second stop arriving
    // while the capture is finalised returns here.
    if (!live_.recording) co_return;
    auto recording = end_recording(live_, runtime::Clock::now());
    auto finalising = runtime::Clock::now();
    std::exception_ptr failure;
    std::uint64_t duration_ms = 0;
    try {
        if (recording.capture) duration_ms = co_await recording.capture->stop();
    } catch (...) {
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    log::info(kCaptureTarget, "capture_finalized",
              {{"finalization_ms", whole_ms(runtime::Clock::now() - finalising)}});
    // A failed submap reset is held back so the test's file and session are still cleared; it is
    // rethrown at the end of the test branch.
    std::exception_ptr test_submap;
    if (recording.test) {
        try {
            co_await set_submap("reset");
        } catch (...) {
            runtime::rethrow_if_aborted();
            test_submap = std::current_exception();
        }
    }

    if (failure) {
        // A stream that failed on its own explains the end better than the capture.
        auto report = failure;
        std::uint64_t stream_ms = 0;
        if (live_.stream) {
            stream_ms = whole_ms(runtime::Clock::now() - live_.stream->started);
            // When the stream breaks, the capture may fail first as a consequence, so the stream
            // gets a short time to report. Its error replaces the capture's only if it ended with
            // one within the wait.
            bool ended = co_await live_.stream->task.wait_for(kStreamFailureWait);
            if (ended && live_.stream->task.error()) report = live_.stream->task.error();
            live_.stream.reset();
        }
        // Words already final when the stream broke off are held for the user
        // to copy, never reported as a failed recording.
        if (auto incomplete = find_error<stt::IncompleteTranscript>(report)) {
            std::string words = incomplete->text();
            std::string reason = incomplete->reason();
            co_await hold_incomplete(std::move(words), std::move(reason), stream_ms);
            // Held words count as an outcome, so the caller gets a normal return and the error
            // phase is skipped.
            co_return;
        }
        auto text = message_of(report);
        if (live_.session) {
            live_.session->status = protocol::wire_name(protocol::SessionStatus::Error);
            live_.session->error = text;
            live_.session->finalize_ms = whole_ms(runtime::Clock::now() - finalising);
            co_await persist();
            co_await persist_performance();
        }
        co_await reset_submap_quietly();
        co_await phase(protocol::Phase::Error, text);
        // The phase shows the text to the user; the rethrow tells the caller of stop() as well.
        std::rethrow_exception(report);
    }

    if (live_.session) {
        live_.session->duration_ms = duration_ms;
        live_.session->finalize_ms = whole_ms(runtime::Clock::now() - finalising);
        log::info(kCaptureTarget, "recording_finished",
                  {{"session_id", live_.session->id}, {"duration_ms", duration_ms}});
    }
    if (recording.test) {
        auto pending = std::move(live_.pending_audio);
        live_.pending_audio.reset();
        std::error_code ec;
        if (pending) std::filesystem::remove(*pending, ec);
        live_.session.reset();
        live_.audio_ended_at.reset();
        co_await phase(protocol::Phase::Idle, "Microphone test finished; no audio was uploaded.");
        // The reporting variant turns a failure into a logged value, so a microphone that will not
        // reopen cannot hide the held submap error below.
        co_await reconcile_warm_reported();
        if (test_submap) std::rethrow_exception(test_submap);
        co_return;
    }

    // Has to come before the length check, because the short-recording branch reads
    // continue_after.
    keep_stop_requests(live_, submit, continue_after);
    // 149 ms is discarded and 150 ms goes to the pipeline. A recording without a capture keeps a
    // duration of 0 and ends here too.
    if (duration_ms < kShortestRecordingMs) {
        live_.stream.reset();
        co_await reset_submap_quietly();
        if (live_.session) live_.session->status = protocol::wire_name(protocol::SessionStatus::Empty);
        co_await persist();
        co_await persist_performance();
        co_await phase(protocol::Phase::Idle, "Recording too short; nothing sent.");
        co_await clear_audio();
        co_await reconcile_warm();
        // A recording too short to send does not break a run of dictations: the next one starts
        // just as it would have after a paste.
        if (live_.continue_after) co_await start(false);
        co_return;
    }

    // The submap stays as it is until completion.
    co_await launch_pipeline();
}

// ---------------------------------------------------------------------------
// Cancellation.

runtime::Awaitable<void> Engine::reconcile_warm() {
    // The source is left alone while a recording or pipeline runs, so a settings change made
    // meanwhile takes effect at the first call after both have ended.
    if (shutting_down_ || headless_ || live_.recording || live_.pipeline.valid()) co_return;
    std::pair<std::string, std::uint64_t> wanted;
    {
        auto settings = co_await app_.settings->read();
        wanted = {settings->microphone, settings->pre_roll_ms};
    }
    // Microphone and pre-roll must both match. Changing the pre-roll from 300 to 500 on the same
    // microphone therefore closes the source and opens another.
    if (warm_settings_ == wanted) {
        if (warm_) co_await warm_->ensure();
        co_return;
    }
    // The old source is fully shut down before the new one is opened, so the two never run side by
    // side. It leaves warm_ first, so nothing can start a session on it during the wait.
    if (auto old = std::move(warm_)) {
        warm_.reset();
        co_await old->shutdown();
    }
    // Cleared before the opener runs: if that throws, no settings are recorded as served and the
    // next call tries again.
    warm_settings_.reset();
    if (!warm_opener_) co_return;  // this build keeps no warm source
    auto started = runtime::Clock::now();
    auto source = co_await warm_opener_(wanted.first, wanted.second);
    log::info(kCaptureTarget, "warm_capture_started", {{"startup_ms", whole_ms(runtime::Clock::now() - started)}});
    // Source and settings are stored together and only after the opener succeeded, which is what
    // lets the comparison above stand for a source that was opened.
    warm_ = std::move(source);
    warm_settings_ = std::move(wanted);
}

// For callers that must go on when the microphone cannot be reopened: the failure is logged and
// returned as text, and nullopt means it was reconciled or there was nothing to do.
runtime::Awaitable<std::optional<std::string>> Engine::reconcile_warm_reported() {
    auto reconciled = co_await runtime::attempt(reconcile_warm());
    if (!reconciled) log::warn(kTarget, "warm_capture_reconcile_failed", {{"error", *reconciled.error}});
    co_return std::move(reconciled.error);
}

}  // namespace kivo::daemon::engine

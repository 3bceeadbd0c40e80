// The road from a finished capture or a replayed file to one pipeline result:
// `kivo replay`, the pipeline launch, the replay feeder that plays a file
// into a fresh stream at real-time pace, and the pipeline task itself.

#include <chrono>
#include <filesystem>
#include <system_error>

#include "confidence/assessment.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/completion/records.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/pipeline/correction_task.hpp"
#include "daemon/engine/pipeline/final_text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/pipeline/rules.hpp"
#include "daemon/engine/pipeline/replay_audio.hpp"
#include "dictionary/service.hpp"
#include "feedback/command.hpp"
#include "privacy/privacy.hpp"
#include "review/service.hpp"
#include "runtime/attempt.hpp"
#include "runtime/runtime.hpp"
#include "voice/commands.hpp"

namespace kivo::daemon::engine {

namespace {


std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything the pipeline task owns, fixed at launch.
struct PipelineRun {
    store::SessionRecord record;  // the private copy
    std::optional<capture::StreamingSession> stream;
    credentials::Keys keys;
    EngineSender events;
    provider_http::Client http;
    config::Paths paths;
    runtime::Receiver<std::monostate> cancel;
    // The engine's scope: a correction that outlives its wait is handed to a
    // task there, so it ends with the engine, not with this pipeline. A
    // review turn runs there too, so a cancelled session leaves it to finish.
    runtime::TaskScope* engine_scope = nullptr;
    composer::ComposerService composer;
    std::optional<std::string> composer_capture;  // the composer this dictation refines
    review::ReviewService review;
    dictionary::Service dictionary;
    std::optional<std::string> review_capture;  // the open review that captured the session
};

runtime::Awaitable<pipeline::PipelineResult> final_text(PipelineRun& run, std::optional<std::uint64_t> correction_ms,
                                                        std::string text) {
    auto step = pipeline::final_text_result(correction_ms, std::move(text), run.record, run.http, run.keys,
                                            run.paths.config_dir, run.events, run.composer, run.composer_capture);
    co_return co_await std::move(step);
}

// The replay feeder: each chunk leaves when its end would have been spoken,
// measured from one start instant so that late wake-ups never add up.
runtime::Awaitable<void> feed_replay(std::string pcm, stt::AudioSender audio, EngineSender events,
                                     std::string session_id) {
    const auto start = runtime::Clock::now();
    std::size_t sent = 0;
    bool open = true;
    while (auto chunk = pipeline::next_replay_chunk(sent, pcm.size())) {
        co_await runtime::sleep_until(start + chunk->due);
        stt::AudioChunk bytes(pcm.begin() + static_cast<std::ptrdiff_t>(chunk->offset),
                              pcm.begin() + static_cast<std::ptrdiff_t>(chunk->offset + chunk->length));
        sent = chunk->offset + chunk->length;
        auto send = audio.send(std::move(bytes));
        if (!co_await std::move(send)) {
            open = false;
            break;
        }
    }
    (void)open;
    Envelope ended = envelope::ReplayAudioEnded{session_id, runtime::Clock::now()};
    auto send = events.send(std::move(ended));
    co_await std::move(send);
    // Dropping the sender (with this frame) ends the stream's audio.
}

runtime::Awaitable<bool> post(EngineSender& events, Envelope message) {
    auto send = events.send(std::move(message));
    co_return co_await std::move(send);
}

// A dictation captured by the open review's window is the user's next
// message in it; its answer is the review's, never pasted.
runtime::Awaitable<pipeline::PipelineResult> review_turn(PipelineRun& run, std::string review_id, std::string text) {
    auto turn = run.review.message(std::move(review_id), std::move(text), run.record.settings, run.keys,
                                   run.dictionary, run.http, *run.engine_scope);
    auto answered = co_await runtime::attempt(std::move(turn));
    co_return pipeline::result::ReviewCommand{std::move(answered.error), false};
}

pipeline::result::Failed service_stopped(std::optional<std::uint64_t> stt_ms,
                                         std::optional<std::uint64_t> correction_ms) {
    return pipeline::result::Failed{stt_ms, correction_ms, pipeline::kServiceStopped};
}

// Steps of the pipeline up to its result.
runtime::Awaitable<pipeline::PipelineResult> pipeline_result(PipelineRun& run) {
    auto& record = run.record;
    const std::string id = record.id;
    const bool execution = record.mode == protocol::SessionMode::Execution;
    const bool replay = completion::is_replay(record.context);

    // The stream's result.
    stt::StreamResult streamed;
    {
        auto& stream = *run.stream;
        co_await stream.task.wait();
        auto stt_ms = whole_ms(runtime::Clock::now() - stream.started);
        if (auto error = stream.task.error()) {
            if (runtime::is_abort(error))
                co_return pipeline::result::Failed{stt_ms, std::nullopt, pipeline::kStreamTaskStopped};
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                co_return pipeline::stream_failure_result(e, stt_ms);
            } catch (...) {
                co_return pipeline::result::Failed{stt_ms, std::nullopt, pipeline::kStreamTaskStopped};
            }
        }
        streamed = co_await stream.task.join();
    }
    if (const Json* terms = pipeline::winning_vocabulary_terms(streamed.metadata))
        record.context["screen_vocabulary_terms"] = *terms;
    record.stt_metadata = streamed.metadata;
    const std::uint64_t total_ms = streamed.timing.total_ms;
    std::string text = streamed.text;
    // Each message is named before it is awaited: g++ 12 destroys an
    // aggregate built inside a co_await expression twice.
    Envelope metadata_message = envelope::SttMetadata{std::move(streamed), id};
    (void)co_await post(run.events, std::move(metadata_message));
    run.stream.reset();

    Envelope finished_message = envelope::TranscriptionFinished{id, text, total_ms};
    if (!co_await post(run.events, std::move(finished_message)))
        co_return service_stopped(total_ms, std::nullopt);

    const auto& settings = record.settings;
    if (execution && settings.redaction_enabled && privacy::contains_sensitive(text))
        co_return pipeline::result::Failed{total_ms, std::nullopt, pipeline::kSecretInVoiceAction};

    if (!execution && !run.review_capture && !run.composer_capture) {
        if (auto message = feedback::command(text, replay)) co_return pipeline::result::FeedbackCommand{*message};
    }
    // The review trigger starts a correction review; a dictation the review
    // window captured is a turn of it. Other spoken commands are recognised
    // after correction, and a dictation the composer captured is its edit.
    if (!execution && settings.correction_enabled && !run.composer_capture) {
        auto intent = voice::intent(text, replay, run.review_capture, settings.correction_trigger);
        if (intent.kind == voice::Intent::Kind::ReviewTrigger)
            co_return pipeline::result::ReviewCommand{std::nullopt, true};
        if (intent.kind == voice::Intent::Kind::Captured) {
            auto turn = review_turn(run, std::move(*intent.review_id), text);
            co_return co_await std::move(turn);
        }
    }

    const bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (blank) co_return co_await final_text(run, std::nullopt, std::string());

    const Json* metadata = record.stt_metadata ? &*record.stt_metadata : nullptr;
    auto assessment =
        confidence::assess_with_threshold(text, metadata, settings.correction_confidence_percent / 100.0);
    pipeline::override_decision(assessment.decision,
                                {.is_execution = execution,
                                 .correction_enabled = settings.correction_enabled,
                                 .redaction_enabled = settings.redaction_enabled,
                                 .text_has_secret = privacy::contains_sensitive(text)});
    const bool skipped = assessment.decision.skipped;
    Envelope decided_message = envelope::CorrectionDecided{assessment.decision, id};
    if (!co_await post(run.events, std::move(decided_message)))
        co_return service_stopped(total_ms, std::nullopt);
    if (skipped) co_return co_await final_text(run, std::nullopt, std::move(text));

    pipeline::CorrectionStep step{.events = run.events,
                                  .session_id = id,
                                  .keys = run.keys,
                                  .settings = settings,
                                  .text = text,
                                  .hints = std::move(assessment.hints),
                                  .client = run.http,
                                  .cancel = std::move(run.cancel),
                                  .paths = run.paths};
    auto outcome = co_await pipeline::correct_transcript(std::move(step), record.context);
    if (outcome.late && run.engine_scope)
        run.engine_scope->spawn(pipeline::finish_late_correction(std::move(*outcome.late))).detach();
    switch (outcome.kind) {
        case pipeline::CorrectionOutcome::Kind::Corrected:
            co_return co_await final_text(run, outcome.correction_ms, std::move(outcome.text));
        case pipeline::CorrectionOutcome::Kind::Uncorrected:
            co_return co_await final_text(run, std::nullopt, std::move(text));
        case pipeline::CorrectionOutcome::Kind::Fallback:
            co_return pipeline::result::Fallback{std::move(text), std::move(outcome.error), total_ms,
                                                 outcome.correction_ms, outcome.timed_out};
        case pipeline::CorrectionOutcome::Kind::Stopped:
            break;
    }
    co_return service_stopped(total_ms, outcome.correction_ms);
}

runtime::Awaitable<void> run_pipeline(PipelineRun run) {
    auto result = co_await pipeline_result(run);
    result = pipeline::execution_correction_failure(run.record.mode == protocol::SessionMode::Execution,
                                                    std::move(result));
    Envelope finished = envelope::PipelineFinished{run.record.id, std::move(result)};
    auto send = run.events.send(std::move(finished));
    co_await std::move(send);
}

}  // namespace

runtime::Awaitable<std::vector<std::string>> Engine::dictionary_terms(const config::Settings& settings) {
    if (!settings.dictionary_enabled) co_return std::vector<std::string>{};
    auto snapshot = co_await dictionary_snapshot("replay");
    if (!snapshot) co_return std::vector<std::string>{};
    co_return pipeline::dictionary_terms(&*snapshot, true, settings.redaction_enabled, unix_now());
}

runtime::Awaitable<void> Engine::replay(std::optional<std::filesystem::path> path) {
    if (!path) throw Error(pipeline::replay::kMissingWavPath);
    auto settings = co_await app_.settings_snapshot();
    settings.validate();
    if (busy(live_)) throw Error(pipeline::replay::kDictationActive);
    app_.cancel->store(false);
    auto checked = pipeline::replay::open_replay_file(*path, settings.max_recording_secs);

    co_await clear_audio();
    auto record = store::SessionRecord::create(uuid_v4(), std::move(settings), Json{{"replay", true}});
    record.duration_ms = checked.duration_ms;
    auto working = app_.paths->runtime_dir / (record.id + ".wav");
    pipeline::replay::copy_replay_file(checked, working);
    checked.fd = UniqueFd();

    {
        auto status = co_await app_.status->write();
        status->session_id = record.id;
        status->pending_text.reset();
        status->partial_text.reset();
        status->elapsed_ms = checked.duration_ms;
        status->mode = protocol::SessionMode::Dictation;
    }
    live_.session = std::move(record);
    live_.pending_audio = std::move(working);
    live_.capture_mode = "replay";
    live_.review_capture.reset();
    live_.composer_capture.reset();
    live_.performance_written_for.reset();
    live_.submit_after_paste = false;
    live_.continue_after = false;
    co_await launch_pipeline();
}

runtime::Awaitable<void> Engine::launch_pipeline() {
    if (!live_.session) throw Error(pipeline::kStreamMissing);
    if (auto composer = live_.composer_capture) co_await app_.composer.set_busy(*composer, true);
    completion::record_focused_text_start(live_, headless_);

    auto settings = live_.session->settings;
    {
        auto snapshot = co_await dictionary_snapshot("release");
        if (!live_.session->context.is_object()) live_.session->context = Json::object();
        live_.session->context["accepted_dictionary"] = pipeline::accepted_dictionary(
            snapshot ? &*snapshot : nullptr, settings.dictionary_enabled, settings.redaction_enabled, unix_now());
    }
    live_.session->status = protocol::wire_name(protocol::SessionStatus::Transcribing);
    auto copy = *live_.session;
    auto keys = co_await app_.keys_snapshot();
    if (copy.mode == protocol::SessionMode::Dictation) copy.settings = keys.effective_settings(copy.settings);

    auto* tasks = co_await scope();
    auto stream = std::move(live_.stream);
    live_.stream.reset();
    const bool replaying = !stream;
    if (!stream) {
        if (!completion::is_replay(copy.context)) throw Error(pipeline::kStreamMissing);
        if (!live_.pending_audio) throw Error(pipeline::kReplayAudioMissing);
        auto pcm = pipeline::replay::read_pcm_bytes(*live_.pending_audio);
        auto terms = co_await dictionary_terms(copy.settings);
        auto [opened, audio] = capture::open_stream(*tasks, copy.settings, keys, std::move(terms), copy.id, app_.tx);
        opened.replay_feeder = tasks->spawn(feed_replay(std::move(pcm), std::move(audio), app_.tx, copy.id));
        stream.emplace(std::move(opened));
        live_.audio_ended_at.reset();
    }

    co_await phase(protocol::Phase::Transcribing);
    // A recording was saved before it was shown as one; this save only adds
    // the stop, and the transcript waits for the end of the audio, which
    // waits for this step: it goes behind. A replay's record is new here.
    if (replaying)
        co_await persist();
    else
        co_await persist_behind();

    auto [cancel_tx, cancel_rx] = runtime::channel<std::monostate>(1);
    live_.pipeline_cancel.emplace(std::move(cancel_tx));
    PipelineRun run{.record = std::move(copy),
                    .stream = std::move(stream),
                    .keys = std::move(keys),
                    .events = app_.tx,
                    .http = app_.http,
                    .paths = *app_.paths,
                    .cancel = std::move(cancel_rx),
                    .engine_scope = tasks,
                    .composer = app_.composer,
                    .composer_capture = live_.composer_capture,
                    .review = app_.review,
                    .dictionary = app_.dictionary(),
                    .review_capture = live_.review_capture};
    auto task = tasks->spawn(run_pipeline(std::move(run)));
    // A previous handle is let go, not aborted: its task ends on its own.
    live_.pipeline.detach();
    live_.pipeline = std::move(task);
}

}  // namespace kivo::daemon::engine

#pragma once
// The session engine: one task that owns every piece of per-session state
// (the capture, the stream, the session record, the gesture instants, the
// pipeline task, the edit watch, all one SessionState in session_state.hpp;
// the restart gate) and is the only code that changes it. Everything else
// talks to it through the engine channel.
//
// Its decisions live in rules.hpp beside it; this carries them out. The capture,
// the speech-to-text stream and the warm microphone reach it through the small
// interfaces below, so each can be built and tested on its own.
//
// The road of a dictation, from the socket line to the paste (paths below
// src/daemon/):
//   the line read and answered           ipc.cpp (protocol/request.cpp parses it)
//   handed to the engine, reply awaited  dispatch.cpp call(), as envelope::Request
//   the engine's inbox                   engine/envelope.hpp
//   the loop and its timers              engine/engine.cpp run(), serve()
//   one handler per message              engine/handle.cpp on(envelope::...&)
//   the action, press and release        engine/actions.cpp action_at(), gesture()
//   the session begun, capture started   engine/actions.cpp start_with_microphone()
//                                        engine/capture/capture.cpp start_capture()
//   release: capture ended               engine/capture/capture.cpp stop()
//   the pipeline task launched           engine/pipeline/run.cpp launch_pipeline()
//   transcript, correction, final text   engine/pipeline/run.cpp pipeline_result(),
//                                        correction_task.cpp, final_text.cpp;
//                                        its end comes back as envelope::PipelineFinished
//   the result completed                 engine/completion/complete.cpp complete()
//   the text pasted                      engine/completion/complete.cpp deliver_dictation(),
//                                        paste_dictation() -> desktop_port (desktop/paste.cpp)
//   the record saved                     engine/persist.cpp persist()
//   the user's edits watched             engine/edit_watch/edit.cpp watch_edit()
// A voice action leaves the road at complete(): engine/execution/execution.cpp
// (the plan run, the result card, the action conversation).
// The Engine's members are in kivo::daemon::engine whichever folder holds
// their file; the other functions and types of a folder are in its namespace
// (engine::capture, engine::pipeline, engine::completion, engine::execution,
// engine::edit_watch).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/app.hpp"
#include "daemon/engine/activation.hpp"
#include "daemon/engine/capture/recording.hpp"
#include "daemon/engine/capture/stream.hpp"
#include "daemon/engine/rules.hpp"
#include "daemon/engine/session_state.hpp"
#include "desktop_port/port.hpp"
#include "focused_text/snapshot.hpp"
#include "protocol/session_status.hpp"
#include "runtime/task.hpp"
#include "store/session_record.hpp"
#include "stt/channels.hpp"
#include "stt/stream.hpp"

namespace kivo::edit_classification {
class Classifier;
}
namespace kivo::delivery {
struct Outcome;
}
namespace kivo::daemon::engine::completion {
struct PageCommand;
}

namespace kivo::daemon::engine {

// The saves an engine issued without waiting for them (persist.cpp).
struct SaveLine;

inline constexpr const char* kUnavailableReply = "This action is not available in this version of Kivo";

// The engine task body: runs until it has answered Shutdown (or its channel
// closes).
using EngineBody = std::function<runtime::Awaitable<void>(App app, EngineReceiver rx, bool headless)>;

// The body `kivo daemon` runs: a new Engine, run to its end.
runtime::Awaitable<void> run(App app, EngineReceiver rx, bool headless);

// The log targets of the engine's events and of its capture's.
inline constexpr const char* kTarget = "kivo::daemon::engine";
inline constexpr const char* kCaptureTarget = "kivo::daemon::engine::capture";

// Whole milliseconds of an elapsed span, never below 0, as the engine's
// events report them.
using stt::whole_ms;

// ---------------------------------------------------------------------------
// What the engine drives of the capture, the stream and the warm microphone.

// The microphone source kept open between sessions for its pre-roll.
class WarmSource {
public:
    virtual ~WarmSource() = default;
    // Makes sure the source runs (restarting a recorder that ended).
    virtual runtime::Awaitable<void> ensure() = 0;
    virtual runtime::Awaitable<void> shutdown() = 0;
    // A session recorded from the source into `wav`, beginning with the
    // pre-roll; its chunks go to `sender` when given. Throws kivo::Error
    // (audio::StartError once the file exists).
    virtual runtime::Awaitable<std::unique_ptr<capture::ActiveCapture>> start_session(
        std::filesystem::path wav, std::uint64_t max_seconds, std::optional<stt::AudioSender> sender) = 0;
};

// A capture of its own for one session: pw-record for `microphone` into
// `wav`. Throws kivo::Error (audio::StartError once the file exists).
runtime::Awaitable<std::unique_ptr<capture::ActiveCapture>> start_cold_capture(std::string microphone,
                                                                               std::filesystem::path wav,
                                                                               std::uint64_t max_seconds,
                                                                               std::optional<stt::AudioSender> sender);

// The warm source on PipeWire's recorder.
runtime::Awaitable<std::unique_ptr<WarmSource>> open_warm_microphone(std::string microphone, std::uint64_t pre_roll_ms);

// Opens and starts a warm source for a microphone and pre-roll; throws
// kivo::Error with the microphone's sentence. Empty: no warm source is kept.
using WarmOpener =
    std::function<runtime::Awaitable<std::unique_ptr<WarmSource>>(std::string microphone, std::uint64_t pre_roll_ms)>;

// ---------------------------------------------------------------------------

class Engine {
public:
    Engine(App app, bool headless);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Replacements for tests and for the daemon's own wiring: the desktop,
    // the edit classifier, the warm source opener.
    void set_desktop(std::shared_ptr<desktop_port::DesktopPort> desktop) { desktop_ = std::move(desktop); }
    void set_classifier(std::shared_ptr<edit_classification::Classifier> c) { classifier_ = std::move(c); }
    void set_warm_opener(WarmOpener opener) { warm_opener_ = std::move(opener); }

    // The loop: returns after Shutdown, or once every sender is gone.
    runtime::Awaitable<void> run(EngineReceiver rx);

    // One message, handled completely; true only for Shutdown.
    runtime::Awaitable<bool> handle(Envelope message);

    // The three timer steps.
    runtime::Awaitable<void> tick();
    runtime::Awaitable<void> poll_edit();
    runtime::Awaitable<void> check_composer_window();

    bool accepts_pipeline_event(std::string_view session_id) const;

    runtime::Awaitable<void> phase(protocol::Phase phase, std::optional<std::string> message = std::nullopt);
    runtime::Awaitable<void> set_submap(std::string name);

    runtime::Awaitable<void> reload_config();
    // Another settings reload in a moment: the file could not be opened for a
    // passing reason (config::SettingsReadDeferred). One at a time.
    runtime::Awaitable<void> reload_config_later();
    runtime::Awaitable<void> reload_keys();
    runtime::Awaitable<void> grant_restart_if_safe();
    runtime::Awaitable<void> apply_retention(std::uint64_t limit);
    // What follows a change of the settings in force (the file reloaded, the
    // settings page saved): the history trimmed to the limit and the warm
    // microphone brought in line, each failure shown in the status after
    // `microphone_unavailable`; the settings themselves stay applied.
    runtime::Awaitable<void> apply_settings_change(std::uint64_t retention_limit, std::string microphone_unavailable);

    // Saves the session record unless its settings keep no history; false
    // when the save failed (logged and shown; never thrown). Saves issued
    // behind (below) are waited for first. While another program holds a
    // write lock on the history file, a save joins the line of saves behind,
    // which writes it once the lock goes, and counts as done (Kept); a step
    // that must not go on before its record is on the disk (OnDisk) is
    // answered false at once instead.
    enum class Durability { Kept, OnDisk };
    runtime::Awaitable<bool> persist(Durability durability = Durability::Kept);
    // The same save, issued without waiting for the disk, for a step that
    // only keeps the record current while the user waits for the next one.
    // The saves keep their order; one that a later save of the same session
    // supersedes before it starts is skipped. A failure is logged at once and
    // shown at the next phase or save.
    runtime::Awaitable<void> persist_behind();
    // Whether a save issued behind failed since the last time this was asked
    // (nullopt when none did) and, if so, whether every such failed save kept
    // its audio and the fault of the file it met, if any (see storage_warning).
    struct FailedBehind {
        bool audio_kept = false;
        std::optional<std::string> fault;
    };
    std::optional<FailedBehind> save_failed_behind();
    // The session record saved now, whatever its settings say about history;
    // throws the store's error (persist reports it instead).
    runtime::Awaitable<void> save_session_now(
        store::repository::Repository::LockWait wait = store::repository::Repository::LockWait::Patient);
    using LockWait = store::repository::Repository::LockWait;
    // Whether saves wait in line for another program's lock on the history.
    bool history_held() const;
    // Where a history write other than a save logs its failure.
    struct WriteFailure {
        const char* target;
        const char* event;
        std::string session_id;
    };
    // A write of the history other than a session's save (a discarded
    // session's row removed, a paste again recorded): at once while nothing
    // waits in line, else behind the saves issued before it, as it must
    // follow them; also behind them when it is about the session `after`
    // and a save of that session still waits. Never fails; a failure is
    // logged when `failed` says where.
    runtime::Awaitable<void> write_history(
        std::function<runtime::Awaitable<void>(LockWait)> write,
        std::optional<WriteFailure> failed, std::optional<std::string> after = std::nullopt);
    // The session is thrown away: none of its saves still in line is written
    // or offered again.
    void discard_saves(const std::string& session_id);
    // The start-up's history work that another program's lock put off, first
    // in the line.
    runtime::Awaitable<void> recover_behind();
    // The daemon stops: the writes in line try once more within a bound, and
    // every session still waiting is logged by id as dropped.
    runtime::Awaitable<void> finish_line();
    // The standing storage warning the status shows, the held history's first.
    const std::optional<std::string>& storage_notice() const;
    runtime::Awaitable<void> persist_performance();
    runtime::Awaitable<void> clear_audio();

    runtime::Awaitable<void> action_at(const protocol::Request& request, runtime::TimePoint received);
    runtime::Awaitable<void> cancel();

    runtime::Awaitable<void> start(bool test);
    runtime::Awaitable<void> start_with_microphone(std::optional<std::string> microphone, bool test,
                                                   protocol::SessionMode mode);
    runtime::Awaitable<void> stop(bool submit, bool continue_after);
    runtime::Awaitable<void> start_capture(config::Settings settings, std::string session_id, credentials::Keys keys,
                                           bool test, bool execution);
    // For a session whose settings ask for it, marks the record "collecting"
    // and starts the screen collection (the screen-vocabulary stream collects
    // for a dictation that streams screen terms).
    runtime::Awaitable<void> start_context_collection(bool test);
    // The field to watch for edits after a paste into a chat page that reads
    // invalid and empty once a message was sent; see delivery/field.hpp.
    std::optional<focused_text::Snapshot> empty_chatgpt_observation_field() const;

    runtime::Awaitable<void> reconcile_warm();
    // reconcile_warm(), its failure logged and its sentence returned.
    runtime::Awaitable<std::optional<std::string>> reconcile_warm_reported();
    runtime::Awaitable<void> refresh_dictionary_notice();
    // The personal dictionary now, read within the road's dictionary wait
    // (logged with `purpose` when it runs over); nothing when it cannot be
    // read in time.
    runtime::Awaitable<std::optional<dictionary::Dictionary>> dictionary_snapshot(std::string_view purpose);
    runtime::Awaitable<void> stop_edit_watch(std::string reason);
    // Starts watching how the user edits what was just pasted; declines on
    // its own when the paste submitted the text, when headless, for a replay,
    // an action, or a session whose settings keep the focused field unread.
    void watch_edit(std::optional<focused_text::Snapshot> field, std::string inserted,
                    std::vector<std::string> credited);
    // Credits the accepted dictionary terms found in a pasted text; the ids of
    // the credited entries. Never fails.
    runtime::Awaitable<std::vector<std::string>> credit_paste_terms(std::string pasted);
    // The text to paste again, fitted to the focused field now; with a
    // session id the re-delivery is recorded under that dictation.
    runtime::Awaitable<std::string> insertion_text(std::string text, std::optional<std::string> session_id);
    runtime::Awaitable<void> classify_observed_edit(edit_observation::Correction correction, Json diagnostics,
                                                    std::uint64_t elapsed_ms);
    runtime::Awaitable<void> complete(pipeline::PipelineResult result);

    // `kivo replay <path>`: checks the file, makes it the new session and
    // launches its pipeline; throws kivo::Error with the user's sentence.
    runtime::Awaitable<void> replay(std::optional<std::filesystem::path> path);
    // Starts the post-capture pipeline of the current session (for a replay,
    // its stream and feeder too).
    runtime::Awaitable<void> launch_pipeline();
    runtime::Awaitable<void> hold_incomplete(std::string text, std::string reason, std::uint64_t stt_ms);
    // Pastes the composer's draft (as the page holds it at `revision`) into
    // the window the composer was opened for and closes the composer; the
    // app's name. Throws kivo::Error (composer::RevisionConflict for a stale
    // revision) with the sentence the page shows.
    runtime::Awaitable<std::string> composer_send(std::string composer_id, std::string draft, std::uint64_t revision);
    runtime::Awaitable<std::vector<std::string>> dictionary_terms(const config::Settings& settings);

    // The session under way. Only the engine's own steps change it while it
    // runs; a test sets the fields a message is to meet before sending it.
    SessionState& live() { return live_; }
    const SessionState& live() const { return live_; }

    // The engine's task scope, made on first use: every task the engine
    // starts belongs to it, and so does a test's stand-in for one.
    runtime::Awaitable<runtime::TaskScope*> scope();
    // The save line's own scope: only the daemon's stop ends its tasks.
    runtime::Awaitable<runtime::TaskScope*> line_scope();

    // Read-only views for tests.
    const std::optional<store::SessionRecord>& session() const { return live_.session; }
    bool restart_pending() const { return restart_pending_; }
    bool has_restart_waiter() const { return static_cast<bool>(restart_waiter_); }
    bool has_edit_watch() const { return live_.edit_watch.has_value(); }
    const std::optional<std::string>& storage_error() const { return storage_error_; }

private:
    SaveLine& line();
    runtime::Awaitable<void> serve(EngineReceiver& rx);
    // One handler for each message the engine receives (handle.cpp).
    runtime::Awaitable<void> on(envelope::MicrophoneTest& m);
    runtime::Awaitable<void> on(envelope::ConversationMessage& m);
    runtime::Awaitable<void> on(envelope::EditClassified& m);
    runtime::Awaitable<void> on(envelope::DictionaryChanged& m);
    runtime::Awaitable<void> on(envelope::Request& m);
    runtime::Awaitable<void> on(envelope::CaptureContext& m);
    runtime::Awaitable<void> on(envelope::ContextCollected& m);
    runtime::Awaitable<void> on(envelope::ScreenVocabulary& m);
    runtime::Awaitable<void> on(envelope::TranscriptionFinished& m);
    runtime::Awaitable<void> on(envelope::PlanningStarted& m);
    runtime::Awaitable<void> on(envelope::PipelineFinished& m);
    runtime::Awaitable<void> on(envelope::StreamProgress& m);
    runtime::Awaitable<void> on(envelope::SttMetadata& m);
    runtime::Awaitable<void> on(envelope::CorrectionExchange& m);
    runtime::Awaitable<void> on(envelope::CorrectionDecided& m);
    runtime::Awaitable<void> on(envelope::ReplayAudioEnded& m);
    runtime::Awaitable<void> on(envelope::ComposerSend& m);
    runtime::Awaitable<void> on(envelope::ComposerClose& m);
    runtime::Awaitable<void> on(envelope::SettingsSaved& m);
    runtime::Awaitable<void> on(envelope::SettingsChanged& m);
    runtime::Awaitable<void> on(envelope::KeysChanged& m);
    runtime::Awaitable<void> on(envelope::Shutdown& m);
    // An answer in the action conversation: refused, or a new voice-action
    // session planned from the whole conversation.
    runtime::Awaitable<void> start_conversation(envelope::ConversationMessage& m);
    runtime::Awaitable<void> accept_collected_context(std::string session_id, Json collected);
    runtime::Awaitable<void> shutdown();

    runtime::Awaitable<void> paste_held();
    runtime::Awaitable<void> copy_held();
    runtime::Awaitable<void> last_corrected_transcription();
    runtime::Awaitable<void> copy_dictation(std::string session_id);
    runtime::Awaitable<void> decide_dictionary(std::string entry_id, std::string action);
    runtime::Awaitable<void> dismiss();
    runtime::Awaitable<void> gesture(Gesture kind, runtime::TimePoint received);

    // A dictation's text in the history, as it is pasted or copied again.
    struct StoredText {
        std::string id;
        std::string text;
    };
    // The newest eligible dictation other than the current session: its
    // corrected text unless blank, else its raw text. Nothing when the
    // history cannot be read.
    runtime::Awaitable<std::optional<StoredText>> latest_transcription();
    // A double tap: the capture the tap started is thrown away and the last
    // dictation is pasted again.
    runtime::Awaitable<void> paste_last_transcription();
    runtime::Awaitable<void> discard_double_tap_session();

    // What completion passes on to a dictation's delivery.
    struct DeliveryNotes {
        std::optional<std::string> notice;
        bool timed_out_fallback = false;
    };
    // The end of a voice action's background work: a plan run, held or
    // reported, a run's outcome, an undo or open, a failure. Never fails.
    runtime::Awaitable<void> complete_execution(pipeline::PipelineResult result);
    runtime::Awaitable<void> complete_planned(kivo::execution::Plan plan);
    runtime::Awaitable<void> complete_executed(pipeline::result::TaskOutcome outcome);
    runtime::Awaitable<void> complete_follow_up(std::string kind, pipeline::result::TaskOutcome outcome);
    // A reply draft a tool produced goes to the message composer.
    runtime::Awaitable<void> complete_tool_draft(std::string draft, Json outcome);
    // Ends every voice-action session and follow-up: the conversation turn
    // closed, the submap reset, the record saved, the phase shown.
    runtime::Awaitable<void> finish_execution(std::string message, protocol::Phase phase);
    runtime::Awaitable<void> fail_execution(std::string message);
    // The voice-action result card in the live status.
    runtime::Awaitable<void> publish_card(Json card);
    // `execution-undo`, `execution-open`, `execution-dismiss` on the card.
    runtime::Awaitable<void> execution_feedback_action(const protocol::Request& request);
    // The background task of this session becomes `task` (a held one is let go).
    void hold_pipeline(runtime::Task<void> task);
    // Spoken commands: the page opened (none when headless), the previous
    // dictation flagged; each finishes the record with its status word.
    runtime::Awaitable<void> open_page(const completion::PageCommand& page);
    // A page of the local web interface in a window, unless headless; the
    // port's blocking open runs on the blocking pool. Throws kivo::Error.
    runtime::Awaitable<void> open_web_page(std::string route);
    runtime::Awaitable<void> flag_previous(pipeline::result::FlagCommand flag);
    runtime::Awaitable<void> finish_command(protocol::SessionStatus status, std::optional<std::string> error);
    // A spoken review command: a review begun on the previous dictation, or
    // a turn of the open review that has already run.
    runtime::Awaitable<void> complete_review(pipeline::result::ReviewCommand review);
    runtime::Awaitable<void> fail_session(const pipeline::result::Failed& failed);
    runtime::Awaitable<void> deliver_dictation(std::string text, std::optional<std::uint64_t> correction_ms,
                                               const DeliveryNotes& notes);
    runtime::Awaitable<void> reset_submap_quietly();
    // The common end of a session that delivers no text: nothing left to copy
    // or preview, the submap reset, the record and its performance row saved.
    runtime::Awaitable<void> record_without_output();
    runtime::Awaitable<void> cancel_quietly();
    // The focused field now, when the dictation may be fitted to it (still
    // the field it was dictated into); records what was seen.
    runtime::Awaitable<std::optional<focused_text::Snapshot>> current_dictation_field(std::string purpose);
    // Whether the message composer took the dictation. When it declined as
    // soon as it had read the active window, `seen` is that window: the
    // paste's own, so that the paste need not read it again.
    runtime::Awaitable<bool> route_to_message_composer(std::string text, std::optional<Json>& seen);
    runtime::Awaitable<void> complete_composer_edit(pipeline::result::ComposerEdit edit);
    // The paste of a finished dictation (what its result writes is
    // completion/records.hpp's).
    runtime::Awaitable<delivery::Outcome> paste_dictation(std::string insertion,
                                                          std::optional<focused_text::Snapshot> observed,
                                                          const DeliveryNotes& notes,
                                                          std::optional<Json> focused);

    // Fields that own resources, in the order a dropped engine releases them
    // (the destructor releases them explicitly, the session's pipeline and
    // edit watch first: members die in reverse).
    SessionState live_;
    std::shared_ptr<edit_classification::Classifier> classifier_;
    std::shared_ptr<desktop_port::DesktopPort> desktop_;
    App app_;
    std::unique_ptr<runtime::TaskScope> tasks_;
    runtime::Task<void> settings_retry_;  // in tasks_
    std::optional<std::string> storage_error_;
    std::shared_ptr<SaveLine> save_line_;  // the saves issued behind
    std::unique_ptr<runtime::TaskScope> line_tasks_;  // their tasks
    std::unique_ptr<WarmSource> warm_;
    std::optional<std::pair<std::string, std::uint64_t>> warm_settings_;
    // The composer draft whose window was last seen open. Drafts outlive the
    // session that began them.
    std::optional<std::string> composer_window_;
    // Whether the composer check runs: a draft may be open.
    bool composer_may_be_open_ = true;
    std::optional<JsonReply> restart_waiter_;

    // Plain fields.
    std::optional<runtime::TimePoint> composer_checked_at_;
    bool headless_ = false;
    bool shutting_down_ = false;
    bool restart_pending_ = false;
    unsigned settings_retries_ = 0;  // settings reloads deferred in a row

    WarmOpener warm_opener_;
};

}  // namespace kivo::daemon::engine

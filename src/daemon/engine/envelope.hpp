/*
 * Defines a closed set of plain message structs, joined in one std::variant, and the channel that
 * carries them. Background tasks do not touch the live session themselves: they post an envelope,
 * and the engine applies it. Messages about a session's work name that session by id, because the
 * session the engine holds may have changed by the time they are read.
 */
#pragma once
// The engine's message type: everything that reaches the session engine
// arrives as one Envelope on the bounded engine channel. Messages that expect
// an answer carry the sending end of a one-shot reply channel.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "confidence/correction_decision.hpp"
#include "core/json.hpp"
#include "daemon/engine/pipeline/result.hpp"
#include "protocol/request.hpp"
#include "runtime/channel.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine {

// Limits how many envelopes can wait at once. The planning, run and follow-up tasks await their
// send, so a full queue can hold them back at that step.
inline constexpr std::size_t kEngineChannelCapacity = 64;

using JsonReply = runtime::OneShotSender<Json>;
using Ack = runtime::OneShotSender<std::monostate>;

namespace envelope {
struct MicrophoneTest {
    std::string microphone;
    JsonReply reply;
};
struct ConversationMessage {
    std::string conversation_id;
    std::string text;
    JsonReply reply;
};
struct EditClassified {
    std::string session_id;
    std::string status;
};
struct DictionaryChanged {};
struct Request {
    protocol::Request request;
    runtime::TimePoint received_at;
    JsonReply reply;

    // Nobody waits for the answer any more: the dispatcher stopped waiting
    // (its limit passed) or its caller went away. The engine drops such a
    // request instead of carrying it out late.
    bool abandoned() const { return reply.receiver_gone(); }
};
struct CaptureContext {
    std::string session_id;
    Json context;
};
struct ContextCollected {
    std::string session_id;
    Json collected;
};
struct ScreenVocabulary {
    std::string session_id;
    Json screen_vocabulary;
};
struct TranscriptionFinished {
    std::string session_id;
    std::string transcript;
    // Left at 0 when the sender gives no time, so 0 alone does not prove a measurement.
    std::uint64_t stt_ms = 0;
};
struct PlanningStarted {
    // Empty means no correction time was given, which stays distinct from a correction that took 0
    // ms.
    std::optional<std::uint64_t> correction_ms;
    std::string session_id;
    std::string text;
};
// Shared by several kinds of background task. The alternative held in `result` tells which one
// ended: planning posts Planned or Failed, a run posts Executed, a follow-up posts Undone or
// Opened.
struct PipelineFinished {
    std::string session_id;
    pipeline::PipelineResult result;
};
struct StreamProgress {
    stt::StreamUpdate update;
    std::string session_id;
};
struct SttMetadata {
    stt::StreamResult result;
    std::string session_id;
};
struct CorrectionExchange {
    std::string session_id;
    std::optional<Json> llm_request;
    std::optional<Json> llm_response;
};
struct CorrectionDecided {
    confidence::CorrectionDecision decision;
    std::string session_id;
};
struct ReplayAudioEnded {
    std::string session_id;
    runtime::TimePoint finished_at;
};
struct ComposerSend {
    std::string composer_id;
    std::string draft;
    std::uint64_t revision = 0;
    JsonReply reply;
};
struct ComposerClose {
    std::string composer_id;
    JsonReply reply;
};
struct SettingsSaved {};
// Unlike SettingsSaved, this one can be waited on. The answer is a bare std::monostate, so it
// tells the sender that the engine has answered but carries no error detail.
struct SettingsChanged {
    Ack reply;
};
struct KeysChanged {
    Ack reply;
};
struct Shutdown {
    Ack reply;
};
}  // namespace envelope

using Envelope = std::variant<envelope::MicrophoneTest, envelope::ConversationMessage, envelope::EditClassified,
                              envelope::DictionaryChanged, envelope::Request, envelope::CaptureContext,
                              envelope::ContextCollected, envelope::ScreenVocabulary,
                              envelope::TranscriptionFinished, envelope::PlanningStarted,
                              envelope::PipelineFinished, envelope::StreamProgress, envelope::SttMetadata,
                              envelope::CorrectionExchange, envelope::CorrectionDecided,
                              envelope::ReplayAudioEnded, envelope::ComposerSend, envelope::ComposerClose,
                              envelope::SettingsSaved, envelope::SettingsChanged, envelope::KeysChanged,
                              envelope::Shutdown>;

using EngineSender = runtime::Sender<Envelope>;
using EngineReceiver = runtime::Receiver<Envelope>;

// Each call makes a separate channel, so a sender reaches only the receiver returned with it.
inline std::pair<EngineSender, EngineReceiver> engine_channel() {
    return runtime::channel<Envelope>(kEngineChannelCapacity);
}

}  // namespace kivo::daemon::engine

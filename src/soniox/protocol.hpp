#pragma once
// The Soniox real-time protocol without any I/O: the configuration message,
// the framing of the audio, the merging of token responses into a transcript
// and a preview, the progress rule, the bounds derived from the request
// time-out, and the sentence of every failure. The client coroutine
// (client.hpp) carries out what these decide; failures are thrown as
// kivo::Error with the user-facing sentence as message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stt/stream.hpp"

namespace kivo::soniox {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::string_view kModel = "stt-rt-v5";
inline constexpr std::string_view kProvider = "soniox";
inline constexpr std::string_view kAudioFormat = "pcm_s16le";
inline constexpr int kSampleRate = 16000;
inline constexpr int kChannels = 1;

// 120 ms of PCM.
inline constexpr std::size_t kFrameBytes = 3840;
// Largest incoming WebSocket message, and frame.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr std::size_t kSocketBufferBytes = 128 * 1024;
// PCM received but not yet framed.
inline constexpr std::size_t kMaxPendingAudio = 1024 * 1024;
inline constexpr std::uint64_t kMaxResponseBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxResponses = 8192;

// The configuration object (compact and in ascending key order once written
// with dump_compact). `context` only when the text is not blank or there are
// terms, each inner key only when its own part is there; `language_hints`
// only when the split of the setting leaves any.
Json request_config_with_terms(std::string_view language_hints, const std::string& context_text,
                               const std::vector<std::string>& terms);

// True when the Authorization value holds no control byte but TAB: a line
// break would start a header of its own.
bool valid_credential(std::string_view header_value);

// "Soniox error {code}: {message}", the code as compact JSON.
std::string message_error(const Json& response);

// The provider closed the connection before the end of the audio; no code
// when its close carried no frame.
std::string provider_error(std::optional<std::uint16_t> close_code);

// How a connect failed, as the WebSocket layer tells it.
enum class ConnectFailure { TimedOut, Refused, Failed };
std::string connect_error(ConnectFailure failure, unsigned status = 0);

// The bounds of one stream, all derived from the request time-out T.
struct Timeouts {
    std::uint64_t secs = 60;  // T

    // min(T, 10 s).
    std::chrono::seconds connect() const;
    // now + T for a write or the finalisation; none when it cannot be
    // represented (the wait is then unbounded).
    std::optional<TimePoint> after(TimePoint now) const;
    // T + 3,600 s from the end of the connect.
    std::optional<TimePoint> whole_run(TimePoint connected) const;
};

// The caps on what the provider may send in one run: each response at most
// 1 MiB, 64 MiB and 8,192 responses in all (both counts saturate).
class ResponseBudget {
public:
    // Counts one response of `bytes`; false once any cap is passed.
    bool admit(std::uint64_t bytes);

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t count_ = 0;
};

// Merges one response's tokens ("<end>" and "<fin>" are markers, never text)
// into the final text and replaces the non-final text with this response's.
// The first non-final text of the stream sets first_partial_ms and appends a
// FirstPartial update to `updates`. A response without a `tokens` array
// changes nothing.
struct TokenFlags {
    bool text_seen = false;
    bool final_seen = false;
    bool non_final_seen = false;
    bool operator==(const TokenFlags&) const = default;
};
TokenFlags handle_response(const Json& response, std::string& final_text, std::string& non_final_text,
                           std::optional<std::uint64_t>& first_partial_ms, TimePoint start, TimePoint now,
                           std::vector<stt::StreamUpdate>& updates);

// The state of one run on an open connection, from the configuration
// message to the finished response.
class Exchange {
public:
    struct Inputs {
        std::string endpoint;
        std::string language_hints;
        std::string context_text;
        std::vector<std::string> terms;
        Timeouts timeouts;
    };

    // `final_text` belongs to the caller, who reads what was final when the
    // run fails; `connected` is the end of the connect.
    Exchange(Inputs inputs, TimePoint start, TimePoint connected, std::uint64_t connect_ms,
             std::string& final_text);

    // The first message, and the update sent once it is written.
    std::string configuration() const;
    stt::StreamUpdate connected_update() const;

    // A chunk of audio: the frames to write now, in order. Throws when the
    // backlog would pass its cap.
    std::vector<std::vector<std::uint8_t>> on_audio(const std::vector<std::uint8_t>& chunk);
    // Every sender is gone: the last, shorter frame to write when bytes are
    // left. The end-of-audio mark (an empty text frame) follows, then
    // end_written(). Throws on half a sample.
    std::optional<std::vector<std::uint8_t>> on_audio_end();
    void end_written(TimePoint now);
    bool end_sent() const { return end_sent_; }

    // Until when the next wait for a message or audio may last, and what its
    // passing means: the finalisation or the whole run.
    std::optional<TimePoint> wait_deadline() const;
    std::string wait_expired(TimePoint now) const;
    // The same for a write started now.
    std::optional<TimePoint> write_deadline(TimePoint now) const;
    std::string write_expired(TimePoint now) const;

    // A text frame from the provider. Returns the updates to send, in order;
    // `finished` when the run has ended successfully (take_result). Throws
    // the run's failure.
    struct Handled {
        std::vector<stt::StreamUpdate> updates;
        bool finished = false;
    };
    Handled on_text(std::string_view text, TimePoint now);

    // The sentence of a close frame from the provider (code: none when the
    // frame carried no code).
    std::string closed(std::optional<std::uint16_t> code) const;

    // After `finished`: the result; the final text is moved out of the buffer.
    stt::StreamResult take_result(TimePoint now);

    // For tests.
    const Json& responses() const { return responses_; }

private:
    Inputs inputs_;
    TimePoint start_;
    std::uint64_t connect_ms_;
    std::optional<TimePoint> run_deadline_;
    std::string& final_text_;
    std::vector<std::uint8_t> pending_;
    bool end_sent_ = false;
    std::optional<TimePoint> finalisation_deadline_;
    ResponseBudget budget_;
    Json responses_ = Json::array();
    std::string non_final_text_;
    struct Progress {
        std::uint64_t final_ms;
        std::uint64_t total_ms;
    };
    std::optional<Progress> progress_;
    std::optional<std::uint64_t> first_partial_ms_;
};

}  // namespace kivo::soniox

#pragma once
// A warm source: one pw-record kept running between sessions, so a session
// starts without waiting for a recorder and begins with the pre-roll, the
// audio heard just before it started. Each WarmSession writes its own WAV
// file and feeds its own stream exactly as a cold capture does.
//
// The engine drives it (start, stop, finish, shutdown); the warm reader
// thread feeds it; the engine's tick reads the level. The state, the source
// slot and each session are guarded by plain mutexes, held briefly and never
// across a wait; the only nesting is state, then session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/pcm.hpp"
#include "audio/wav.hpp"
#include "runtime/runtime.hpp"

namespace kivo::audio {

// One warm session's recording, shared by the session, the warm state and the reader.
struct SessionState {
    struct Active {};
    struct Finished {
        std::uint64_t duration_ms = 0;
    };
    struct Failed {
        std::string message;
    };

    std::mutex mutex;
    std::optional<PcmSink> sink;
    std::optional<WavWriter> writer;
    std::variant<Active, Finished, Failed> result;
    std::uint64_t written = 0;  // samples in the WAV file, the pre-roll included
    std::uint64_t budget = 0;
    std::uint32_t since_flush = 0;

    bool active() const { return std::holds_alternative<Active>(result); }
};
using SharedSession = std::shared_ptr<SessionState>;

// Creates the WAV file and writes the first min(budget, size) pre-roll samples.
// Throws "Could not create recording file", or StartError "Could not write
// recording audio" once the file exists.
SharedSession create_session(const std::filesystem::path& path, const std::vector<std::int16_t>& pre_roll,
                             std::uint64_t max_seconds);
// Fails an active session with `message`; its WAV file is closed at once, its
// sink stays until the session is finalised.
void fail_session(SessionState& session, const std::string& message);
// Sends the sink's partial chunk and drops the sink (the stream sees the end
// of the audio), then closes the WAV file; an active session becomes Finished.
void finalize_session(SessionState& session);
// The duration of a finished session; throws its failure, or "Warm recording
// is still active".
std::uint64_t session_result(SessionState& session);

// Between sessions the reader takes the recorder's output a few times a
// second rather than at each of its writes: what it has not read waits in the
// pipe, and a session's start counts it in its pre-roll.
inline constexpr std::chrono::milliseconds kIdleRead{250};

struct WarmState {
    std::mutex mutex;
    std::string microphone;
    SampleRing ring;
    SharedSession active;
    // Samples the reader drops before feeding the active session: the part of
    // the output waiting in the pipe at the start that is older than the pre-roll.
    std::uint64_t skip = 0;
    // How long the reader leaves the output in the pipe while no session is active.
    std::chrono::milliseconds idle_read;

    WarmState(std::string microphone, std::size_t pre_roll_samples, std::chrono::milliseconds idle_read)
        : microphone(std::move(microphone)), ring(pre_roll_samples), idle_read(idle_read) {}
};

class WarmSession;

class WarmCapture {
public:
    // Nothing runs yet: the ring is empty, no recorder, level 0.
    static WarmCapture with_pre_roll(std::string microphone, std::chrono::milliseconds pre_roll,
                                     std::chrono::milliseconds idle_read = kIdleRead);

    WarmCapture(WarmCapture&&) noexcept;
    WarmCapture& operator=(WarmCapture&&) noexcept;
    // Kills the recorder if one still runs; an active session keeps its state.
    ~WarmCapture();

    // Makes sure a live recorder runs: a dead one (exited, or its reader
    // ended) is stopped and replaced. Throws the recorder's start errors.
    runtime::Awaitable<void> ensure_source();

    // Starts a session recording into `path`, beginning with the pre-roll.
    // Throws "Recording duration must be positive", the source's start
    // errors, "A warm recording is already active", the WAV errors, or the
    // sink's sentence when the pre-roll cannot be streamed; failures after
    // the file was created are StartError.
    runtime::Awaitable<WarmSession> start_session_streaming(std::filesystem::path path, std::uint64_t max_seconds,
                                                            std::optional<ChunkSender> sender);

    // Ends the active session, if any.
    void finish_active();
    // Stops the recorder, if any.
    runtime::Awaitable<void> stop_source();
    // finish_active(), stop_source(), then level 0.
    runtime::Awaitable<void> shutdown();

    float level() const;
    Level level_cell() const;
    const std::string& microphone() const;
    // The pre-roll as the reader has it, oldest sample first: between sessions
    // it may lag the recorder by up to the idle read pause.
    std::vector<std::int16_t> pre_roll() const;
    // The recorder's process id, when one is registered (alive or dead).
    std::optional<int> recorder_pid() const;

    struct Source;
    struct SourceSlot {
        std::mutex mutex;
        std::unique_ptr<Source> source;
    };

private:
    WarmCapture(std::shared_ptr<WarmState> state, std::string microphone);

    std::shared_ptr<WarmState> state_;
    std::shared_ptr<SourceSlot> source_;
    Level level_;
    std::string microphone_;
};

class WarmSession {
public:
    // Empty, like a moved-from session (a spawned task needs a default value).
    WarmSession() = default;
    WarmSession(WarmSession&&) noexcept;
    WarmSession& operator=(WarmSession&&) noexcept;
    // Detaches and finalises the session unless it was stopped.
    ~WarmSession();

    // Detaches the session from the source, finalises it and clears the
    // pre-roll (the next session starts with audio from after this one), then
    // returns the duration or throws the session's failure. A second stop
    // only returns the result again.
    std::uint64_t stop();
    // True once the session ended by itself (budget, lost recorder, a write or
    // stream failure) or was stopped.
    bool finished() const;
    float level() const { return level_->load(); }
    Level level_cell() const { return level_; }

private:
    friend class WarmCapture;
    WarmSession(std::shared_ptr<WarmState> state, SharedSession session, Level level)
        : state_(std::move(state)), session_(std::move(session)), level_(std::move(level)) {}
    void detach();

    std::shared_ptr<WarmState> state_;
    SharedSession session_;
    Level level_;
    bool stopped_ = false;
};

}  // namespace kivo::audio

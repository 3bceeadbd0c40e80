#include "audio/warm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

#include <boost/system/system_error.hpp>

#include "audio/recorder.hpp"
#include "core/fd.hpp"
#include "runtime/owned_thread.hpp"
#include "runtime/task.hpp"

namespace kivo::audio {

namespace {

namespace asio = boost::asio;

// The warm WAV file is flushed every 100 ms of audio rather than after every read.
constexpr std::uint32_t kFlushEvery = 1600;
// A stopped reader ends once the recorder's output ends; this only bounds the
// waits for it, and its join.
constexpr auto kReaderEnd = std::chrono::seconds(2);
// One read takes up to a second of audio: what gathers in the pipe during an
// idle pause is read at once.
constexpr std::size_t kIdleReadBytes = 2 * kSampleRate;
constexpr int kBytesPerMillisecond = static_cast<int>(kSampleRate * kBytesPerSample / 1000);

std::uint64_t budget_of(std::uint64_t max_seconds) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return max_seconds > max / kSampleRate ? max : max_seconds * kSampleRate;
}

// Records one read's samples into the active session, in order, while it is
// active and under its budget. True when the budget was reached.
bool feed_session(SessionState& s, std::span<const std::int16_t> samples) {
    std::lock_guard lock(s.mutex);
    for (std::int16_t sample : samples) {
        if (!s.active() || s.written >= s.budget) return false;
        if (s.writer) {
            try {
                s.writer->write(sample);
            } catch (const Error& e) {
                s.result = SessionState::Failed{"Could not write recording audio: " + e.message()};
                s.writer.reset();
            }
        }
        if (s.active() && s.sink) {
            try {
                s.sink->push(sample);
            } catch (const Error& e) {
                s.result = SessionState::Failed{e.message()};
                s.sink.reset();
            }
        }
        ++s.written;
        ++s.since_flush;
        if (s.since_flush >= kFlushEvery && s.active()) {
            try {
                if (s.writer) s.writer->flush();
                s.since_flush = 0;
            } catch (const Error& e) {
                s.result = SessionState::Failed{"Could not flush recording audio: " + e.message()};
                s.writer.reset();
            }
        }
        if (s.written >= s.budget) return s.active();
    }
    return false;
}

// The warm reader's end of the recorder: the output pipe, the wake-up of its
// idle pause, and how it ends: `stopping` is raised before the recorder is
// stopped on purpose, so that the end of its output is no lost recorder.
struct ReaderEnd {
    UniqueFd output;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> stopping{false};

    // Ends an idle pause at once (a session started, or the source stops).
    void wake_up() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
    }

    // Waits up to `pause`, or until woken.
    void idle(std::chrono::milliseconds pause) const {
        pollfd fd{wake.get(), POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(pause.count(), INT_MAX)));
        if (ready > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto taken = ::read(wake.get(), &count, sizeof count);
        }
    }

    // Samples the recorder has written that the reader has not read yet.
    std::uint64_t unread_samples() const {
        int bytes = 0;
        if (::ioctl(output.get(), FIONREAD, &bytes) != 0 || bytes < 0) return 0;
        return static_cast<std::uint64_t>(bytes) / kBytesPerSample;
    }
};

// The warm reader, on a thread of its own with blocking reads: the recorder
// writes about thirty times a second all day, and each write would wake the
// runtime's reactor and hand the read to another thread. While a session is
// active it reads each write as it comes; between sessions it reads what
// gathered every `idle_read`, so that an idle daemon wakes a few times a
// second. It reads until the recorder's output ends (the recorder stopped or
// lost: the active session is then failed unless the stop was asked for) or
// a read fails. What it reads it hands on through its gate: a session's
// stream is a channel of the runtime.
void read_warm(runtime::ThreadGate& gate, std::shared_ptr<WarmState> state, Level level, AudioSeen audio,
               std::shared_ptr<ReaderEnd> end) {
    SampleDecoder decoder;
    std::vector<char> buffer(kIdleReadBytes);
    std::vector<std::int16_t> samples;
    // A pause never lets the pipe fill past half its size: a full pipe would
    // hold the recorder up.
    auto idle_read = state->idle_read;
    if (int capacity = ::fcntl(end->output.get(), F_GETPIPE_SZ); capacity > 0)
        idle_read = std::min(idle_read, std::chrono::milliseconds(capacity / 2 / kBytesPerMillisecond));
    bool pause = false;
    while (true) {
        if (pause) end->idle(idle_read);
        ssize_t n = ::read(end->output.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        audio->store(true);
        decoder.decode(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)), samples);
        auto hand_on = [&] {
            SharedSession active;
            std::size_t skipped = 0;
            {
                std::lock_guard lock(state->mutex);
                for (std::int16_t s : samples) state->ring.push(s);
                active = state->active;
                if (active) {
                    skipped = static_cast<std::size_t>(std::min<std::uint64_t>(state->skip, samples.size()));
                    state->skip -= skipped;
                }
                // A full read leaves more waiting: it is taken at once. A
                // stopping source is read to its end.
                pause = !active && idle_read.count() > 0 && static_cast<std::size_t>(n) < buffer.size() &&
                        !end->stopping.load();
            }
            if (active && feed_session(*active, std::span<const std::int16_t>(samples).subspan(skipped)))
                finalize_session(*active);
            level->store(input_level(samples));
        };
        if (!gate.pass(hand_on)) return;
    }
    gate.pass([&] {
        level->store(0.0f);
        if (end->stopping.load()) return;
        SharedSession lost;
        {
            std::lock_guard lock(state->mutex);
            lost = std::move(state->active);
            state->active.reset();
        }
        if (lost) fail_session(*lost, "PipeWire recorder stopped before the recording finished");
    });
}

}  // namespace

SharedSession create_session(const std::filesystem::path& path, const std::vector<std::int16_t>& pre_roll,
                             std::uint64_t max_seconds) {
    auto session = std::make_shared<SessionState>();
    session->budget = budget_of(max_seconds);
    session->writer.emplace(WavWriter::create(path));
    std::uint64_t count = std::min<std::uint64_t>(session->budget, pre_roll.size());
    try {
        for (std::uint64_t i = 0; i < count; ++i) session->writer->write(pre_roll[i]);
    } catch (const Error& e) {
        throw StartError(Error("Could not write recording audio", {e.message()}), path);
    }
    session->written = count;
    return session;
}

void fail_session(SessionState& s, const std::string& message) {
    std::lock_guard lock(s.mutex);
    if (!s.active()) return;
    if (auto writer = std::exchange(s.writer, std::nullopt)) {
        try {
            writer->finish();
        } catch (const Error&) {
        }
    }
    s.result = SessionState::Failed{message};
}

void finalize_session(SessionState& s) {
    std::lock_guard lock(s.mutex);
    if (auto sink = std::exchange(s.sink, std::nullopt)) {
        try {
            sink->flush();
        } catch (const Error& e) {
            s.result = SessionState::Failed{e.message()};
        }
    }
    auto writer = std::exchange(s.writer, std::nullopt);
    if (s.active()) {
        std::uint64_t duration = duration_ms(s.written);
        try {
            if (writer) writer->finish();
            s.result = SessionState::Finished{duration};
        } catch (const Error& e) {
            s.result = SessionState::Failed{"Could not finish recording audio: " + e.message()};
        }
    } else if (writer) {
        try {
            writer->finish();
        } catch (const Error&) {
        }
    }
}

std::uint64_t session_result(SessionState& s) {
    std::lock_guard lock(s.mutex);
    if (auto* done = std::get_if<SessionState::Finished>(&s.result)) return done->duration_ms;
    if (auto* failed = std::get_if<SessionState::Failed>(&s.result)) throw Error(failed->message);
    throw Error("Warm recording is still active");
}

struct WarmCapture::Source {
    RecorderProcess recorder;
    RecorderErrorWatch recorder_errors;
    std::shared_ptr<ReaderEnd> reader = std::make_shared<ReaderEnd>();
    // Its `ended` is set once the reader has let go of the session's stream.
    runtime::OwnedThread reader_thread;

    ~Source() {
        reader->stopping = true;
        reader->wake_up();
        kill_recorder(recorder);
        // The recorder's output ends with it, and so does the reader.
        reader_thread.join(kReaderEnd);
    }
};

WarmCapture::WarmCapture(std::shared_ptr<WarmState> state, std::string microphone)
    : state_(std::move(state)),
      source_(std::make_shared<SourceSlot>()),
      level_(std::make_shared<LevelCell>()),
      microphone_(std::move(microphone)) {}

WarmCapture::WarmCapture(WarmCapture&&) noexcept = default;
WarmCapture& WarmCapture::operator=(WarmCapture&&) noexcept = default;
WarmCapture::~WarmCapture() = default;

WarmCapture WarmCapture::with_pre_roll(std::string microphone, std::chrono::milliseconds pre_roll,
                                       std::chrono::milliseconds idle_read) {
    auto ms = pre_roll.count() < 0 ? 0 : static_cast<std::size_t>(pre_roll.count());
    auto state = std::make_shared<WarmState>(microphone, ms * (kSampleRate / 1000), idle_read);
    return WarmCapture(std::move(state), std::move(microphone));
}

runtime::Awaitable<void> WarmCapture::ensure_source() {
    auto slot = source_;
    bool dead = false;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->source)
            dead = slot->source->reader_thread.ended().is_set() || recorder_exited(*slot->source->recorder);
    }
    if (dead) co_await stop_source();
    {
        std::lock_guard lock(slot->mutex);
        if (slot->source) co_return;
    }
    std::string microphone;
    {
        std::lock_guard lock(state_->mutex);
        state_->ring.clear();
        microphone = state_->microphone;
    }
    auto executor = co_await asio::this_coro::executor;
    auto source = std::make_unique<Source>();
    if (!source->reader->wake) throw Error("Could not start the recorder's reader", {std::strerror(errno)});
    source->recorder = start_recorder(executor, microphone);
    source->recorder_errors = watch_recorder_errors(executor, source->recorder);
    auto audio = std::make_shared<std::atomic<bool>>(false);
    source->reader->output = source->recorder->take_output(desktop::Process::Output::Stdout);
    if (!source->reader->output) throw Error("Recorder stdout unavailable");
    // Not started, the source goes and takes its recorder with it.
    source->reader_thread =
        runtime::OwnedThread(executor, [state = state_, level = level_, audio, reader = source->reader](auto& gate) {
            read_warm(gate, state, level, audio, reader);
        });
    std::optional<Error> failed;
    try {
        co_await check_recorder_started(source->recorder, audio, source->recorder_errors.said);
    } catch (const Error& e) {
        failed = e;
    }
    if (failed) {
        source->reader->stopping = true;
        source->reader->wake_up();
        kill_recorder(source->recorder);
        co_await source->reader_thread.ended().wait_for(kReaderEnd);
        throw *failed;
    }
    std::unique_ptr<Source> replaced;
    {
        std::lock_guard lock(slot->mutex);
        replaced = std::exchange(slot->source, std::move(source));
    }
}

runtime::Awaitable<WarmSession> WarmCapture::start_session_streaming(std::filesystem::path path,
                                                                    std::uint64_t max_seconds,
                                                                    std::optional<ChunkSender> sender) {
    if (max_seconds == 0) throw Error("Recording duration must be positive");
    co_await ensure_source();
    std::shared_ptr<ReaderEnd> reader;
    {
        std::lock_guard lock(source_->mutex);
        if (source_->source) reader = source_->source->reader;
    }
    // Held to the end: the reader waits, and what it has not read stays in the pipe.
    std::lock_guard lock(state_->mutex);
    if (state_->active) throw Error("A warm recording is already active");
    // The pre-roll is the newest audio: the ring, then what still waits in
    // the pipe. The part of it in the pipe reaches the session through the
    // reader, less what is older than the pre-roll.
    auto pre_roll = state_->ring.snapshot();
    const std::uint64_t unread = reader ? reader->unread_samples() : 0;
    const std::uint64_t limit = state_->ring.limit();
    const std::uint64_t from_ring = unread >= limit ? 0 : limit - unread;
    if (pre_roll.size() > from_ring)
        pre_roll.erase(pre_roll.begin(), pre_roll.end() - static_cast<std::ptrdiff_t>(from_ring));
    const std::uint64_t skip = unread > limit ? unread - limit : 0;
    SharedSession session = create_session(path, pre_roll, max_seconds);
    if (sender) {
        PcmSink sink(std::move(*sender));
        try {
            for (std::int16_t s : pre_roll) sink.push(s);
        } catch (const Error& e) {
            throw StartError(e, path);
        }
        session->sink.emplace(std::move(sink));
    }
    state_->active = session;
    state_->skip = skip;
    if (reader) reader->wake_up();
    co_return WarmSession(state_, std::move(session), level_);
}

void WarmCapture::finish_active() {
    SharedSession active;
    {
        std::lock_guard lock(state_->mutex);
        active = std::exchange(state_->active, nullptr);
    }
    if (active) finalize_session(*active);
}

runtime::Awaitable<void> WarmCapture::stop_source() {
    std::unique_ptr<Source> source;
    {
        std::lock_guard lock(source_->mutex);
        source = std::move(source_->source);
    }
    if (!source) co_return;
    // First, so the reader never takes this stop for a lost recorder.
    source->reader->stopping = true;
    source->reader->wake_up();
    co_await stop_recorder(source->recorder);
    co_await source->reader_thread.ended().wait_for(kReaderEnd);
}

runtime::Awaitable<void> WarmCapture::shutdown() {
    finish_active();
    co_await stop_source();
    level_->store(0.0f);
}

float WarmCapture::level() const { return level_->load(); }
Level WarmCapture::level_cell() const { return level_; }
const std::string& WarmCapture::microphone() const { return microphone_; }

std::vector<std::int16_t> WarmCapture::pre_roll() const {
    std::lock_guard lock(state_->mutex);
    return state_->ring.snapshot();
}

std::optional<int> WarmCapture::recorder_pid() const {
    std::lock_guard lock(source_->mutex);
    if (!source_->source) return std::nullopt;
    return source_->source->recorder->pid();
}

WarmSession::WarmSession(WarmSession&&) noexcept = default;

WarmSession& WarmSession::operator=(WarmSession&& o) noexcept {
    if (this != &o) {
        if (session_ && !stopped_) detach();
        state_ = std::move(o.state_);
        session_ = std::move(o.session_);
        level_ = std::move(o.level_);
        stopped_ = std::exchange(o.stopped_, true);
    }
    return *this;
}

WarmSession::~WarmSession() {
    if (session_ && !stopped_) detach();
}

void WarmSession::detach() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->active == session_) state_->active.reset();
    }
    finalize_session(*session_);
    {
        std::lock_guard lock(state_->mutex);
        state_->ring.clear();
    }
    stopped_ = true;
}

std::uint64_t WarmSession::stop() {
    if (!session_) throw Error("Warm recording is not running");
    if (!stopped_) detach();
    return session_result(*session_);
}

bool WarmSession::finished() const {
    if (stopped_ || !session_) return true;
    std::lock_guard lock(session_->mutex);
    return !session_->active();
}

}  // namespace kivo::audio

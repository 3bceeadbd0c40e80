#include "audio/capture.hpp"

#include <array>
#include <limits>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "audio/recorder.hpp"
#include "audio/wav.hpp"
#include "runtime/task.hpp"

namespace kivo::audio {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kReaderGrace = 2s;

// The reader's own outcome: the duration, or the error that ended it. A crash
// or an abort is the task's exception instead.
using ReaderOutcome = std::variant<std::uint64_t, Error>;

struct ReaderInput {
    RecorderProcess recorder;
    WavWriter wav;
    std::optional<ChunkSender> sender;
    Level level;
    AudioSeen audio;
    std::uint64_t budget = 0;
};

ReaderOutcome record(ReaderInput& in, std::optional<PcmSink>& sink, const std::vector<std::int16_t>& samples,
                     std::uint64_t& counter) {
    for (std::int16_t s : samples) {
        if (counter >= in.budget) break;
        try {
            in.wav.write(s);
        } catch (const Error& e) {
            return Error("Could not write recording audio", {e.message()});
        }
        if (sink) {
            try {
                sink->push(s);
            } catch (const Error& e) {
                return e;
            }
        }
        ++counter;
    }
    return counter;
}

runtime::Awaitable<ReaderOutcome> read_recorder(ReaderInput in) {
    std::optional<PcmSink> sink;
    if (in.sender) sink.emplace(std::move(*in.sender));
    in.sender.reset();
    SampleDecoder decoder;
    std::array<char, kReadBytes> buffer;
    std::vector<std::int16_t> samples;
    std::uint64_t counter = 0;
    // Any early return drops the sink (the stream sees the end of the audio)
    // and the writer, which closes the file with a best-effort header update.
    while (true) {
        std::size_t n = 0;
        try {
            n = co_await in.recorder->read_some(desktop::Process::Output::Stdout, buffer);
        } catch (const Error& e) {
            co_return Error("Audio capture failed", {e.message()});
        }
        if (n == 0) break;
        in.audio->store(true);
        decoder.decode(std::span<const char>(buffer.data(), n), samples);
        if (auto outcome = record(in, sink, samples, counter); std::holds_alternative<Error>(outcome))
            co_return outcome;
        in.level->store(input_level(samples));
        try {
            in.wav.flush();
        } catch (const Error& e) {
            co_return Error("Could not flush recording audio", {e.message()});
        }
    }
    if (sink) {
        try {
            sink->flush();
        } catch (const Error& e) {
            co_return e;
        }
    }
    try {
        in.wav.finish();
    } catch (const Error& e) {
        co_return Error("Could not finish recording audio", {e.message()});
    }
    sink.reset();
    co_return duration_ms(counter);
}

std::uint64_t budget_of(std::uint64_t max_seconds) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return max_seconds > max / kSampleRate ? max : max_seconds * kSampleRate;
}

}  // namespace

struct Capture::Impl {
    RecorderProcess recorder;
    RecorderErrorWatch recorder_errors;
    runtime::Task<ReaderOutcome> reader;
    Level level = std::make_shared<LevelCell>();

    ~Impl() {
        reader.abort();
        kill_recorder(recorder);
    }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Capture::Capture() = default;
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

runtime::Awaitable<Capture> Capture::start_streaming(std::string microphone, std::filesystem::path path,
                                                     std::uint64_t max_seconds, std::optional<ChunkSender> sender) {
    WavWriter wav = WavWriter::create(path);
    auto impl = std::make_unique<Impl>();
    auto executor = co_await asio::this_coro::executor;
    auto audio = std::make_shared<std::atomic<bool>>(false);
    try {
        impl->recorder = start_recorder(executor, microphone);
        impl->recorder_errors = watch_recorder_errors(executor, impl->recorder);
        ReaderInput input{impl->recorder, std::move(wav), std::move(sender), impl->level, audio,
                          budget_of(max_seconds)};
        impl->reader = runtime::spawn(executor, read_recorder(std::move(input)));
    } catch (const Error& e) {
        throw StartError(e, path);
    }
    std::optional<StartError> failed;
    try {
        co_await check_recorder_started(impl->recorder, audio, impl->recorder_errors.said);
    } catch (const Error& e) {
        failed.emplace(e, path);
    }
    if (failed) {
        // The reader has closed the file by the time the caller learns of it.
        impl->reader.abort();
        kill_recorder(impl->recorder);
        co_await impl->reader.wait_for(kReaderGrace);
        throw *failed;
    }
    co_return Capture(std::move(impl));
}

runtime::Awaitable<std::uint64_t> Capture::stop() {
    auto impl = std::move(impl_);
    if (!impl) throw Error("Audio reader task failed", {"the capture was already stopped"});
    co_await stop_recorder(impl->recorder);
    bool ended = co_await impl->reader.wait_for(kReaderGrace);
    if (!ended) {
        impl->reader.abort();
        throw Error("Audio reader did not finish");
    }
    if (auto error = impl->reader.error()) throw Error("Audio reader task failed", {message_of(error)});
    auto outcome = co_await impl->reader.join();
    if (auto* error = std::get_if<Error>(&outcome)) throw *error;
    co_return std::get<std::uint64_t>(outcome);
}

bool Capture::finished() const {
    return impl_ && (impl_->reader.finished() || recorder_exited(*impl_->recorder));
}

float Capture::level() const { return impl_ ? impl_->level->load() : 0.0f; }

Level Capture::level_cell() const { return impl_ ? impl_->level : nullptr; }

int Capture::recorder_pid() const { return impl_ && impl_->recorder ? impl_->recorder->pid() : -1; }

}  // namespace kivo::audio

#include "audio/recorder.hpp"

#include <signal.h>

#include <array>
#include <cstdlib>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartCheck = 90ms;
// How long after the first check a recorder that has delivered nothing yet is
// still watched for an exit. A working one delivers within a few hundred
// milliseconds; pw-record without a PipeWire to talk to has been measured
// taking up to 1.9 s to give up on a busy machine.
constexpr auto kFirstAudioWait = 3s;
constexpr auto kFirstAudioPoll = 10ms;
constexpr auto kInterruptGrace = 2s;
// After SIGKILL the exit is normally a matter of milliseconds; a child stuck
// in the kernel is left to the background reaper rather than holding a stop.
constexpr auto kKillReap = 1s;
// What a recorder says before it gives up is a line or two and, at most, its
// usage text; more than this is noise from a recorder that ran for a while.
constexpr std::size_t kSaidHeadBytes = 2048;
constexpr std::size_t kSaidTailBytes = 2048;
// A recorder that has exited has said everything; its pipe ends at once
// unless something it started still holds it.
constexpr auto kSaidWait = 300ms;
constexpr auto kSaidPoll = 5ms;

constexpr const char* kExited = "PipeWire recorder exited; check the selected microphone";
constexpr const char* kSaidPrefix = "pw-record said: ";
constexpr const char* kStdbuf = "stdbuf";

std::optional<std::string> path_value() {
    const char* value = std::getenv("PATH");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

runtime::Awaitable<void> read_recorder_errors(RecorderProcess recorder, std::shared_ptr<RecorderErrors> said) {
    // Closed however the reader ends, an abort included.
    struct Close {
        RecorderErrors& said;
        ~Close() { said.close(); }
    } close{*said};
    std::array<char, 1024> buffer;
    while (true) {
        std::size_t n = 0;
        try {
            n = co_await recorder->read_some(desktop::Process::Output::Stderr, buffer);
        } catch (const Error&) {
            co_return;
        }
        if (n == 0) co_return;
        said->append(std::string_view(buffer.data(), n));
    }
}

}  // namespace

void RecorderErrors::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    std::size_t to_head = std::min(bytes.size(), kSaidHeadBytes - head_.size());
    head_.append(bytes.substr(0, to_head));
    bytes.remove_prefix(to_head);
    if (bytes.empty()) return;
    tail_.append(bytes);
    if (tail_.size() > kSaidTailBytes) {
        tail_.erase(0, tail_.size() - kSaidTailBytes);
        dropped_ = true;
    }
}

void RecorderErrors::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool RecorderErrors::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string RecorderErrors::text() const {
    std::lock_guard lock(mutex_);
    std::string all = head_ + (dropped_ ? " … " : "") + tail_;
    // Bytes cut at the bounds may split a character.
    return unicode::trim(unicode::encode(unicode::decode(all)));
}

RecorderErrorWatch watch_recorder_errors(runtime::Executor executor, RecorderProcess recorder) {
    RecorderErrorWatch watch;
    if (recorder->has_output(desktop::Process::Output::Stderr))
        watch.reader = runtime::spawn(std::move(executor), read_recorder_errors(std::move(recorder), watch.said));
    else
        watch.said->close();
    return watch;
}

Error recorder_exited_error(const RecorderErrors* said) {
    std::string text = said ? said->text() : std::string();
    if (text.empty()) return Error(kExited);
    return Error(kExited, {kSaidPrefix + text});
}

std::optional<std::string> recorder_complaint(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& e) {
        // The exit's message, then its cause, wherever wraps have put them.
        std::vector<std::string> chain{e.message()};
        chain.insert(chain.end(), e.causes().begin(), e.causes().end());
        for (std::size_t i = 0; i + 1 < chain.size(); ++i)
            if (chain[i] == kExited && chain[i + 1].starts_with(kSaidPrefix))
                return chain[i + 1].substr(std::string_view(kSaidPrefix).size());
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<std::string> recorder_command(std::string_view microphone) {
    std::vector<std::string> argv{"pw-record", "--raw",   "--rate",    "16000", "--channels",
                                  "1",         "--format", "s16",      "--latency", "40ms"};
    if (!microphone.empty() && microphone != "auto") {
        argv.emplace_back("--target");
        argv.emplace_back(microphone);
    }
    argv.emplace_back("-");
    return argv;
}

std::vector<std::string> recorder_launch(std::vector<std::string> command,
                                         const std::optional<std::string>& path_value) {
    // pw-record writes its PCM through stdio, which holds a pipe's output in
    // 4 KiB blocks (128 ms of audio). A warm recorder runs on past a session's
    // stop, so the last words before the stop would still sit in that buffer
    // and miss the session. stdbuf execs the recorder in its own process:
    // the signals, the exit check and the error capture still reach
    // pw-record itself. Without stdbuf (coreutils, there on every desktop
    // Kivo runs on) the recorder is started directly: late by up to a block
    // still beats not recording. Without a recorder, starting it directly
    // keeps the system's reason as the start's failure, rather than stdbuf's
    // exit.
    if (command.empty() || !desktop::find_program(kStdbuf, path_value) ||
        !desktop::find_program(command.front(), path_value))
        return command;
    command.insert(command.begin(), {kStdbuf, "-o0"});
    return command;
}

RecorderProcess start_recorder(runtime::Executor executor, std::string_view microphone) {
    desktop::Process::Options options;
    options.stdin_mode = desktop::Process::Stream::Null;
    options.stdout_mode = desktop::Process::Stream::Pipe;
    options.stderr_mode = desktop::Process::Stream::Pipe;
    options.kill_on_drop = true;
    RecorderProcess recorder;
    try {
        recorder = std::make_shared<desktop::Process>(
            desktop::Process::spawn(std::move(executor), recorder_launch(recorder_command(microphone), path_value()),
                                    std::move(options)));
    } catch (const Error& e) {
        throw Error("Could not start PipeWire recorder", {e.message()});
    }
    if (!recorder->has_output(desktop::Process::Output::Stdout)) throw Error("Recorder stdout unavailable");
    return recorder;
}

namespace {

runtime::Awaitable<Error> exited_error(std::shared_ptr<RecorderErrors> said) {
    if (!said) co_return recorder_exited_error(nullptr);
    const auto deadline = runtime::Clock::now() + kSaidWait;
    while (!said->closed() && runtime::Clock::now() < deadline) co_await runtime::sleep_for(kSaidPoll);
    co_return recorder_exited_error(said.get());
}

}  // namespace

runtime::Awaitable<void> check_recorder_started(RecorderProcess recorder, AudioSeen audio,
                                                std::shared_ptr<RecorderErrors> said) {
    co_await runtime::sleep_for(kStartCheck);
    bool exited = recorder->try_wait().has_value();
    const auto deadline = runtime::Clock::now() + kFirstAudioWait;
    while (!exited && !audio->load() && runtime::Clock::now() < deadline) {
        co_await runtime::sleep_for(kFirstAudioPoll);
        exited = !audio->load() && recorder->try_wait();
    }
    if (!exited) co_return;
    auto error = co_await exited_error(std::move(said));
    throw error;
}

bool recorder_exited(desktop::Process& recorder) {
    try {
        return recorder.try_wait().has_value();
    } catch (const Error&) {
        return false;
    }
}

runtime::Awaitable<void> stop_recorder(RecorderProcess recorder) {
    recorder->signal(SIGINT);
    std::optional<desktop::ExitStatus> status;
    try {
        status = co_await recorder->wait_until(runtime::Clock::now() + kInterruptGrace);
    } catch (const Error&) {
        // Ignored: the kill below does not depend on it.
    }
    if (status) co_return;
    recorder->kill();
    try {
        co_await recorder->wait_until(runtime::Clock::now() + kKillReap);
    } catch (const Error&) {
    }
}

void kill_recorder(const RecorderProcess& recorder) {
    if (recorder) recorder->kill();
}

}  // namespace kivo::audio

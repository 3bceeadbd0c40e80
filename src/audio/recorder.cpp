#include "audio/recorder.hpp"

#include <signal.h>

#include "core/error.hpp"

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

}  // namespace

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

RecorderProcess start_recorder(runtime::Executor executor, std::string_view microphone) {
    desktop::Process::Options options;
    options.stdin_mode = desktop::Process::Stream::Null;
    options.stdout_mode = desktop::Process::Stream::Pipe;
    options.stderr_mode = desktop::Process::Stream::Null;
    options.kill_on_drop = true;
    RecorderProcess recorder;
    try {
        recorder = std::make_shared<desktop::Process>(
            desktop::Process::spawn(std::move(executor), recorder_command(microphone), std::move(options)));
    } catch (const Error& e) {
        throw Error("Could not start PipeWire recorder", {e.message()});
    }
    if (!recorder->has_output(desktop::Process::Output::Stdout)) throw Error("Recorder stdout unavailable");
    return recorder;
}

runtime::Awaitable<void> check_recorder_started(RecorderProcess recorder, AudioSeen audio) {
    const Error exited("PipeWire recorder exited; check the selected microphone");
    co_await runtime::sleep_for(kStartCheck);
    if (recorder->try_wait()) throw exited;
    const auto deadline = runtime::Clock::now() + kFirstAudioWait;
    while (!audio->load() && runtime::Clock::now() < deadline) {
        co_await runtime::sleep_for(kFirstAudioPoll);
        if (!audio->load() && recorder->try_wait()) throw exited;
    }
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

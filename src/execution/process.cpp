#include "execution/process.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop/async_process.hpp"
#include "execution/resolution.hpp"
#include "runtime/task.hpp"

namespace kivo::execution {

namespace {

using desktop::Process;
using runtime::Awaitable;
using runtime::Clock;

constexpr std::array<std::string_view, 22> kProviderCredentials = {
    "SONIOX_API_KEY",    "CEREBRAS_API_KEY",   "OPENROUTER_API_KEY", "INWORLD_API_KEY", "ASSEMBLYAI_API_KEY",
    "DEEPGRAM_API_KEY",  "ELEVENLABS_API_KEY", "XAI_API_KEY",        "OPENAI_API_KEY",  "ANTHROPIC_API_KEY",
    "GEMINI_API_KEY",    "GOOGLE_API_KEY",     "GROQ_API_KEY",       "TOGETHERAI_API_KEY", "soniox_key",
    "cerebras_key",      "openrouter_key",     "inworld_key",        "assemblyai_key",  "deepgram_key",
    "elevenlabs_key",    "grok_key",
};

// Readers and the writer are tasks of the run's scope; closing it after the
// collection only has to wait for tasks that were just aborted.
constexpr auto kTasksEnd = std::chrono::seconds(1);

bool raised(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::string reported(std::string_view bytes) {
    return unicode::encode(unicode::decode(bytes.substr(0, kReportedOutputBytes)));
}

// Reads one output stream to its end or to the read limit, then closes it:
// a program writing on past the limit gets EPIPE instead of blocking.
Awaitable<std::string> read_bounded(std::shared_ptr<Process> child, Process::Output from) {
    std::string bytes;
    std::array<char, 16384> buffer;
    try {
        while (bytes.size() < kOutputReadLimit) {
            std::size_t want = std::min(buffer.size(), kOutputReadLimit - bytes.size());
            std::size_t n = co_await child->read_some(from, std::span(buffer.data(), want));
            if (n == 0) break;
            bytes.append(buffer.data(), n);
        }
    } catch (const Error&) {
        child->close_output(from);
        throw Error("execution output could not be read");
    }
    child->close_output(from);
    co_return bytes;
}

// Writes the whole input, then closes the pipe. Returns nothing (a task of the
// same kind as the readers, so one collection serves all three).
Awaitable<std::string> write_input(std::shared_ptr<Process> child, std::string input) {
    try {
        co_await child->write_all(input);
    } catch (const Error&) {
        child->close_stdin();
        throw Error("execution tool input failed");
    }
    child->close_stdin();
    co_return std::string();
}

// A background task's bytes once it has ended, waiting at most kCollectWait;
// one still running then is aborted and counts as having delivered nothing.
Awaitable<std::string> collect_reader(runtime::Task<std::string>& task) {
    if (!co_await task.wait_for(kCollectWait)) {
        task.abort();
        co_return std::string();
    }
    std::exception_ptr failure = task.error();
    if (!failure) co_return co_await task.join();
    if (runtime::is_abort(failure)) throw Error("execution output reader failed");
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        throw Error(e.message());
    } catch (...) {
        throw Error("execution output reader failed");
    }
}

// The argv check of every run, on the same rules as a stored plan's argv.
void check_argv(const std::vector<std::string>& argv) {
    Json value = Json::array();
    for (const auto& entry : argv) value.push_back(entry);
    validate_argv(value);
}

std::shared_ptr<Process> start(runtime::Executor executor, const std::vector<std::string>& argv) {
    Process::Options options;
    options.stdin_mode = Process::Stream::Pipe;
    options.stdout_mode = Process::Stream::Pipe;
    options.stderr_mode = Process::Stream::Pipe;
    strip_provider_credentials(options.env);
    // Until the child is reaped, a run that is abandoned kills its group; once
    // reaped, nothing is killed: what it left running in the group lives on.
    options.kill_on_drop = true;
    try {
        return std::make_shared<Process>(Process::spawn(std::move(executor), argv, std::move(options)));
    } catch (const desktop::SpawnError&) {
        throw Error("could not start execution tool");
    }
}

std::optional<desktop::ExitStatus> exited(Process& child) {
    try {
        return child.try_wait();
    } catch (const Error&) {
        throw Error("execution tool status unavailable");
    }
}

Awaitable<desktop::ExitStatus> kill_and_reap(Process& child) {
    child.kill();
    try {
        co_return co_await child.wait();
    } catch (const Error&) {
        throw Error("execution tool status unavailable");
    }
}

struct Ending {
    desktop::ExitStatus status;
    std::optional<RunStatus> stopped;
};

// Until the child exits, the deadline passes or the cancel flag is seen at a
// poll tick. An exit that is already there wins over both.
Awaitable<Ending> wait_for_end(Process& child, runtime::Duration timeout, const CancelFlag& cancel) {
    const auto deadline = Clock::now() + timeout;
    auto tick = Clock::now();
    while (true) {
        if (auto status = exited(child)) co_return Ending{*status, std::nullopt};
        auto now = Clock::now();
        if (now >= tick) {
            if (raised(cancel)) co_return Ending{co_await kill_and_reap(child), RunStatus::Cancelled};
            while (tick <= now) tick += kCancelPollPeriod;
        }
        if (now >= deadline) co_return Ending{co_await kill_and_reap(child), RunStatus::TimedOut};
        std::optional<desktop::ExitStatus> status;
        try {
            status = co_await child.wait_until(std::min(tick, deadline));
        } catch (const Error&) {
            throw Error("execution tool status unavailable");
        }
        if (status) co_return Ending{*status, std::nullopt};
    }
}

}  // namespace

std::string_view status_word(RunStatus status) {
    switch (status) {
        case RunStatus::Completed: return "completed";
        case RunStatus::Failed: return "failed";
        case RunStatus::Cancelled: return "cancelled";
        case RunStatus::TimedOut: return "timed_out";
        case RunStatus::OutputLimit: return "output_limit";
    }
    return "failed";
}

Json RunRecord::to_json() const {
    return Json{{"exit_code", exit_code ? Json(*exit_code) : Json(nullptr)},
                {"ok", ok},
                {"status", status_word(status)},
                {"stderr", err},
                {"stdout", out}};
}

RunRecord run_record(const desktop::ExitStatus& status, std::optional<RunStatus> stopped, std::string_view out,
                     std::string_view err) {
    RunRecord record;
    record.ok = status.success() && !stopped;
    record.status = stopped ? *stopped : status.success() ? RunStatus::Completed : RunStatus::Failed;
    if (status.signal == 0) record.exit_code = status.code;
    record.out = reported(out);
    record.err = reported(err);
    if (out.size() >= kOutputReadLimit || err.size() >= kOutputReadLimit) {
        record.ok = false;
        record.status = RunStatus::OutputLimit;
    }
    return record;
}

void strip_provider_credentials(desktop::EnvOverrides& env) {
    for (auto name : kProviderCredentials) env.emplace_back(std::string(name), std::nullopt);
}

Awaitable<RunRecord> run_process(std::vector<std::string> argv, std::optional<std::string> input,
                                 runtime::Duration timeout, CancelFlag cancel) {
    check_argv(argv);
    auto child = start(co_await boost::asio::this_coro::executor, argv);
    if (!child->has_output(Process::Output::Stdout)) throw Error("execution tool stdout unavailable");
    if (!child->has_output(Process::Output::Stderr)) throw Error("execution tool stderr unavailable");

    auto body = [&](runtime::TaskScope& scope) -> Awaitable<RunRecord> {
        auto out_reader = scope.spawn(read_bounded(child, Process::Output::Stdout));
        auto err_reader = scope.spawn(read_bounded(child, Process::Output::Stderr));
        std::optional<runtime::Task<std::string>> writer;
        if (input)
            writer.emplace(scope.spawn(write_input(child, std::move(*input))));
        else
            child->close_stdin();

        Ending end = co_await wait_for_end(*child, timeout, cancel);
        if (writer) {
            try {
                co_await collect_reader(*writer);
            } catch (const Error&) {
                // A program killed mid-input could not take the rest of it.
                if (!end.stopped) throw;
            }
        }
        std::string out = co_await collect_reader(out_reader);
        std::string err = co_await collect_reader(err_reader);
        co_return run_record(end.status, end.stopped, out, err);
    };
    co_return co_await runtime::scoped(kTasksEnd, std::move(body));
}

}  // namespace kivo::execution

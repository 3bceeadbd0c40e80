#include "collected_context/runner.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop/async_process.hpp"

namespace kivo::collected_context {

std::string executable(std::string_view name) { return std::string(name); }

runtime::Awaitable<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                                   std::optional<std::string> input,
                                                   std::chrono::milliseconds timeout, std::size_t output_cap) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(executable(program));
    for (auto& a : args) argv.push_back(std::move(a));

    desktop::RunOptions options;
    options.stdin_data = std::move(input);
    options.timeout = timeout;
    options.output_cap = output_cap;
    // Nobody reads what a program complains about here, so it need not be
    // buffered at all.
    options.capture_stderr = false;
    options.on_timeout = desktop::RunOptions::OnTimeout::Kill;
    desktop::RunResult result;
    try {
        result = co_await desktop::run(std::move(argv), std::move(options));
    } catch (const Error&) {
        // Not found, not executable, or any other spawn failure.
        co_return std::nullopt;
    }
    if (!result.success() || result.out_truncated) co_return std::nullopt;
    co_return std::move(result.out);
}

std::uint64_t whole_ms(runtime::Duration elapsed) {
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t ms_since(runtime::TimePoint started) { return whole_ms(runtime::Clock::now() - started); }

Json unavailable(std::string_view captured_at, runtime::TimePoint started, std::string_view reason) {
    return Json{{"captured_at", captured_at},
                {"duration_ms", ms_since(started)},
                {"reason", reason},
                {"status", "unavailable"}};
}

std::string one_line(std::string_view text, std::size_t max_chars) {
    return unicode::truncate_scalars(unicode::collapse_white_space(text), max_chars);
}

}  // namespace kivo::collected_context

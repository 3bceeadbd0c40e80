#include "collected_context/accessibility.hpp"

#include <vector>

#include "collected_context/runner.hpp"

namespace kivo::collected_context {

namespace {

constexpr std::size_t kProbeOutputCap = 65536;

}  // namespace

Json accessibility_member(const std::optional<std::string>& output, std::uint64_t duration_ms) {
    std::optional<Json> answer;
    if (output) answer = try_parse_json(*output, DuplicateKeys::KeepLast);
    if (!answer || !answer->is_object()) {
        return Json{{"duration_ms", duration_ms},
                    {"reason", "accessibility unavailable"},
                    {"source", "at-spi"},
                    {"status", "unavailable"},
                    {"truncated", false}};
    }
    Json member = std::move(*answer);
    auto available = member.find("available");
    const bool ok = available != member.end() && available->is_boolean() && available->get<bool>();
    member["status"] = ok ? "ok" : "unavailable";
    member["source"] = "at-spi";
    member["duration_ms"] = duration_ms;
    if (!member.contains("truncated")) member["truncated"] = false;
    return member;
}

runtime::Awaitable<Json> accessibility(std::uint64_t pid, std::string title, std::chrono::milliseconds limit) {
    const auto started = runtime::Clock::now();
    std::vector<std::string> args{"-c", kProbeScript, std::to_string(pid), std::move(title)};
    auto output = co_await run("python3", std::move(args), std::nullopt, limit, kProbeOutputCap);
    co_return accessibility_member(output, ms_since(started));
}

}  // namespace kivo::collected_context

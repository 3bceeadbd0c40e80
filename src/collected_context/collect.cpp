#include "collected_context/collect.hpp"

#include <utility>

#include "collected_context/accessibility.hpp"
#include "collected_context/ocr_client.hpp"
#include "collected_context/runner.hpp"
#include "collected_context/vocabulary.hpp"
#include "collected_context/window.hpp"
#include "core/timefmt.hpp"
#include "runtime/task.hpp"

namespace kivo::collected_context {

namespace {

// Both sources are killed on abort; their tasks then end at once.
constexpr auto kSourcesEnd = std::chrono::seconds(2);

struct Sources {
    Json accessibility;
    Json ocr;
};

// The two sources side by side, each in a task of a scope that ends with
// this call, so an aborted collection takes its programs and socket along.
runtime::Awaitable<Sources> read_sources(std::uint64_t pid, std::string title, std::vector<std::string> rejected,
                                         Limits limits) {
    auto both = [&](runtime::TaskScope& scope) -> runtime::Awaitable<Sources> {
        auto probe = scope.spawn(accessibility(pid, title, limits.probe));
        auto screen = scope.spawn(screenshot_ocr(rejected, limits.screenshot, limits.ocr));
        Sources out;
        out.accessibility = co_await probe.join();
        out.ocr = co_await screen.join();
        co_return out;
    };
    co_return co_await runtime::scoped(kSourcesEnd, std::move(both));
}

}  // namespace

runtime::Awaitable<Json> collect(Json target_value, std::vector<std::string> rejected_terms, Limits limits) {
    const std::string captured_at = now_rfc3339();
    const auto started = runtime::Clock::now();

    auto target = Target::from_value(target_value);
    if (!target) co_return unavailable(captured_at, started, "invalid original target");
    auto window = co_await find_window(*target, limits.hyprctl);
    if (!window) co_return unavailable(captured_at, started, "original target unavailable");
    auto geometry = Geometry::from_window(*window);
    if (!geometry) co_return unavailable(captured_at, started, "active window has invalid geometry");
    auto pid = window_pid(*window);
    if (!pid) co_return unavailable(captured_at, started, "active window PID unavailable");
    const WindowIdentity identity = WindowIdentity::from_window(*window, *geometry);

    Sources sources = co_await read_sources(*pid, identity.title, std::move(rejected_terms), limits);

    auto sensitive = sources.accessibility.find("sensitive");
    if (sensitive != sources.accessibility.end() && *sensitive == true) {
        // Nothing read at this moment survives, the OCR text included.
        co_return Json{{"captured_at", captured_at},
                       {"duration_ms", ms_since(started)},
                       {"reason", "password field detected"},
                       {"status", "skipped"},
                       {"window", identity.public_value()}};
    }

    Json& ocr = sources.ocr;
    ocr["captured_scope"] = "full_screen";
    co_await enrich_ocr_hints(ocr, identity, limits.hunspell);

    auto is_ok = [](const Json& member) { return member.value("status", Json()) == "ok"; };
    const bool ok = is_ok(sources.accessibility) && is_ok(ocr);
    Json document{{"accessibility", std::move(sources.accessibility)},
                  {"captured_at", captured_at},
                  {"document_identity", "unverified"},
                  {"identity_scope", "compositor_window"},
                  {"ocr", std::move(ocr)},
                  {"status", ok ? "ok" : "partial"},
                  {"window", identity.public_value()}};
    document["duration_ms"] = ms_since(started);
    co_return document;
}

}  // namespace kivo::collected_context

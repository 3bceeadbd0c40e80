// What every voice-action tool call pays for its process: `run_process` of
// /bin/true (spawn with three pipes and its own group, readers, the wait with
// its cancel poll, the collection), and a plan of four extension calls run by
// `execute` (validation, JSON input on standard input, records, document),
// the extension being /bin/cat echoing its input.
//
// Baseline, measured in the same run: posix_spawn and waitpid of /bin/true
// from C (bench/spawn_wait.c), the least a process run costs; four of them
// for the plan. Then the cancel delay: from raising the flag 100 ms into
// `sleep 30` (and at 100 to 124 ms) to the run's return. Prints p50 and p95
// in milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default
// 200; the cancel delay takes a fifth of them, each costing 100 ms).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "execution/catalog.hpp"
#include "execution/execute.hpp"
#include "execution/process.hpp"
#include "execution/resolution.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"

extern "C" int bench_spawn_wait(const char* path);

namespace {

using namespace kivo;
using namespace std::chrono_literals;
using bench::Figures;
using bench::measure;

void print(const char* what, const Figures& f, const Figures& base) {
    std::printf("%-22s p50 %7.3f ms   p95 %7.3f ms   | baseline p50 %7.3f ms   p95 %7.3f ms   (x%.1f at p95)\n",
                what, f.p50, f.p95, base.p50, base.p95, base.p95 > 0 ? f.p95 / base.p95 : 0.0);
}

execution::Plan four_extension_calls() {
    execution::CatalogData catalog;
    catalog.extensions = {execution::ExtensionEntry{
        .name = "echo_note",
        .description = "Echoes a note",
        .parameters = Json::parse(R"({"type": "object", "additionalProperties": false,
            "properties": {"heading": {"type": "string"}, "text": {"type": "string"}}})"),
        .argv = {"/bin/cat"},
        .stdin_json = true}};
    catalog.catalog = execution::catalog_value(catalog.apps, catalog.extensions, catalog.paths);
    Json calls = Json::array();
    for (int i = 0; i < 4; ++i)
        calls.push_back(Json{{"function",
                              {{"name", "echo_note"},
                               {"arguments", Json{{"heading", "Note " + std::to_string(i)},
                                                  {"text", std::string(200, 'x')}}
                                                 .dump()}}}});
    execution::Plan plan;
    plan.summary = "Four notes";
    plan.catalog_snapshot = catalog.catalog;
    plan.calls = execution::parse_calls(calls, catalog);
    return plan;
}

}  // namespace

int main() {
    runtime::init_process();
    runtime::Runtime rt(2);
    const int calls = bench::calls_from_env(200);

    auto spawn_true = [] {
        if (bench_spawn_wait("/bin/true") != 0) throw std::runtime_error("/bin/true failed");
    };
    auto run_true = [&] {
        auto record = rt.block_on(execution::run_process({"/bin/true"}, std::nullopt, 10s, nullptr));
        if (!record.ok) throw std::runtime_error("run_process of /bin/true failed");
    };
    Figures base = measure(calls, spawn_true);
    Figures one = measure(calls, run_true);
    print("run_process /bin/true", one, base);

    const auto plan = four_extension_calls();
    auto spawn_four = [&] {
        for (int i = 0; i < 4; ++i) spawn_true();
    };
    auto run_plan = [&] {
        auto doc = rt.block_on(execution::execute(plan, nullptr));
        if (doc["ok"] != true) throw std::runtime_error("the plan failed: " + doc.dump());
    };
    Figures base4 = measure(calls, spawn_four);
    Figures four = measure(calls, run_plan);
    print("execute 4 extensions", four, base4);

    // The cancel delay: the flag is raised by another thread 100 ms into the
    // run, timed from the raise to the run's return. 100 ms falls close to
    // the fourth poll tick, so a second series spreads the raise over one
    // poll period (100 to 124 ms) for the delay a user sees on average.
    const int cancels = std::max(1, calls / 5);
    auto cancel_delays = [&](bool spread) {
        std::vector<double> delays;
        for (int i = 0; i < cancels; ++i) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            std::atomic<std::int64_t> raised_at{0};
            const auto after = 100ms + (spread ? std::chrono::milliseconds(i % 25) : 0ms);
            std::thread raiser([&] {
                std::this_thread::sleep_for(after);
                raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
                flag->store(true);
            });
            auto record = rt.block_on(execution::run_process({"/bin/sleep", "30"}, std::nullopt, 60s, flag));
            auto end = std::chrono::steady_clock::now().time_since_epoch().count();
            raiser.join();
            if (record.status != execution::RunStatus::Cancelled) throw std::runtime_error("sleep was not cancelled");
            delays.push_back(static_cast<double>(end - raised_at.load()) / 1e6);
        }
        std::sort(delays.begin(), delays.end());
        auto at = [&](double q) { return delays[std::min(delays.size() - 1, std::size_t(q * double(delays.size())))]; };
        std::printf("%-22s p50 %7.3f ms   p95 %7.3f ms   (%d runs; the poll period is 25 ms)\n",
                    spread ? "cancel delay, spread" : "cancel delay, 100 ms", at(0.5), at(0.95), cancels);
    };
    cancel_delays(false);
    cancel_delays(true);
    return 0;
}

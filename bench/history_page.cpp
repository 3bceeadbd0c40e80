// One history page over a large history (100,000 sessions by default; set
// KIVO_BENCH_SESSIONS to change it), with and without a text query, as the
// web interface's history list asks for it. Each iteration is a whole call of
// store::history::page: open, one read transaction, counts, the page rows.
// The unfiltered first page is the baseline the filtered ones compare with.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history_fill.hpp"
#include "store/history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

struct History {
    fs::path root;
    config::Paths paths;
    int sessions = 0;

    History() {
        const char* n = std::getenv("KIVO_BENCH_SESSIONS");
        sessions = n ? std::atoi(n) : 100000;
        // KIVO_BENCH_REUSE=<data dir> runs on a history kept by an earlier run
        // (filled with the same KIVO_BENCH_SESSIONS), so that two builds can be
        // compared on the very same file.
        if (const char* reuse = std::getenv("KIVO_BENCH_REUSE")) {
            root = fs::path(reuse).parent_path();
            paths = config::Paths{root / "config", reuse, root / "runtime"};
            return;
        }
        char tmpl[] = "/tmp/kivo-bench-history-XXXXXX";
        root = ::mkdtemp(tmpl);
        paths = config::Paths{root / "config", root / "data", root / "runtime"};
        fill();
    }
    ~History() {
        // KIVO_BENCH_KEEP=1 leaves the database for inspection with sqlite3.
        if (std::getenv("KIVO_BENCH_KEEP") || std::getenv("KIVO_BENCH_REUSE")) {
            std::fprintf(stderr, "history kept in %s\n", paths.data_dir.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void fill() { bench::fill_history(paths, sessions); }
};

History& history() {
    static History h;
    return h;
}

void run(benchmark::State& state, store::history::HistoryQuery query) {
    auto& h = history();
    std::size_t items = 0;
    for (auto _ : state) {
        auto page = store::history::page(h.paths, query);
        items = page.items.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["sessions"] = h.sessions;
}

void BM_FirstPage(benchmark::State& state) { run(state, {}); }

void BM_FirstPageTextQuery(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.q = "Zebra";
    run(state, q);
}

// The cursor of a session near the oldest end: start is about 99% in.
std::string deep_cursor() { return bench::history_cursor(history().sessions / 100); }

void BM_DeepPage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.cursor = deep_cursor();
    run(state, q);
}

void BM_DeepPageTextQuery(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.q = "Zebra";
    q.cursor = deep_cursor();
    run(state, q);
}

void BM_ModeFilterPage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.mode = "dictation";
    run(state, q);
}

void BM_BookmarkedPage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.bookmarked = true;
    run(state, q);
}

void BM_ProviderPage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.provider = "soniox";
    run(state, q);
}

void BM_ErrorsPage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.outcome = "errors";
    run(state, q);
}

void BM_DateRangePage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.from = "2025-01-02";
    q.to = "2025-02-01";
    run(state, q);
}

// Not bookmarked and one mode: the bookmark index alone would find nearly
// every session and read its table row to test the mode.
void BM_UnbookmarkedModePage(benchmark::State& state) {
    store::history::HistoryQuery q;
    q.bookmarked = false;
    q.mode = "dictation";
    run(state, q);
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageTextQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageTextQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModeFilterPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BookmarkedPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DateRangePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnbookmarkedModePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Screen-context collections of a 40-line screen, as a dictation with screen
// vocabulary starts one: the window found through the hyprctl stand-in, the
// accessibility probe run by the real python3 on the bindings' stand-in, a
// grim stand-in's PNG recognised by the OCR service's stand-in, the lines
// laid out and their words checked by the real hunspell.
//
// Beside it, a baseline measured in the same run: hunspell alone on the
// words the collection gives it, run through the same program runner. Prints
// the collections' own duration_ms and hunspell's wall time, p50 and p95 in
// milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed runs (default 20).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "collected_context/collect.hpp"
#include "collected_context/runner.hpp"
#include "collected_context/vocabulary.hpp"
#include "runtime/runtime.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "timing.hpp"

namespace {

using namespace kivo;
using namespace std::chrono_literals;

// Forty lines of a terminal and an editor side by side: ordinary English and
// German, with the odd product name, command and file among them.
std::vector<std::string> screen_lines() {
    static const char* words[] = {"deploy", "the",     "Quorvane", "service", "after",  "review", "zentctl",
                                  "status", "meeting", "morgen",   "um",      "zehn",   "Uhr",    "node.js",
                                  "build",  "failed",  "because",  "Grafana", "alerts", "were",   "muted",
                                  "#infra", "Self-Driving", "notes", "Kubernetes", "pods", "restarted", "twice"};
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        std::string line;
        for (int w = 0; w < 9; ++w) line += std::string(w ? " " : "") + words[(i * 7 + w * 3) % std::size(words)];
        lines.push_back(line + " line" + std::to_string(i));
    }
    return lines;
}

Json ocr_result(const std::vector<std::string>& lines) {
    Json out = Json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        double left = i % 2 ? 960 : 0;
        double top = 40.0 + 22.0 * static_cast<double>(i / 2);
        out.push_back(Json{{"text", lines[i]},
                           {"box", Json::array({Json::array({left, top}), Json::array({left + 900, top}),
                                                Json::array({left + 900, top + 18}), Json::array({left, top + 18})})},
                           {"score", 0.97}});
    }
    return Json{{"lines", std::move(out)}};
}

bench::Figures percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    return {at(0.50), at(0.95)};
}

}  // namespace

int main() {
    const int calls = bench::calls_from_env(20);
    test::TempHome home;
    test::StandIns desktop({"hyprctl", "grim"});
    desktop.clients({R"({"address": "0x1f", "class": "foot", "title": "notes", "pid": 4242, "at": [0, 0], "size": [1920, 1080]})"});
    desktop.active("0x1f");
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.resize(600 * 1024, 'p');
    desktop.fixture("grim.out", png);
    test::OcrStandIn ocr(test::fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ocr-service" / "ocr.sock");
    const auto lines = screen_lines();
    ocr.script(Json{{"result", ocr_result(lines)}});
    test::TempDir tree_dir;
    Json texts = Json::array();
    for (int i = 0; i < 40; ++i)
        texts.push_back(Json{{"role", "text"}, {"text", lines[i]}, {"states", Json::array({"showing"})}});
    Json tree{{"desktop", Json::array({Json{{"role", "application"}, {"pid", 4242},
                                            {"children", Json::array({Json{{"role", "frame"}, {"name", "notes"},
                                                                           {"children", texts}}})}}})}};
    test::write_file(tree_dir.path() / "tree.json", tree.dump());
    test::ScopedEnv python_path("PYTHONPATH", (test::stand_ins_dir() / "atspi").string());
    test::ScopedEnv tree_file("KIVO_ATSPI_TREE", (tree_dir.path() / "tree.json").string());

    runtime::Runtime rt(2);
    const Json target{{"address", "0x1f"}, {"class", "foot"}};
    std::vector<double> collections;
    Json last;
    for (int i = 0; i <= calls; ++i) {
        last = rt.block_on(collected_context::collect(target, {"Grafana"}));
        // The first one warms the page cache and the interpreters' files.
        if (i > 0) collections.push_back(last["duration_ms"].get<double>());
    }

    std::string words;
    for (const auto& token : collected_context::dictionary_tokens(last["ocr"]["result"]["text"].get<std::string>()).list)
        words += token + "\n";
    auto hunspell = bench::measure(calls, [&] {
        std::vector<std::string> args{"-d", "en_US,de_DE", "-w"};
        auto out = rt.block_on(collected_context::run("hunspell", args, words, 5s, 65536));
        if (!out) std::fprintf(stderr, "hunspell gave nothing\n");
    });

    const auto& filter = last["ocr"]["result"]["dictionary_filter"];
    std::printf("status %s (accessibility %s, ocr %s), %zu blocks, %ju words to hunspell, %zu candidate terms\n",
                last["status"].get<std::string>().c_str(), last["accessibility"]["status"].get<std::string>().c_str(),
                last["ocr"]["status"].get<std::string>().c_str(), last["ocr"]["result"]["blocks"].size(),
                std::uintmax_t(filter["input_tokens"].get<std::uint64_t>()), filter["candidate_terms"].size());
    auto collection = percentiles(collections);
    std::printf("collection duration_ms p50 %8.1f ms   p95 %8.1f ms   | baseline (hunspell alone) p50 %8.1f ms"
                "   p95 %8.1f ms\n",
                collection.p50, collection.p95, hunspell.p50, hunspell.p95);
    return last["status"] == "ok" ? 0 : 1;
}

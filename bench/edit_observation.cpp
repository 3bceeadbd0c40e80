// One poll of the after-paste edit observer on a 65,536-character field, the
// largest it looks at. The characters around the 2,000-character paste are all
// the same, so every anchor within reach of the paste's edges matches, and the
// field's first and last characters changed as well, so the window expansion
// fails and the local search must rank all anchor pairs (its worst case).
//
// Beside it, in the same run: a poll of the same field where only the paste
// was edited (placed by the expansion), and the least any poll does, decoding
// the field's text into characters. Prints p50 and p95 in milliseconds; the
// engine polls every 250 ms and serves nothing meanwhile, so the aim is under
// 10 ms at p95.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed polls per figure (default 200).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "edit_observation/observer.hpp"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

struct Figures {
    double p50 = 0, p95 = 0;
};

Figures measure(int calls, const std::function<void(int)>& call) {
    call(-1);
    std::vector<double> ms;
    ms.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        call(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    return {at(0.50), at(0.95)};
}

focused_text::Snapshot field(std::string text, std::uint64_t revision) {
    focused_text::Snapshot s;
    s.focused = s.valid = true;
    s.program = "org.example.Editor";
    s.frontend = "atspi";
    s.text = std::move(text);
    s.focus_generation = 1;
    s.revision = revision;
    s.timestamp_ms = static_cast<std::int64_t>(revision);
    return s;
}

}  // namespace

int main() {
    const char* env = std::getenv("KIVO_BENCH_CALLS");
    const int calls = env ? std::max(1, std::atoi(env)) : 200;

    constexpr std::size_t kField = 65'536, kPaste = 2'000;
    // The paste begins and ends with the surrounding character, so anchors
    // match on both sides of each edge.
    std::string words;
    for (int i = 0; words.size() < kPaste - 40; ++i) words += "word" + std::to_string(i % 97) + " ";
    words.resize(kPaste - 40);
    const std::string paste = std::string(20, ' ') + words + std::string(20, ' ');
    const std::size_t left = (kField - kPaste) / 2, right = kField - kPaste - left;
    const std::string before(left, ' '), after(right, ' ');
    const auto edited = [&](const std::string& word, char first, char last) {
        std::string p = paste;
        p.replace(20, 5, word);  // "word0" becomes another word
        std::string text = before + p + after;
        text.front() = first;
        text.back() = last;
        return text;
    };
    const std::string baseline = edited("word0", 'A', 'Z');
    const std::string far[2] = {edited("wurd0", 'B', 'Y'), edited("wird0", 'B', 'Y')};
    const std::string near[2] = {edited("wurd0", 'A', 'Z'), edited("wird0", 'A', 'Z')};
    if (unicode::scalar_count(baseline) != kField) return 1;

    const auto run = [&](const std::string (&texts)[2]) {
        auto observer = edit_observation::Observer::without_snapshot(paste);
        std::uint64_t revision = 1;
        observer->poll(field(baseline, revision), 0);
        if (!observer->baseline_observed()) std::abort();
        return measure(calls, [&](int i) {
            auto poll = observer->poll(field(texts[(i + 2) % 2], ++revision), 250);
            if (!std::holds_alternative<edit_observation::Pending>(poll)) std::abort();
        });
    };
    const Figures local = run(far);
    const Figures expansion = run(near);
    const Figures decode = measure(calls, [&](int i) {
        auto chars = unicode::decode(far[(i + 2) % 2]);
        if (chars.size() != kField) std::abort();
    });

    std::printf("edit observer poll, 65,536-character field, 2,000-character paste, %d polls\n", calls);
    std::printf("%-44s %9s %9s\n", "", "p50 ms", "p95 ms");
    std::printf("%-44s %9.3f %9.3f\n", "local search, every anchor matching", local.p50, local.p95);
    std::printf("%-44s %9.3f %9.3f\n", "baseline: expansion (field ends unchanged)", expansion.p50, expansion.p95);
    std::printf("%-44s %9.3f %9.3f\n", "baseline: decoding the field", decode.p50, decode.p95);
    return 0;
}

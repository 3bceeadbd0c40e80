// The confidence assessment of a 60-minute dictation, which the pipeline runs
// between the final transcript and the result: 8,192 stream responses holding
// about 40,000 final tokens (and interim ones, as Soniox sends them), half the
// words below the 0.8 threshold, so the word hints are at their busiest.
//
// Beside it, a baseline measured in the same run on the same metadata: walking
// every token and reading the three members the assessment reads (the least
// any assessment has to do). Prints p50 and p95 in milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls (default 200).

#include <cstdint>
#include <cstdio>
#include <string>

#include "confidence/assessment.hpp"
#include "timing.hpp"

namespace {

using namespace kivo;
using bench::measure;

struct Dictation {
    Json metadata;
    std::string transcript;
    std::size_t final_tokens = 0;
    std::size_t words = 0;
};

// Deterministic: a fixed vocabulary of words, every other one uncertain; a
// long word comes in two tokens, a clause ends with a comma or a full stop of
// its own; each response adds about five final tokens and repeats three
// interim ones that a later response makes final.
Dictation dictation() {
    static const char* vocabulary[] = {"the",  "deployment", "of",       "Quorvane", "needs", "a",     "review",
                                       "from", "Zentctl",    "before",   "Friday",   "and",   "after", "Straße",
                                       "logs", "show",       "timeouts", "in",       "2024",  "builds"};
    constexpr std::size_t responses = 8192, final_per_response = 5;
    Dictation d;
    Json list = Json::array();
    std::size_t next_word = 0;
    Json pending = Json::array();  // final tokens waiting for their response
    auto add_word = [&] {
        std::string word = vocabulary[next_word % std::size(vocabulary)];
        double confidence = next_word % 2 ? 0.55 : 0.97;
        std::string lead = d.words ? " " : "";
        if (word.size() > 6) {
            std::size_t half = word.size() / 2;
            pending.push_back({{"text", lead + word.substr(0, half)}, {"confidence", 0.98}, {"is_final", true}});
            pending.push_back({{"text", word.substr(half)}, {"confidence", confidence}, {"is_final", true}});
        } else {
            pending.push_back({{"text", lead + word}, {"confidence", confidence}, {"is_final", true}});
        }
        if (++next_word % 9 == 0) pending.push_back({{"text", next_word % 18 ? "," : "."}, {"is_final", true}});
        ++d.words;
    };
    for (std::size_t r = 0; r < responses; ++r) {
        while (pending.size() < final_per_response + 3) add_word();
        Json tokens = Json::array();
        for (std::size_t i = 0; i < pending.size(); ++i) {
            Json t = pending[i];
            if (i >= final_per_response) t["is_final"] = false;
            tokens.push_back(std::move(t));
        }
        for (std::size_t i = 0; i < final_per_response; ++i) {
            d.transcript += pending[i]["text"].get<std::string>();
            ++d.final_tokens;
        }
        pending.erase(pending.begin(), pending.begin() + final_per_response);
        list.push_back({{"tokens", std::move(tokens)}, {"final_audio_proc_ms", r * 440}, {"total_audio_proc_ms", r * 440 + 300}});
    }
    d.metadata = {{"provider", "soniox"}, {"responses", std::move(list)}};
    return d;
}

}  // namespace

int main() {
    const int calls = bench::calls_from_env(200);
    auto d = dictation();
    auto check = confidence::assess_with_threshold(d.transcript, &d.metadata, 0.8);
    std::printf("%zu responses, %zu final tokens, %zu words, transcript of %zu bytes: %s, %ju text tokens, "
                "%ju uncertain words, %ju hints\n",
                d.metadata["responses"].size(), d.final_tokens, d.words, d.transcript.size(),
                check.decision.reason.c_str(), std::uintmax_t(check.decision.text_token_count),
                std::uintmax_t(check.decision.uncertain_word_count), std::uintmax_t(check.decision.hint_word_count));

    std::size_t sink = 0;
    auto walk = measure(calls, [&] {
        for (const Json& response : d.metadata["responses"]) {
            for (const Json& token : response["tokens"]) {
                if (token.value("is_final", false)) {
                    sink += token["text"].get_ref<const std::string&>().size();
                    sink += token.contains("confidence");
                }
            }
        }
    });
    auto assess = measure(calls, [&] {
        sink += confidence::assess_with_threshold(d.transcript, &d.metadata, 0.8).decision.uncertain_word_count;
    });
    std::printf("assessment   p50 %8.3f ms   p95 %8.3f ms   | baseline (walk the tokens) p50 %8.3f ms   p95 %8.3f ms"
                "   (x%.1f at p95)\n",
                assess.p50, assess.p95, walk.p50, walk.p95, walk.p95 > 0 ? assess.p95 / walk.p95 : 0.0);
    return sink == 0;
}

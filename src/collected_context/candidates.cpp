#include <vector>

#include "collected_context/runner.hpp"
#include "collected_context/vocabulary.hpp"
#include "collected_context/window.hpp"

namespace kivo::collected_context {

namespace {

constexpr std::size_t kHunspellOutputCap = 65536;
constexpr std::size_t kApplicationChars = 160;
constexpr std::size_t kTitleChars = 240;

std::string uncommon_terms(const Json& filter) {
    if (filter.value("status", "") != "ok") return "unavailable (English/German dictionaries not installed)";
    std::string terms;
    for (const auto& term : filter["candidate_terms"]) {
        if (!term.is_string()) continue;
        if (!terms.empty()) terms += ", ";
        terms += term.get_ref<const std::string&>();
    }
    return terms.empty() ? "none" : terms;
}

}  // namespace

runtime::Awaitable<Json> dictionary_candidates(std::string text, std::chrono::milliseconds limit) {
    Tokens tokens = dictionary_tokens(text);
    if (tokens.list.empty()) co_return dictionary_filter(tokens, std::nullopt);
    std::string input;
    for (const auto& token : tokens.list) {
        input += token;
        input += '\n';
    }
    std::vector<std::string> args{"-d", "en_US,de_DE", "-w"};
    auto output = co_await run("hunspell", std::move(args), std::move(input), limit, kHunspellOutputCap);
    co_return dictionary_filter(tokens, output);
}

runtime::Awaitable<void> enrich_ocr_hints(Json& ocr, const WindowIdentity& window, std::chrono::milliseconds limit) {
    if (!ocr.is_object() || !ocr.contains("result") || !ocr["result"].is_object()) co_return;
    const Json text_value = ocr["result"].value("text", Json());
    std::string text = text_value.is_string() ? text_value.get<std::string>() : std::string();

    Json filter = co_await dictionary_candidates(text, limit);
    std::string summary = "[Screen source: application=" + one_line(window.cls, kApplicationChars) +
                          "; title=" + one_line(window.title, kTitleChars) +
                          "; uncommon terms=" + uncommon_terms(filter) + "]";
    Json& result = ocr["result"];
    result["context_text"] = text.empty() ? summary : text + "\n\n" + summary;
    result["dictionary_filter"] = std::move(filter);
    result["source_summary"] = std::move(summary);
}

runtime::Awaitable<Json> vocabulary_gym_context(std::string ocr_text, std::vector<std::string> rejected_terms) {
    std::string cleaned;
    bool first = true;
    for (std::size_t start = 0; start < ocr_text.size();) {
        auto end = ocr_text.find('\n', start);
        bool ended = end != std::string::npos;
        if (!ended) end = ocr_text.size();
        std::string_view line = std::string_view(ocr_text).substr(start, end - start);
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        if (!first) cleaned += '\n';
        cleaned += remove_rejected_terms(line, rejected_terms);
        first = false;
        start = end + 1;
    }
    Json filter = co_await dictionary_candidates(cleaned);
    Json result = Json::object();
    result["dictionary_filter"] = std::move(filter);
    result["text"] = std::move(cleaned);
    Json ocr = Json::object();
    ocr["result"] = std::move(result);
    Json context = Json::object();
    context["ocr"] = std::move(ocr);
    co_return context;
}

}  // namespace kivo::collected_context

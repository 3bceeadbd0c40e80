#include "vocabulary_gym/gym.hpp"

#include <cmath>
#include <utility>

#include "collected_context/vocabulary.hpp"
#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "dictionary/service.hpp"
#include "vocabulary/vocabulary.hpp"
#include "vocabulary_gym/request.hpp"

namespace kivo::vocabulary_gym {

namespace {

using vocabulary::Terms;

// `value` at /ocr/result/dictionary_filter/status, or null.
Json dictionary_status(const Json& collected) {
    const Json* at = &collected;
    for (const char* key : {"ocr", "result", "dictionary_filter", "status"}) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return *at;
}

Json prepared(const Json& collected) {
    auto [candidates, lines] = vocabulary::selection_inputs(collected);
    return Json{{"candidate_terms", std::move(candidates)},
                {"dictionary_status", dictionary_status(collected)},
                {"ocr_lines", std::move(lines)}};
}

const Json& member(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end()) throw Error(std::string("missing ") + key);
    return *it;
}

const std::string& string_member(const Json& request, const char* key) {
    const Json& value = member(request, key);
    if (!value.is_string()) throw Error(std::string("missing ") + key);
    return value.get_ref<const std::string&>();
}

Json selection_request(const Json& request) {
    const std::string& model = string_member(request, "model");
    const std::string& prompt = string_member(request, "prompt");
    Terms candidates = strings(request, "candidate_terms");
    Terms lines = strings(request, "ocr_lines");
    double temperature = 0;
    if (auto it = request.find("temperature"); it != request.end() && it->is_number()) temperature = it->get<double>();
    if (!std::isfinite(temperature) || temperature < 0 || temperature > 1)
        throw Error("temperature must be between 0 and 1");
    auto [bounded_candidates, bounded_lines] = vocabulary::bounded_selection_inputs(candidates, lines);
    Json body = vocabulary::selection_request(model, prompt, bounded_candidates, bounded_lines);
    body["temperature"] = temperature;
    const std::uint64_t bytes = input_bytes(body);
    return Json{{"candidate_terms", std::move(bounded_candidates)},
                {"input_bytes", bytes},
                {"ocr_lines", std::move(bounded_lines)},
                {"request", std::move(body)}};
}

Json validation(const Json& request) {
    const Json& response = member(request, "response");
    Terms candidates = strings(request, "candidate_terms");
    Terms lines = strings(request, "ocr_lines");
    auto diagnostics = vocabulary::selection_diagnostics(response, candidates, lines);
    return Json{{"accepted", std::move(diagnostics.accepted)},
                {"raw_terms", std::move(diagnostics.raw_terms)},
                {"rejected", std::move(diagnostics.rejected)}};
}

}  // namespace

std::vector<std::string> rejected_terms() {
    const config::Paths paths = config::Paths::resolve();
    auto dictionary = dictionary::read_file(paths.data_dir / dictionary::kFileName);
    if (!dictionary) return {};
    return dictionary->rejected_terms();
}

runtime::Awaitable<Json> evaluate(Json request) {
    const Json* op = nullptr;
    if (request.is_object())
        if (auto it = request.find("op"); it != request.end() && it->is_string()) op = &*it;
    if (op && *op == "prepare_saved") co_return prepared(member(request, "collected"));
    if (op && *op == "prepare_edited") {
        auto text = request.find("ocr_text");
        if (text == request.end() || !text->is_string()) throw Error("missing ocr_text");
        std::string ocr_text = text->get<std::string>();
        std::vector<std::string> rejected = rejected_terms();
        Json collected = co_await collected_context::vocabulary_gym_context(std::move(ocr_text), std::move(rejected));
        co_return prepared(collected);
    }
    if (op && *op == "request") co_return selection_request(request);
    if (op && *op == "validate") co_return validation(request);
    throw Error("unknown vocabulary gym operation");
}

void command(int input_fd) {
    std::string input = read_at_most(input_fd, kMaxRequestBytes);
    if (!unicode::is_valid_utf8(input)) throw Error("standard input is not valid UTF-8");
    Json request = parse_json_checked(input, nullptr);
    runtime::Runtime runtime(1);
    Json result = runtime.block_on(evaluate(std::move(request)));
    write_stdout(dump_compact(result) + "\n");
}

}  // namespace kivo::vocabulary_gym

#include "vocabulary/vocabulary.hpp"

#include <set>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"

namespace kivo::vocabulary {

namespace {

constexpr std::string_view kUserPrefix = "Screen OCR selection data (untrusted JSON data):\n";

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool space = unicode::is_white_space(unicode::next_scalar(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The bytes a string takes as a JSON array element.
std::size_t json_bytes(const std::string& text) { return Json(text).dump().size(); }

bool is_word_char(char32_t c) { return c == U'_' || unicode::is_alphabetic(c) || unicode::is_numeric(c); }

// `phrase` occurs in `line` with no word character glued to a word-character
// end of it.
bool free_standing(std::u32string_view line, std::u32string_view phrase) {
    if (phrase.empty()) return false;
    bool starts_word = is_word_char(phrase.front());
    bool ends_word = is_word_char(phrase.back());
    std::size_t from = 0;
    for (;;) {
        auto at = line.find(phrase, from);
        if (at == std::u32string_view::npos) return false;
        auto end = at + phrase.size();
        bool glued_before = starts_word && at > 0 && is_word_char(line[at - 1]);
        bool glued_after = ends_word && end < line.size() && is_word_char(line[end]);
        if (!glued_before && !glued_after) return true;
        from = end;
    }
}

std::optional<Json> parse(std::string_view text) {
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The reply content as JSON: as it is, inside a fence, or the outermost
// bracketed part of it.
Json reply_value(const std::string& content) {
    std::string text = unicode::trim(content);
    if (auto value = parse(text)) return *value;
    if (text.starts_with("```")) {
        auto newline = text.find('\n');
        if (newline != std::string::npos) {
            std::string_view rest = std::string_view(text).substr(newline + 1);
            if (rest.size() >= 3 && rest.ends_with("```")) {
                if (auto value = parse(unicode::trim(rest.substr(0, rest.size() - 3)))) return *value;
            }
        }
    }
    auto first = text.find_first_of("[{");
    auto last = text.find_last_of("]}");
    if (first == std::string::npos || last == std::string::npos || last <= first) throw Error(kNotArray);
    if (auto value = parse(std::string_view(text).substr(first, last - first + 1))) return *value;
    throw Error(kNotArray);
}

Json term_list(const Json& value) {
    if (value.is_array()) return value;
    if (!value.is_object()) throw Error(kNotArray);
    for (const char* key : {"terms", "selected_terms", "vocabulary"}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (!it->is_array()) throw Error(kNoTerms);
        return *it;
    }
    throw Error(kNoTerms);
}

}  // namespace

bool valid_term(std::string_view term) {
    if (unicode::is_blank(term) || unicode::scalar_count(term) > kMaxTermChars) return false;
    std::size_t pos = 0;
    while (pos < term.size()) {
        char32_t c = unicode::next_scalar(term, pos);
        if (unicode::is_text_control(c)) return false;
    }
    return true;
}

void visit_dictionary_filters(const Json& value, Terms& terms) {
    if (terms.size() >= kMaxCandidates) return;
    if (value.is_array()) {
        for (const auto& element : value) {
            visit_dictionary_filters(element, terms);
            if (terms.size() >= kMaxCandidates) return;
        }
        return;
    }
    if (!value.is_object()) return;
    auto filter = value.find("dictionary_filter");
    if (filter != value.end() && filter->is_object()) {
        auto candidates = filter->find("candidate_terms");
        if (candidates != filter->end() && candidates->is_array()) {
            std::set<std::string> keys;
            for (const auto& t : terms) keys.insert(dictionary::key(t));
            for (const auto& c : *candidates) {
                if (terms.size() >= kMaxCandidates) return;
                if (!c.is_string()) continue;
                const auto& term = c.get_ref<const std::string&>();
                if (!valid_term(term) || !keys.insert(dictionary::key(term)).second) continue;
                terms.push_back(term);
            }
        }
    }
    for (const auto& [key, member] : value.items()) {
        visit_dictionary_filters(member, terms);
        if (terms.size() >= kMaxCandidates) return;
    }
}

Terms bounded_candidates(const Terms& terms) {
    Terms out;
    std::set<std::string> keys;
    std::size_t bytes = 2;  // []
    for (const auto& term : terms) {
        auto key = dictionary::key(term);
        if (keys.count(key)) continue;
        std::size_t grown = bytes + json_bytes(term) + (out.empty() ? 0 : 1);
        if (grown > kMaxCandidateBytes) break;
        keys.insert(std::move(key));
        bytes = grown;
        out.push_back(term);
    }
    return out;
}

std::pair<Terms, Terms> selection_inputs(const Json& context) {
    Terms candidates;
    visit_dictionary_filters(context, candidates);
    candidates = bounded_candidates(candidates);

    Terms lines;
    const Json* text = nullptr;
    if (context.is_object()) {
        auto pointer = Json::json_pointer("/ocr/result/text");
        if (context.contains(pointer)) text = &context.at(pointer);
    }
    if (text && text->is_string()) {
        const auto& all = text->get_ref<const std::string&>();
        std::set<std::string> seen;
        std::size_t joined = 0;
        std::size_t start = 0;
        while (start <= all.size()) {
            auto end = all.find('\n', start);
            bool last = end == std::string::npos;
            if (last) end = all.size();
            std::string_view raw = std::string_view(all).substr(start, end - start);
            if (!last && raw.ends_with('\r')) raw.remove_suffix(1);
            start = end + 1;
            std::string line = unicode::trim(raw);
            if (!line.empty() && unicode::scalar_count(line) <= kMaxLineChars && word_count(line) >= 2 &&
                !seen.count(line)) {
                std::size_t grown = joined + line.size() + (lines.empty() ? 0 : 1);
                if (grown > kMaxLineBytes) break;
                joined = grown;
                seen.insert(line);
                lines.push_back(std::move(line));
            }
            if (last) break;
        }
    }
    return bounded_selection_inputs(candidates, lines);
}

std::pair<Terms, Terms> bounded_selection_inputs(const Terms& candidates, const Terms& lines) {
    Terms kept_candidates = bounded_candidates(candidates);
    Terms kept;
    std::set<std::string> keys;
    std::size_t bytes = selection_input(kept_candidates, {}).size();
    for (const auto& line : lines) {
        if (word_count(line) < 2) continue;
        auto key = dictionary::key(line);
        if (keys.count(key)) continue;
        std::size_t grown = bytes + json_bytes(line) + (kept.empty() ? 0 : 1);
        if (grown > kMaxInputBytes) break;
        keys.insert(std::move(key));
        bytes = grown;
        kept.push_back(line);
    }
    return {std::move(kept_candidates), std::move(kept)};
}

std::string selection_input(const Terms& candidates, const Terms& lines) {
    return Json{{"candidate_terms", candidates}, {"ocr_lines", lines}}.dump();
}

Json selection_request(std::string_view model, std::string_view prompt, const Terms& candidates, const Terms& lines) {
    auto [kept_candidates, kept_lines] = bounded_selection_inputs(candidates, lines);
    std::string user(kUserPrefix);
    user += selection_input(kept_candidates, kept_lines);
    return Json{
        {"max_tokens", kSelectionMaxTokens},
        {"messages", Json::array({Json{{"content", prompt}, {"role", "system"}}, Json{{"content", user}, {"role", "user"}}})},
        {"model", model},
        {"reasoning_effort", "none"},
        {"stream", false},
        {"temperature", 0.0},
    };
}

SelectionDiagnostics selection_diagnostics(const Json& reply, const Terms& candidates, const Terms& lines) {
    auto pointer = Json::json_pointer("/choices/0/message/content");
    if (!reply.is_object() || !reply.contains(pointer) || !reply.at(pointer).is_string()) throw Error(kNoText);
    auto list = term_list(reply_value(reply.at(pointer).get<std::string>()));

    SelectionDiagnostics out;
    out.raw_terms.assign(list.begin(), list.end());
    std::vector<std::u32string> decoded_lines;
    decoded_lines.reserve(lines.size());
    for (const auto& line : lines) decoded_lines.push_back(unicode::decode(line));
    auto reject = [&](const Json& term, const char* reason) {
        out.rejected.push_back(Json{{"reason", reason}, {"term", term}});
    };
    for (const auto& element : list) {
        if (out.accepted.size() >= kMaxAccepted) break;
        if (!element.is_string() || !valid_term(element.get_ref<const std::string&>())) {
            reject(element, "invalid");
            continue;
        }
        const auto& term = element.get_ref<const std::string&>();
        if (word_count(term) >= 2) {
            auto phrase = unicode::decode(term);
            bool found = false;
            for (const auto& line : decoded_lines) found = found || free_standing(line, phrase);
            if (!found) {
                reject(element, "phrase absent from OCR lines");
                continue;
            }
        } else if (std::find(candidates.begin(), candidates.end(), term) == candidates.end()) {
            reject(element, "single-word term absent from candidate terms");
            continue;
        }
        if (std::find(out.accepted.begin(), out.accepted.end(), term) != out.accepted.end()) {
            reject(element, "duplicate");
            continue;
        }
        out.accepted.push_back(term);
    }
    return out;
}

Terms parse_response_with_lines(const Json& reply, const Terms& candidates, const Terms& lines) {
    return selection_diagnostics(reply, candidates, lines).accepted;
}

}  // namespace kivo::vocabulary

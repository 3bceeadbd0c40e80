#include "confidence/assessment.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/unicode.hpp"

namespace kivo::confidence {

OrderedJson WordHint::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["word"] = word;
    out["confidence_percent"] = confidence_percent;
    return out;
}

namespace {

// A final token that holds at least one alphanumeric character: its bytes in
// the text buffer and its confidence.
struct TextToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    double confidence = 0.0;
};

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The array under `key`, or an empty one when it is missing or no array.
const Json::array_t& array_member(const Json& object, std::string_view key) {
    static const Json::array_t none;
    const Json* value = member(object, key);
    return value && value->is_array() ? value->get_ref<const Json::array_t&>() : none;
}

bool is_final(const Json& token) {
    const Json* flag = member(token, "is_final");
    return flag && flag->is_boolean() && flag->get<bool>();
}

// An hour's transcript is mostly ASCII: its characters are decoded and
// classified here, without a call into the property tables for each one.
char32_t next(std::string_view text, std::size_t& at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        ++at;
        return byte;
    }
    return unicode::next_scalar(text, at);
}

bool is_white_space(char32_t c) { return c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r') : unicode::is_white_space(c); }

bool is_alphanumeric(char32_t c) {
    if (c >= 0x80) return unicode::is_alphanumeric(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_alphanumeric(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (is_alphanumeric(next(text, i))) return true;
    }
    return false;
}

std::optional<double> usable_confidence(const Json& token) {
    const Json* value = member(token, "confidence");
    if (!value || !value->is_number()) return std::nullopt;
    double c = value->get<double>();
    if (!std::isfinite(c) || c < 0.0 || c > 1.0) return std::nullopt;
    return c;
}

Assessment fail(Assessment out, const char* reason) {
    out.decision.reason = reason;
    return out;
}

// Splits `buffer` into words at white-space runs and, for each word's core
// (from its first to its last alphanumeric character), takes the weakest
// confidence among the text tokens overlapping it. Tokens lie in the buffer in
// order without overlapping, so one cursor walks them alongside the words:
// linear in the buffer, however many words and tokens there are.
void hint_words(const std::string& buffer, const std::vector<TextToken>& tokens, double threshold, Assessment& out) {
    constexpr std::size_t none = std::string::npos;
    std::size_t cursor = 0;  // first token that may overlap the current core
    std::size_t core_begin = none, core_end = 0;
    std::size_t index = 0, core_first = 0, core_last = 0;  // in characters

    auto finish_word = [&] {
        if (core_begin == none) return;  // no alphanumeric character: counts nowhere
        while (cursor < tokens.size() && tokens[cursor].end <= core_begin) ++cursor;
        double confidence = 1.0;
        for (std::size_t k = cursor; k < tokens.size() && tokens[k].begin < core_end; ++k) {
            confidence = std::min(confidence, tokens[k].confidence);
        }
        if (threshold > confidence) {
            ++out.decision.uncertain_word_count;
            if (out.hints.size() < kMaxWordHints && core_last - core_first + 1 <= kMaxHintWordCharacters) {
                out.hints.push_back(WordHint{
                    .word = buffer.substr(core_begin, core_end - core_begin),
                    .confidence_percent = std::round(confidence * 100000.0) / 1000.0,
                });
            }
        }
        core_begin = none;
    };

    for (std::size_t at = 0; at < buffer.size(); ++index) {
        std::size_t from = at;
        char32_t c = next(buffer, at);
        if (is_white_space(c)) {
            finish_word();
        } else if (is_alphanumeric(c)) {
            if (core_begin == none) {
                core_begin = from;
                core_first = index;
            }
            core_end = at;
            core_last = index;
        }
    }
    finish_word();
    out.decision.hint_word_count = out.hints.size();
}

}  // namespace

Assessment assess_with_threshold(std::string_view text, const Json* metadata, double threshold) {
    Assessment out;
    out.decision = CorrectionDecision{
        .rule_version = kRuleVersion,
        .threshold = threshold,
        .skipped = false,
        .reason = "unavailable_confidence",
    };
    if (!metadata) return out;
    const Json* provider = member(*metadata, "provider");
    if (!provider || !provider->is_string() || provider->get_ref<const std::string&>() != "soniox") {
        return fail(std::move(out), "unsupported_provider");
    }

    // An hour of dictation holds tens of thousands of tokens: sized once, the
    // two lists are not copied over and over while they grow.
    const auto& responses = array_member(*metadata, "responses");
    std::size_t at_most = 0;
    for (const Json& response : responses) at_most += array_member(response, "tokens").size();
    std::vector<TextToken> tokens;
    tokens.reserve(at_most);
    std::string buffer;
    buffer.reserve(text.size() + 16);
    for (const Json& response : responses) {
        for (const Json& token : array_member(response, "tokens")) {
            if (!is_final(token)) continue;
            const Json* value = member(token, "text");
            if (!value || !value->is_string()) return fail(std::move(out), "invalid_final_token");
            const auto& piece = value->get_ref<const std::string&>();
            // End-of-speech markers, not words of the transcript.
            if (piece == "<end>" || piece == "<fin>") continue;
            std::size_t begin = buffer.size();
            buffer += piece;
            if (!has_alphanumeric(piece)) continue;  // punctuation and spaces need no confidence
            auto confidence = usable_confidence(token);
            if (!confidence) return fail(std::move(out), "invalid_or_missing_token_confidence");
            tokens.push_back({begin, buffer.size(), *confidence});
        }
    }
    if (unicode::trim_view(buffer) != unicode::trim_view(text)) return fail(std::move(out), "unaligned_final_tokens");
    if (tokens.empty()) return out;

    double minimum = tokens.front().confidence;
    for (const auto& t : tokens) minimum = std::min(minimum, t.confidence);
    auto& d = out.decision;
    d.text_token_count = tokens.size();
    d.minimum_confidence = minimum;
    d.skipped = minimum > threshold;
    d.reason = minimum > threshold    ? "all_text_tokens_above_threshold"
               : minimum == threshold ? "token_at_threshold"
                                      : "tokens_below_threshold";
    hint_words(buffer, tokens, threshold, out);
    return out;
}

}  // namespace kivo::confidence

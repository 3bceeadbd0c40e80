#include "edit_classification/approval.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "edit_classification/decision.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::edit_classification {

namespace {

const Json* member(const Json* object, std::string_view name) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

const Json* first_choice(const Json& reply) {
    const Json* choices = member(&reply, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return &(*choices)[0];
}

const std::string* string_member(const Json* object, std::string_view name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string_view> refusal(const config::Settings& settings, const Correction& correction) {
    if (!settings.focused_text_enabled || !settings.edit_dictionary_suggestions_enabled) return kSuggestionsDisabled;
    if (!dictionary::is_candidate(correction.original, correction.replacement) ||
        unicode::scalar_count(correction.dictation_excerpt) > kMaxExcerptChars) {
        return kInvalidEvidence;
    }
    if (settings.redaction_enabled &&
        (privacy::contains_sensitive(correction.original) || privacy::contains_sensitive(correction.replacement) ||
         privacy::contains_sensitive(correction.dictation_excerpt))) {
        return kSensitiveEdit;
    }
    return std::nullopt;
}

std::optional<std::string> usable_key(const credentials::Keys& keys) {
    if (!keys.cerebras || unicode::is_blank(*keys.cerebras)) return std::nullopt;
    return keys.cerebras;
}

std::chrono::milliseconds time_limit(const config::Settings& settings) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(settings.llm_timeout_ms, kMaxTimeLimit.count()));
}

Json request_body(const config::Settings& settings, const Correction& correction) {
    Json evidence = {
        {"dictation_excerpt", correction.dictation_excerpt},
        {"original", correction.original},
        {"replacement", correction.replacement},
    };
    Json body = provider_http::chat_body({
        .model = settings.llm_model,
        .system = settings.edit_classification_prompt,
        .user = dump_compact(evidence),
        .max_tokens = kMaxTokens,
        .reasoning_effort = "none",
        .json_object = true,
    });
    // The service is asked for a plain 0, not 0.0.
    body["temperature"] = 0;
    return body;
}

bool observed_phrase(std::string_view text, std::string_view phrase) {
    if (phrase.empty()) return false;
    const auto chars = unicode::decode(text);
    const auto wanted = unicode::decode(phrase);
    const auto words = edit_observation::words(chars, 0, chars.size());
    auto starts_word = [&](std::size_t at) {
        return std::any_of(words.begin(), words.end(), [&](const auto& w) { return w.start == at; });
    };
    auto ends_word = [&](std::size_t at) {
        return std::any_of(words.begin(), words.end(), [&](const auto& w) { return w.end == at; });
    };
    for (auto at = chars.find(wanted); at != std::u32string::npos; at = chars.find(wanted, at + wanted.size())) {
        if (starts_word(at) && ends_word(at + wanted.size())) return true;
    }
    return false;
}

std::optional<Correction> approved(const Json& reply, const Correction& observed) {
    const Json* choice = first_choice(reply);
    const auto* finish = string_member(choice, "finish_reason");
    if (!finish || *finish != "stop") return std::nullopt;
    const auto* content = string_member(member(choice, "message"), "content");
    if (!content) return std::nullopt;

    Decision decision;
    try {
        decision = Decision::from_text(*content);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (decision.decision != Kind::DictionaryCorrection || !decision.original || !decision.replacement) {
        return std::nullopt;
    }
    const auto& original = *decision.original;
    const auto& replacement = *decision.replacement;
    if (!observed_phrase(observed.original, original) || !observed_phrase(observed.replacement, replacement) ||
        observed_phrase(observed.original, replacement) || observed_phrase(observed.replacement, original)) {
        return std::nullopt;
    }
    if (!dictionary::is_candidate(original, replacement)) return std::nullopt;
    Correction out = observed;
    out.original = original;
    out.replacement = replacement;
    return out;
}

}  // namespace kivo::edit_classification

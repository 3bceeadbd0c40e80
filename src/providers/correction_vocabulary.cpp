/*
 * Collects the dictionary entries and screen terms for a correction request in two passes that
 * share one set of keys, the dictionary pass first so that its terms claim their keys before the
 * screen's.
 */
#include "providers/correction_vocabulary.hpp"

#include <string_view>
#include <unordered_set>

#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"

namespace kivo::providers {

namespace {

const Json::array_t& list(const Json& context, std::string_view key) {
    // Static because callers receive a reference, which must stay valid after the return.
    static const Json::array_t none;
    if (!context.is_object()) return none;
    auto it = context.find(key);
    return it != context.end() && it->is_array() ? it->get_ref<const Json::array_t&>() : none;
}

// The term's text when it counts: a string that is not blank.
const std::string* usable_term(const Json* value) {
    if (!value || !value->is_string()) return nullptr;
    const auto& term = value->get_ref<const std::string&>();
    return unicode::is_blank(term) ? nullptr : &term;
}

}  // namespace

CorrectionVocabulary correction_vocabulary(const Json& context) {
    CorrectionVocabulary out;
    std::unordered_set<std::string> seen;
    for (const Json& entry : list(context, "accepted_dictionary")) {
        const Json* term = nullptr;
        if (entry.is_object()) {
            auto it = entry.find("term");
            if (it != entry.end()) term = &*it;
        }
        const std::string* text = usable_term(term);
        // Only a usable term claims a key, so a malformed entry cannot block a later good one.
        if (text && seen.insert(dictionary::key(*text)).second) out.entries.push_back(entry);
    }
    for (const Json& term : list(context, "screen_vocabulary_terms")) {
        const std::string* text = usable_term(&term);
        // Also drops a term whose key the dictionary pass has already claimed.
        if (text && seen.insert(dictionary::key(*text)).second) out.terms.push_back(*text);
    }
    return out;
}

}  // namespace kivo::providers

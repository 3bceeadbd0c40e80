#include <algorithm>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/text.hpp"

namespace kivo::dictionary {

namespace {

constexpr std::size_t kMaxSideWords = 8;

// One side of an observed edit: a short phrase on one line with at least one
// letter or digit, which reads in the order it runs (no text control but the
// tab, which separates words here). Line breaks count even at the ends,
// where trimming would hide them.
bool valid_side(std::string_view side) {
    auto scalars = unicode::decode(side);
    if (scalars.size() > kMaxTermChars) return false;
    std::size_t words = 0;
    bool in_word = false, has_alphanumeric = false;
    for (char32_t c : scalars) {
        if (unicode::is_text_control(c) && c != U'\t') return false;
        if (unicode::is_white_space(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        has_alphanumeric = has_alphanumeric || unicode::is_alphanumeric(c);
    }
    return words >= 1 && words <= kMaxSideWords && has_alphanumeric;
}

}  // namespace

bool is_candidate(std::string_view original, std::string_view replacement) {
    return valid_side(original) && valid_side(replacement) && unicode::trim(original) != unicode::trim(replacement);
}

bool Dictionary::suggest(std::string_view original, std::string_view replacement) {
    auto term = unicode::trim(replacement);
    if (contains(term) || entries.size() >= kMaxEntries) return false;
    entries.push_back(Entry{
        .id = uuid_v4(),
        .term = std::move(term),
        .original = std::string(original),
        .status = std::string(kPending),
    });
    return true;
}

void Dictionary::decide(std::string_view id, std::string_view action, std::string_view description) {
    text::check_description(description);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries.end()) throw Error("Suggestion no longer exists");
    Entry& entry = *it;
    if (action == "describe" && entry.status == kAccepted) {
        entry.description = unicode::trim(description);
        ++entry.revision;
        return;
    }
    if (entry.status != kPending) throw Error("Suggestion has already been reviewed");
    if (action == "accept") {
        entry.status = std::string(kAccepted);
        entry.description = unicode::trim(description);
        ++entry.revision;
    } else if (action == "reject") {
        entry.status = std::string(kRejected);
        entry.original.clear();
        ++entry.revision;
    } else if (action == "discard") {
        std::string gone = entry.id;
        std::erase_if(entries, [&](const Entry& e) { return e.id == gone; });
    } else {
        throw Error("Unknown dictionary action");
    }
}

}  // namespace kivo::dictionary

/*
 * Checks and compares terms, supplies the first dictionary, and turns entries, drafts and changes
 * into JSON and back. Incoming objects have their type and member names checked before any field
 * is taken out. Lookups compare the folded form made by `key`, while word searches compare lowered
 * text, so neither alters the stored spelling.
 */
#include <chrono>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/text.hpp"

namespace kivo::dictionary {

namespace {

// Refuses members other than `known`, in the reader's own words.
void refuse_unknown(const Json& object, std::initializer_list<std::string_view> known) {
    for (const auto& [name, value] : object.items()) {
        bool found = false;
        for (auto k : known) found = found || k == name;
        if (found) continue;
        std::string expected;
        for (auto k : known) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
        throw Error("unknown field `" + name + "`, expected one of " + expected);
    }
}

}  // namespace

namespace text {

// Neither argument is lowered here, so both must be already; credit_paste relies on this to lower
// a long paste once and test it against many terms.
bool contains_lowered(std::string_view lowered_text, std::string_view lowered_term) {
    return unicode::contains_word(lowered_text, lowered_term);
}

// The length is counted in Unicode scalars after trimming, not in bytes: a precomposed "é" takes
// two bytes of UTF-8 but counts once. Callers must keep the returned text, since the argument may
// still carry outer white space.
std::string checked_term(std::string_view term) {
    auto trimmed = unicode::trim(term);
    auto scalars = unicode::decode(trimmed);
    bool fits = !scalars.empty() && scalars.size() <= kMaxTermChars;
    for (char32_t c : scalars) fits = fits && !unicode::is_text_control(c);
    if (!fits) throw Error("Term must contain 1–120 characters on one line");
    return trimmed;
}

void check_description(std::string_view description) {
    if (unicode::scalar_count(description) > kMaxDescriptionChars)
        throw Error("Description is limited to 500 characters");
}

}  // namespace text

std::string key(std::string_view term) { return unicode::to_lower(unicode::collapse_white_space(term)); }

bool contains_term(std::string_view text, std::string_view term) {
    return text::contains_lowered(unicode::to_lower(text), unicode::to_lower(term));
}

std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Each call draws a new id, so the entry keeps one only once the seed is stored. That is why
// read_modify_write writes the file when it was missing, even if the operation changed nothing.
Dictionary Dictionary::initial_beta_seed() {
    Dictionary seed;
    seed.entries.push_back(Entry{
        .id = uuid_v4(),
        .term = "Omarchy",
        .description = "Linux desktop environment",
        .status = std::string(kAccepted),
    });
    return seed;
}

// Both sides go through `key`, so "OMARCHY" finds "Omarchy"; status plays no part.
bool Dictionary::contains(std::string_view term) const {
    auto wanted = key(term);
    for (const auto& e : entries)
        if (key(e.term) == wanted) return true;
    return false;
}

// The pointer leads into `entries` and dangles once that vector reallocates or the dictionary goes
// away.
const Entry* Dictionary::first_pending() const {
    for (const auto& e : entries)
        if (e.status == kPending) return &e;
    return nullptr;
}

// Only the copy gets `score`; usage_score and its timestamp stay as they were, so decay is not
// applied twice. Storing the copy would write the scores out too, because to_file_text includes a
// score that is set.
Dictionary Dictionary::scored(std::int64_t now) const {
    Dictionary copy = *this;
    for (auto& e : copy.entries) e.score = e.effective_score(now);
    return copy;
}

OrderedJson Entry::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["revision"] = revision;
    out["term"] = term;
    out["original"] = original;
    out["description"] = description;
    out["status"] = status;
    out["usage_score"] = usage_score;
    out["score_updated_at"] = score_updated_at;
    out["score_adjustment"] = score_adjustment;
    if (score) out["score"] = *score;
    return out;
}

// The object test comes first because refuse_unknown walks the members. An absent revision reads
// as 0, while term and status must be present.
EntryFields EntryFields::from_json(const Json& value) {
    fields::expect_object(value, "dictionary entry fields");
    refuse_unknown(value, {"term", "description", "status", "revision", "score"});
    return EntryFields{
        .term = fields::required_string(value, "term"),
        .description = fields::string_or_empty(value, "description"),
        .status = fields::required_string(value, "status"),
        .revision = fields::u64_or(value, "revision", 0),
        .score = fields::optional_f64(value, "score"),
    };
}

DraftEntry DraftEntry::from_json(const Json& value) {
    fields::expect_object(value, "dictionary draft entry");
    refuse_unknown(value, {"id", "term", "description"});
    return DraftEntry{
        .id = fields::optional_string(value, "id"),
        .term = fields::required_string(value, "term"),
        .description = fields::required_string(value, "description"),
    };
}

Json DraftEntry::to_json() const {
    return Json{{"id", id ? Json(*id) : Json(nullptr)}, {"term", term}, {"description", description}};
}

OrderedJson PreviousEntry::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["term"] = term;
    out["description"] = description;
    out["status"] = status;
    out["revision"] = revision;
    return out;
}

OrderedJson EntryChange::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
    out["term"] = term;
    out["description"] = description;
    out["previous"] = previous ? previous->to_json() : OrderedJson(nullptr);
    return out;
}

// Starting from an explicit array makes an empty list come out as [] and not null.
OrderedJson to_json(const std::vector<EntryChange>& changes) {
    OrderedJson out = OrderedJson::array();
    for (const auto& c : changes) out.push_back(c.to_json());
    return out;
}

}  // namespace kivo::dictionary

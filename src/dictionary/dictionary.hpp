#pragma once
// The personal dictionary: the spellings dictation must get right, each with a
// description, a review status and a usage score. Everything here is a plain
// operation on a value the caller holds: no file, no lock, no task. The
// service (service.hpp) loads the file, runs one of these and stores the result.
//
// Failing operations throw kivo::Error whose message is the user-facing
// sentence; they leave the dictionary as it was unless a comment says otherwise.
// Characters are Unicode scalar values throughout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kivo::dictionary {

inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::size_t kMaxTermChars = 120;
inline constexpr std::size_t kMaxDescriptionChars = 500;
inline constexpr std::size_t kMaxProposals = 20;
inline constexpr double kScoreLimit = 1000.0;
inline constexpr std::int64_t kHalfLifeSecs = 2592000;  // 30 days

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kRejected = "rejected";

struct Entry {
    std::string id;
    std::uint64_t revision = 0;
    std::string term;
    std::string original;  // the wording an automatic suggestion replaced
    std::string description;
    std::string status;  // any word is kept; only the three above take part in anything
    double usage_score = 0.0;
    std::int64_t score_updated_at = 0;  // Unix seconds; 0 = never
    double score_adjustment = 0.0;      // carries a score set by hand
    std::optional<double> score;        // handed-out copies only; never read from the file

    // The usage score decayed to `now` (halved every 30 days).
    double decayed_usage(std::int64_t now) const;
    // The decayed usage score plus the adjustment; not clamped.
    double effective_score(std::int64_t now) const;
    // The keys in declared order; "score" only when the copy carries one.
    OrderedJson to_json() const;

    bool operator==(const Entry&) const = default;
};

// An entry to create or update, as the dictionary page sends it.
struct EntryFields {
    std::string term;
    std::string description;
    std::string status;
    std::uint64_t revision = 0;  // the revision the client last saw
    std::optional<double> score;

    // Refuses keys other than the five, naming the unknown one.
    static EntryFields from_json(const Json& value);
};

// An entry proposed by the review model.
struct DraftEntry {
    std::optional<std::string> id;  // the entry it updates; none for a new one
    std::string term;
    std::string description;

    static DraftEntry from_json(const Json& value);
    Json to_json() const;  // "id" null when absent
};

// An existing entry as it stood when a review change was previewed.
struct PreviousEntry {
    std::string term;
    std::string description;
    std::string status;
    std::uint64_t revision = 0;

    OrderedJson to_json() const;
    bool operator==(const PreviousEntry&) const = default;
};

// One previewed review change: `id` and `previous` are both present (an
// update) or both absent (a new entry).
struct EntryChange {
    std::optional<std::string> id;
    std::string term;
    std::string description;
    std::optional<PreviousEntry> previous;

    OrderedJson to_json() const;  // four keys, null for what is absent
    bool operator==(const EntryChange&) const = default;
};

OrderedJson to_json(const std::vector<EntryChange>& changes);

struct Dictionary {
    std::vector<Entry> entries;  // file order matters: ties, first matches, the notice

    // One accepted "Omarchy" entry with a fresh id.
    static Dictionary initial_beta_seed();

    // The strict file reader: a key repeated in any object, a missing required
    // key or a mistyped value refuses the whole text; unknown keys (and
    // "score") are skipped. Throws kivo::Error with the reader's reason.
    static Dictionary parse(std::string_view text);
    // The file form: two-space indentation, no final newline.
    std::string to_file_text() const;

    // Whether some entry of any status has the same spelling (`key`).
    bool contains(std::string_view term) const;
    // The first entry whose status is exactly "pending": the dictionary notice.
    const Entry* first_pending() const;
    // A copy of every entry with `score` set at one `now`.
    Dictionary scored(std::int64_t now) const;

    // Scores. Crediting and penalising change only the usage score and its
    // time, never the revision, so an edit begun before a paste still saves.
    std::vector<std::string> credit_paste(std::string_view text, std::int64_t now);
    // True when an entry was penalised (the caller stores only then).
    bool penalize_reverted(const std::vector<std::string>& credited_ids, std::string_view inserted,
                           std::string_view edited, std::int64_t now);
    // Accepted entries, best first; equal scores keep file order.
    std::vector<const Entry*> ranked_accepted(std::int64_t now) const;
    std::vector<std::string> rejected_terms() const;

    // Suggestions and decisions. `suggest` does not test the pair itself:
    // callers ask `is_candidate` first.
    bool suggest(std::string_view original, std::string_view replacement);
    void decide(std::string_view id, std::string_view action, std::string_view description);

    // Editing. `now` dates a score set by hand.
    Entry save_entry(const std::optional<std::string>& id, const EntryFields& fields, std::int64_t now);
    void delete_entry(std::string_view id, std::uint64_t revision);
    // Checks the proposals with a dry run on a copy; the dictionary is untouched.
    std::vector<EntryChange> preview(std::vector<DraftEntry> proposals, std::int64_t now) const;
    // Applies in order; a failure part-way leaves the earlier changes applied.
    void apply_changes(const std::vector<EntryChange>& changes, std::int64_t now);
};

// The duplicate key of a spelling: white-space runs collapsed to one space,
// ends trimmed, full Unicode lower case.
std::string key(std::string_view term);

// Whether `term` occurs in `text` as a whole word or phrase, ignoring case.
bool contains_term(std::string_view text, std::string_view term);

// The current UTC time in whole Unix seconds.
std::int64_t now();

// Whether an observed edit (the replaced wording and its replacement) may
// become a suggestion.
bool is_candidate(std::string_view original, std::string_view replacement);

}  // namespace kivo::dictionary

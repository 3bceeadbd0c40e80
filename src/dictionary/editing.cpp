/*
 * Edits the entries held in memory, using revision numbers to refuse a change based on an outdated
 * copy. Review changes take two stages: `preview` ties each proposal to an existing entry or a new
 * one and records that entry's state, then `apply_changes` compares the record with the current
 * entry and stores through `save_entry`. The preview also runs the second stage on a copy, so both
 * enforce the same checks.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/text.hpp"

namespace kivo::dictionary {

namespace {

bool valid_status(std::string_view s) { return s == kPending || s == kAccepted || s == kRejected; }

template <class Entries>
auto find_id(Entries& entries, std::string_view id) {
    // Returns the first match, or `end()` when there is none. Being a template, it serves const
    // and mutable lists alike.
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
}

}  // namespace

// Updates the entry with `id`, or adds one when `id` is absent; all checks come before the first
// write. With a decayed usage of 4, a given score of 10 stores an adjustment of 6; one half-life
// later usage is 2 and the effective score 8.
Entry Dictionary::save_entry(const std::optional<std::string>& id, const EntryFields& fields, std::int64_t now) {
    auto term = text::checked_term(fields.term);
    text::check_description(fields.description);
    if (!valid_status(fields.status)) throw Error("Invalid dictionary status");
    if (fields.score && !(std::isfinite(*fields.score) && std::abs(*fields.score) <= kScoreLimit))
        throw Error("Score must be between -1000 and 1000");

    // A spelling is checked against every other entry before the entry itself
    // is looked up, so a collision is reported even when the id is gone.
    auto wanted = key(term);
    // An update skips its own entry, so changing only the case of a term is allowed.
    for (const auto& e : entries)
        if ((!id || e.id != *id) && key(e.term) == wanted) throw Error("This term already exists in the dictionary");

    if (id) {
        auto it = find_id(entries, *id);
        if (it == entries.end()) throw Error("Entry no longer exists");
        Entry& entry = *it;
        if (entry.revision != fields.revision) throw Error("Entry changed elsewhere. Refresh before saving");
        entry.term = std::move(term);
        entry.description = unicode::trim(fields.description);
        entry.status = fields.status;
        // The adjustment makes the effective score equal the given one now;
        // usage keeps decaying on top of it from here.
        if (fields.score) entry.score_adjustment = *fields.score - entry.decayed_usage(now);
        if (entry.status == kRejected) entry.original.clear();
        // A second save that still carries the old revision is now refused: after 3 becomes 4, an
        // edit begun at 3 fails.
        ++entry.revision;
        // The score is set on the copy alone, leaving the stored entry without one.
        Entry saved = entry;
        saved.score = saved.effective_score(now);
        return saved;
    }

    // Only additions reach this check, so a full dictionary can still be edited.
    if (entries.size() >= kMaxEntries) throw Error("Dictionary entry limit reached");
    // Usage starts at zero, so the adjustment alone makes up the first effective score.
    entries.push_back(Entry{
        .id = uuid_v4(),
        .term = std::move(term),
        .description = unicode::trim(fields.description),
        .status = fields.status,
        .score_adjustment = fields.score.value_or(0.0),
    });
    Entry saved = entries.back();
    saved.score = saved.effective_score(now);
    return saved;
}

void Dictionary::delete_entry(std::string_view id, std::uint64_t revision) {
    auto it = find_id(entries, id);
    if (it == entries.end()) throw Error("Entry no longer exists");
    if (it->revision != revision) throw Error("Entry changed elsewhere. Refresh before deleting");
    // `id` may view the string of the entry being erased, and erasing moves entries about, so the
    // comparison uses its own copy.
    std::string gone(id);
    std::erase_if(entries, [&](const Entry& e) { return e.id == gone; });
}

std::vector<EntryChange> Dictionary::preview(std::vector<DraftEntry> proposals, std::int64_t now) const {
    if (proposals.size() > kMaxProposals) throw Error("Propose at most 20 dictionary entries at once");
    std::set<std::string> spellings;
    std::set<std::string> updated;
    std::vector<EntryChange> changes;
    for (auto& proposal : proposals) {
        EntryChange change{.term = unicode::trim(proposal.term), .description = unicode::trim(proposal.description)};
        auto spelling = key(change.term);
        if (!spellings.insert(spelling).second) throw Error("Duplicate proposed spelling");
        const Entry* target = nullptr;
        if (proposal.id) {
            auto it = find_id(entries, *proposal.id);
            if (it == entries.end()) throw Error("Proposed dictionary entry no longer exists");
            target = &*it;
        } else {
            // A proposal without an id still becomes an update when its spelling exists under any
            // status.
            auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return key(e.term) == spelling; });
            if (it != entries.end()) target = &*it;
        }
        if (target) {
            change.id = target->id;
            change.previous = PreviousEntry{target->term, target->description, target->status, target->revision};
            // Distinct spellings can reach one entry: with "Foo" stored, one proposal may rename
            // it to "Bar" by id while another finds it by the spelling "foo".
            if (!updated.insert(target->id).second) throw Error("An entry may only be updated once");
        }
        changes.push_back(std::move(change));
    }
    // Order counts in the dry run: renaming "foo" to "bar" before "bar" becomes "baz" collides,
    // while the reverse order passes.
    Dictionary dry_run{entries};
    dry_run.apply_changes(changes, now);
    return changes;
}

void Dictionary::apply_changes(const std::vector<EntryChange>& changes, std::int64_t now) {
    for (const auto& change : changes) {
        if (change.previous) {
            // A recorded previous state without an id is treated like a deleted entry.
            auto it = change.id ? find_id(entries, *change.id) : entries.end();
            if (it == entries.end()) throw Error("Dictionary entry was deleted. Request a new preview");
            const auto& p = *change.previous;
            if (it->revision != p.revision || it->term != p.term || it->description != p.description ||
                it->status != p.status)
                throw Error("Dictionary entry changed. Request a new preview");
        }
        // No score is given, so an update keeps its adjustment. The status becomes accepted even
        // if the entry was pending or rejected.
        EntryFields fields{
            .term = change.term,
            .description = change.description,
            .status = std::string(kAccepted),
            .revision = change.previous ? change.previous->revision : 0,
        };
        save_entry(change.id, fields, now);
    }
}

}  // namespace kivo::dictionary

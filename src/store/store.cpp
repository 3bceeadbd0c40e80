/*
 * Saves, lists, exports, bookmarks and prunes the sessions in the history database, along with
 * their archived audio. A session is one row with a label and a details document in JSON, and its
 * audio is a separate file named after the id, so ids are checked before they become part of a
 * path. Files and rows cannot change in one transaction: saving writes the audio first and the row
 * second, while pruning deletes rows first and then the files no row claims. The walks over all
 * sessions share each_row, which decides whether an unreadable row is skipped or ends the walk.
 */
#include "store/store.hpp"

#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "protocol/session_status.hpp"
#include "store/database.hpp"
#include "core/private_file.hpp"
#include "store/sqlite.hpp"

namespace kivo::store {

namespace fs = std::filesystem;
using sqlite::Transaction;

namespace {

// An archive file is Kivo's own: a link in its place does not count.
bool is_existing_file(const fs::path& path) {
    // With an error code, a path that cannot be examined gives false and does not throw.
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// SQL integers are signed: a count of 2^63 or more becomes 2^63 - 1 and does not wrap to a
// negative number.
std::int64_t clamp_to_sql(std::uint64_t n) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n > max ? max : n);
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". Because "/" and "." are refused, an id used
// as a file name stays inside the archive folder: "a_1-b" passes, "../a" fails at its first
// character.
bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void validate_id(std::string_view id) {
    if (!is_valid_id(id)) throw Error("invalid session id");
}

fs::path audio_path(const config::Paths& paths, std::string_view id) {
    validate_id(id);
    return paths.data_dir / "archive" / (std::string(id) + ".wav");
}

// Stores the record and, where settings allow, its audio. An exception with kAudioArchiveFailed
// comes last, after the row is committed, so the caller must not read it as a session that was not
// saved.
void save_session_record(database::Handle history, const SessionRecord& record,
                         const std::optional<fs::path>& audio, std::uint64_t keep, bool preserve,
                         const AudioInUse& in_use) {
    validate_id(record.id);
    SessionRecord copy = record;
    const auto& paths = history.paths();

    auto archive = audio_path(paths, copy.id);
    bool archived = is_existing_file(archive);
    std::optional<Error> audio_error;
    // Audio already in the archive is kept and not written again, so saving a session repeatedly
    // copies the file once.
    if (copy.settings.archive_enabled && audio && !archived) {
        try {
            config::atomic_private_write(archive, read_private_file(*audio));
            archived = true;
        } catch (const std::exception&) {
            // The session itself still gets saved; the caller hears about the audio afterwards.
            audio_error = Error(kAudioArchiveFailed);
        }
    }
    // The flag follows from the file on disk; whatever the caller put in the record is
    // overwritten.
    copy.audio_retained = archived;

    bool existed = false;
    {
        auto& db = history.connection();
        // The write lock is taken before the row is looked up, so no other writer can add or
        // delete it between exists and put. The block ends the transaction before prune_records
        // begins its own, as SQLite does not nest BEGIN.
        Transaction tx(db, Transaction::Kind::Immediate);
        existed = database::exists(db, copy.id);
        // A stored row keeps the settings of its first save (the upsert puts
        // them back), so a later save sends only the backend its index columns
        // need instead of the whole snapshot, which is then discarded.
        Json object = existed ? copy.to_json(Json{{"stt_backend", copy.settings.stt_backend}}) : copy.to_json();
        // Set on both paths, so the object carries the backend whatever the settings' own JSON
        // form contains.
        object["settings"]["stt_backend"] = copy.settings.stt_backend;
        database::put(db, std::move(object), preserve);
        tx.commit();
    }
    // Comes after the commit, so a save that was rolled back is not noted.
    history.kept().note_saved(copy.id);

    // Only a new row can raise the number of sessions above `keep`; saving an existing one leaves
    // the count as it was.
    if (!existed) prune_records(history.kept(), keep, in_use);
    if (audio_error) throw *audio_error;
}

void save_record(database::Handle history, const SessionRecord& record, const std::optional<fs::path>& audio,
                 std::uint64_t keep) {
    save_session_record(history.kept(), record, audio, keep, false);
}

namespace {

// `read(row)` of each row of `sql` (whose first column is the id) until
// `take` says to stop; a row that does not read goes to `skip` when given.
template <class Read, class Take>
void each_row(database::Handle& history, const char* sql, const SkipRow& skip, Read read, Take take) {
    auto& db = history.connection();
    auto stmt = db.prepare(sql);
    while (stmt.step()) {
        // The try covers reading the row only. Errors from stepping the query or from `take` are
        // not taken for a bad row and always leave the walk. The optional lets the value be built
        // inside the try and used after it.
        std::optional<std::invoke_result_t<Read&, sqlite::Statement&>> value;
        try {
            value.emplace(read(stmt));
        } catch (const Error& e) {
            // Without a `skip` callback the first unreadable row ends the walk with its own error.
            if (!skip) throw;
            skip(UnreadableRow{stmt.text(0), e.what()});
            continue;
        }
        if (!take(std::move(*value))) return;
    }
}

// How much of each row a walk over the labels reads.
enum class Reading {
    // The label, and whether the details are a JSON object at all: what a
    // walk over every session can afford (the start-up recovery reads the
    // whole record of each session it goes on to touch).
    Label,
    // The whole row, as every view of one session reads it.
    Whole,
};

// The labels newest first, each checked as `reading` says, until `take`
// says to stop.
template <class Take>
void each_label(database::Handle& history, Reading reading, Take take, const SkipRow& skip = {}) {
    auto read = [&](sqlite::Statement& row) {
        layout::LabelRecord label;
        if (reading == Reading::Whole) {
            label = database::read_session(row.text(1), row.text(2)).label;
        } else {
            label = layout::LabelRecord::from_text(row.text(1));
            validate_id(label.id);
            // In this mode the third column is the 1 or 0 computed by the query below, not the
            // details themselves.
            if (row.integer(2) == 0) throw Error("invalid session details: not a JSON object");
        }
        // The stored flag is only ever lowered: true becomes false when the file has gone, but
        // false stays false even if a file exists.
        if (label.audio_retained) label.audio_retained = is_existing_file(audio_path(history.paths(), label.id));
        return label;
    };
    // Both queries keep the id first and the label second, as each_row and `read` expect; the id
    // also orders sessions created at the same time. json_valid is tested before json_type because
    // json_type raises an error on malformed text, which would fail the whole query and not just
    // that row.
    each_row(history,
             reading == Reading::Whole
                 ? "SELECT id,label,details FROM sessions ORDER BY created_at DESC,id DESC"
                 : "SELECT id,label,CASE WHEN json_valid(details) THEN json_type(details)='object' ELSE 0 END "
                   "FROM sessions ORDER BY created_at DESC,id DESC",
             skip, read, take);
}

}  // namespace

std::vector<layout::LabelRecord> list_records(database::Handle history, const SkipRow& skip) {
    std::vector<layout::LabelRecord> out;
    each_label(
        history, Reading::Label,
        [&](layout::LabelRecord label) {
            out.push_back(std::move(label));
            return true;
        },
        skip);
    return out;
}

// An empty result means there is no such row. A row that exists but does not convert throws
// UnreadableSession, so callers can tell the two apart.
std::optional<SessionRecord> read_full_record(database::Handle history, std::string_view id) {
    validate_id(id);
    auto& db = history.connection();
    auto value = database::record(db, id);
    if (!value) return std::nullopt;
    try {
        return SessionRecord::from_json(*value);
    } catch (const Error& e) {
        throw database::UnreadableSession("Session " + std::string(id) + " could not be read (" + e.message() + ")");
    }
}

// Deletes the row only; an unknown id changes nothing. The audio file stays until prune_records
// finds that no row claims it.
void delete_record(database::Handle history, std::string_view id) {
    validate_id(id);
    auto& db = history.connection();
    db.prepare("DELETE FROM sessions WHERE id=?1").bind_text(1, id).run();
}

void prune_records(database::Handle history, std::uint64_t keep, const AudioInUse& in_use) {
    std::unordered_set<std::string> known;
    {
        auto& db = history.connection();
        Transaction tx(db, Transaction::Kind::Immediate);
        // Bookmarked rows count towards `keep` but are never deleted. With keep = 2 and, newest
        // first, A (bookmarked), B, C, D (bookmarked), the inner query returns A and B; C is
        // deleted and D stays, leaving three rows.
        db.prepare(
              "DELETE FROM sessions WHERE bookmarked=0 AND id NOT IN "
              "(SELECT id FROM sessions ORDER BY created_at DESC,id DESC LIMIT ?1)")
            .bind_int(1, clamp_to_sql(keep))
            .run();
        // Read within the same transaction as the deletion, so the set is what remains after it.
        // Ids in legacy_import_skips have their audio kept too, although they need no session row.
        auto ids = db.prepare("SELECT id FROM sessions UNION SELECT id FROM legacy_import_skips");
        while (ids.step()) known.insert(ids.text(0));
        tx.commit();
    }

    auto archive = history.paths().data_dir / "archive";
    config::ensure_private_dir(archive);
    std::error_code ec;
    fs::directory_iterator it(archive, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.extension() != ".wav") continue;
        std::string stem = entry.stem().string();
        // Saving writes the audio before its row, so a file without a row may belong to a save
        // under way; `in_use` lets the caller spare it. Names that are not valid UTF-8 are left
        // alone.
        if (!unicode::is_valid_utf8(stem) || known.count(stem) || (in_use && in_use(stem))) continue;
        // Only files are ours to remove; a directory that happens to end in
        // .wav is left alone.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        std::error_code remove_ec;
        // remove also returns false when the file has already gone. Only a real error code counts
        // as a failure.
        if (!fs::remove(entry, remove_ec) && remove_ec) {
            throw Error("could not remove archived audio", {remove_ec.message()});
        }
    }
    // Reached with an error from opening the folder or from advancing in it, as both end the loop
    // quietly.
    if (ec) throw Error("could not read audio archive", {ec.message()});
}

std::vector<Json> export_history(database::Handle history, const SkipRow& skip) {
    std::vector<Json> out;
    auto read = [](sqlite::Statement& row) { return database::read_session(row.text(1), row.text(2)).full; };
    auto take = [&](Json record) {
        out.push_back(std::move(record));
        return true;
    };
    each_row(history, "SELECT id,label,details FROM sessions ORDER BY created_at DESC,id DESC", skip, read, take);
    return out;
}

// The whole text is built before the first byte is written, so a failure while reading leaves
// standard output empty. Notes on skipped rows go to standard error, which keeps the output a
// single JSON array.
void export_history_command(const config::Paths& paths) {
    std::vector<UnreadableRow> skipped;
    std::vector<Json> records;
    try {
        records = export_history(paths, [&](UnreadableRow row) { skipped.push_back(std::move(row)); });
    } catch (const std::exception& e) {
        throw database::history_error(paths, e);
    }
    Json array = Json::array();
    for (auto& record : records) array.push_back(std::move(record));
    std::string text = dump_pretty(array);
    text += '\n';
    write_stdout(text);
    // The id as JSON text: it is whatever another program stored.
    std::string notes;
    for (const auto& row : skipped) {
        notes += "Skipped session " + dump_compact(Json(row.id)) + ": it could not be read (" + row.error + ")\n";
    }
    if (!notes.empty()) std::fwrite(notes.data(), 1, notes.size(), stderr);
}

std::optional<layout::LabelRecord> update_bookmark(database::Handle history, std::string_view id, bool bookmarked,
                                                   const std::optional<std::string>& comment) {
    validate_id(id);
    auto& db = history.connection();
    // Keeps the update and the reading of the label together, so the label returned is the one
    // this call wrote.
    Transaction tx(db, Transaction::Kind::Deferred);
    std::optional<std::string> lowered;
    if (comment) lowered = unicode::to_lower(*comment);
    // json(?3) stores a JSON true or false, where a bound 1 would become a number. With no
    // comment, ?4 and ?5 are NULL and COALESCE keeps the stored values. A comment "Call Back" is
    // kept as typed in the label and as "call back" in comment_search.
    db.prepare(
          "UPDATE sessions SET bookmarked=?2, label=json_set(label, '$.bookmarked', json(?3), "
          "'$.bookmark_comment', COALESCE(?4,json_extract(label,'$.bookmark_comment'))), "
          "comment_search=COALESCE(?5,comment_search) WHERE id=?1")
        .bind_text(1, id)
        .bind_int(2, bookmarked ? 1 : 0)
        .bind_text(3, bookmarked ? "true" : "false")
        .bind_optional_text(4, comment)
        .bind_optional_text(5, lowered)
        .run();
    auto label = database::label(db, id);
    tx.commit();
    return label;
}

layout::LabelRecord bookmark_record_with_comment(database::Handle history, std::string_view id,
                                                 const std::optional<std::string>& comment) {
    // Unlike update_bookmark, this treats an id without a label as an error.
    auto label = update_bookmark(history.kept(), id, true, comment);
    if (!label) throw Error("could not read session record");
    return std::move(*label);
}

// Changes the row only while its stored context still says "collecting", so a second or late call
// has no effect. One statement sets details and label, so they cannot disagree. Without a string
// status, the label's context_status becomes null.
void finish_collected_context(database::Handle history, std::string_view id, Json context) {
    validate_id(id);
    auto& db = history.connection();
    std::optional<std::string> status;
    if (auto it = context.find("status"); context.is_object() && it != context.end() && it->is_string()) {
        status = it->get<std::string>();
    }
    db.prepare(
          "UPDATE sessions SET details=json_set(details,'$.collected_context',json(?2)), "
          "label=json_set(label,'$.context_status',?3) "
          "WHERE id=?1 AND json_extract(details,'$.collected_context.status')='collecting'")
        .bind_text(1, id)
        .bind_text(2, dump_compact(context))
        .bind_optional_text(3, status)
        .run();
}

void set_label_context_status(database::Handle history, std::string_view id,
                              const std::optional<std::string>& status) {
    validate_id(id);
    auto& db = history.connection();
    // Touches the label alone and, unlike finish_collected_context, does not look at the present
    // status.
    db.prepare("UPDATE sessions SET label=json_set(label,'$.context_status',?2) WHERE id=?1")
        .bind_text(1, id)
        .bind_optional_text(2, status)
        .run();
}

bool is_copyable_dictation(protocol::SessionMode mode, const Json& context, std::string_view status,
                           const std::optional<std::string>& text) {
    if (mode != protocol::SessionMode::Dictation) return false;
    if (context.is_object() && context.contains("replay")) return false;
    // A status string the protocol does not know does not rule the session out; only a known
    // command status does.
    if (auto known = protocol::session_status_from_str(status); known && protocol::is_command(*known)) return false;
    return text && !unicode::is_blank(*text);
}

std::vector<layout::LabelRecord> recent_eligible_dictations(database::Handle history,
                                                            const std::optional<std::string>& exclude,
                                                            std::size_t limit, const SkipRow& skip) {
    std::vector<layout::LabelRecord> out;
    // The walk tests the limit after adding a label, so a limit of 0 would otherwise return one.
    if (limit == 0) return out;
    // The tray asks every second: the walk stops at the last label it shows.
    each_label(
        history, Reading::Whole,
        [&](layout::LabelRecord label) {
            if ((!exclude || label.id != *exclude) && label.is_eligible_dictation()) out.push_back(std::move(label));
            // With limit = 3 this turns false as the third match is added. Labels that do not
            // match leave the size alone, so the walk goes on past them.
            return out.size() < limit;
        },
        skip);
    return out;
}

std::optional<layout::LabelRecord> latest_eligible_dictation(database::Handle history,
                                                             const std::optional<std::string>& exclude,
                                                             const SkipRow& skip) {
    // With a limit of 1 the walk ends at the first match, which is the newest because labels come
    // newest first.
    auto found = recent_eligible_dictations(history.kept(), exclude, 1, skip);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

}  // namespace kivo::store

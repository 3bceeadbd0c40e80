// The file form of the dictionary. The reader is a SAX handler: it fills the
// entries as the parser goes, never builds a document, and refuses the whole
// text on the first fault, a member name repeated in any object included
// (also inside values it otherwise skips).
//
// It reads no more than the daemon itself would write: at most 10,000
// entries, terms and originals of 120 characters, descriptions of 500, and
// entries of a few members. A file beyond that (hand-made, or planted) is
// refused as a whole as soon as the parser reaches the excess, instead of
// slowing every dictation that reads it.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"

namespace kivo::dictionary {

namespace {

// Member names seen in one open object.
class KeySet {
public:
    bool insert(const std::string& key) {
        if (large_.empty()) {
            for (const auto& k : small_)
                if (k == key) return false;
            if (small_.size() < 16) {
                small_.push_back(key);
                return true;
            }
            large_.insert(small_.begin(), small_.end());
        }
        return large_.insert(key).second;
    }

private:
    std::vector<std::string> small_;
    std::unordered_set<std::string> large_;
};

enum class Field { Id, Revision, Term, Original, Description, Status, UsageScore, ScoreUpdatedAt, ScoreAdjustment, Other };

constexpr std::array<std::string_view, 9> kFieldNames = {
    "id", "revision", "term", "original", "description", "status", "usage_score", "score_updated_at", "score_adjustment"};
constexpr unsigned kRequired = 1u << unsigned(Field::Id) | 1u << unsigned(Field::Term) |
                               1u << unsigned(Field::Original) | 1u << unsigned(Field::Description) |
                               1u << unsigned(Field::Status);

// Ids and status words the program writes are far shorter; hand edits get room.
constexpr std::size_t kMaxWordChars = 64;
constexpr std::size_t kMaxNameChars = 64;
// Members and nested values of one entry, unknown ones included: the program
// writes ten.
constexpr std::size_t kMaxEntryValues = 64;
// Values outside the entries (unknown top-level members).
constexpr std::size_t kMaxOtherValues = 1024;

std::size_t max_chars(Field f) {
    switch (f) {
        case Field::Term:
        case Field::Original: return kMaxTermChars;
        case Field::Description: return kMaxDescriptionChars;
        case Field::Id:
        case Field::Status: return kMaxWordChars;
        default: return kMaxDescriptionChars;  // a string in a skipped value
    }
}

Field field_of(std::string_view name) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == name) return Field(i);
    return Field::Other;
}

class Reader {
public:
    using Number = Json::number_float_t;

    explicit Reader(Dictionary& out) : out_(out) {}

    bool null() { return counted() && scalar("null"); }
    bool boolean(bool) { return counted() && scalar("a boolean"); }
    bool number_integer(Json::number_integer_t v) {
        if (!counted()) return false;
        // Only negative integers arrive here.
        if (Field* f = field_target()) {
            if (*f == Field::ScoreUpdatedAt) return set([&](Entry& e) { e.score_updated_at = v; });
            if (*f == Field::UsageScore || *f == Field::ScoreAdjustment) return set_float(*f, double(v));
            return fail(*f == Field::Revision ? "`revision` must not be negative" : wrong_type(*f));
        }
        return scalar("a number");
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (!counted()) return false;
        if (Field* f = field_target()) {
            if (*f == Field::Revision) return set([&](Entry& e) { e.revision = v; });
            if (*f == Field::ScoreUpdatedAt) {
                if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    return fail("`score_updated_at` is out of range");
                return set([&](Entry& e) { e.score_updated_at = std::int64_t(v); });
            }
            if (*f == Field::UsageScore || *f == Field::ScoreAdjustment) return set_float(*f, double(v));
            return fail(wrong_type(*f));
        }
        return scalar("a number");
    }
    bool number_float(Number v, const std::string&) {
        if (!counted()) return false;
        if (Field* f = field_target()) {
            if (*f == Field::UsageScore || *f == Field::ScoreAdjustment) return set_float(*f, v);
            if (*f == Field::Revision || *f == Field::ScoreUpdatedAt)
                return fail("`" + std::string(kFieldNames[unsigned(*f)]) + "` must be a whole number");
            return fail(wrong_type(*f));
        }
        return scalar("a number");
    }
    bool string(std::string& v) {
        if (!counted()) return false;
        Field* f = field_target();
        const Field kind = f ? *f : Field::Other;
        if (unicode::scalar_count(v) > max_chars(kind))
            return fail(kind == Field::Other ? "a string longer than the dictionary writes"
                                             : "`" + std::string(kFieldNames[unsigned(kind)]) + "` is too long");
        if (f) {
            switch (*f) {
                case Field::Id: return set([&](Entry& e) { e.id = std::move(v); });
                case Field::Term: return set([&](Entry& e) { e.term = std::move(v); });
                case Field::Original: return set([&](Entry& e) { e.original = std::move(v); });
                case Field::Description: return set([&](Entry& e) { e.description = std::move(v); });
                case Field::Status: return set([&](Entry& e) { e.status = std::move(v); });
                default: return fail(wrong_type(*f));
            }
        }
        return scalar("a string");
    }
    bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) {
        if (place() == Place::Entries) {
            if (out_.entries.size() >= kMaxEntries)
                return fail("more than " + std::to_string(kMaxEntries) + " entries");
            entry_values_ = 0;
        }
        if (!counted()) return false;
        switch (place()) {
            case Place::Root: return open(Frame::Top);
            case Place::Entries: out_.entries.emplace_back(); return open(Frame::Entry);
            case Place::EntryField:
                if (pending_ != Field::Other) return fail(wrong_type(pending_));
                return open(Frame::Skipped);
            case Place::Skipped: return open(Frame::Skipped);
            case Place::EntriesValue: return fail("`entries` must be an array");
        }
        return false;
    }
    bool key(std::string& name) {
        if (unicode::scalar_count(name) > kMaxNameChars) return fail("a member name longer than the dictionary writes");
        auto& frame = frames_.back();
        if (frame.kind == Frame::Entry) {
            pending_ = field_of(name);
            if (pending_ != Field::Other) {
                unsigned bit = 1u << unsigned(pending_);
                if (frame.known & bit) return fail("duplicate field `" + name + "`");
                frame.known |= bit;
                return true;
            }
        } else if (frame.kind == Frame::Top) {
            entries_next_ = name == "entries";
        }
        if (!frame.keys.insert(name)) return fail("duplicate field `" + name + "`");
        return true;
    }
    bool end_object() {
        auto frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.kind == Frame::Top && !saw_entries_) return fail("missing field `entries`");
        if (frame.kind == Frame::Entry && (frame.known & kRequired) != kRequired) {
            for (std::size_t i = 0; i < kFieldNames.size(); ++i)
                if ((kRequired >> i & 1u) && !(frame.known >> i & 1u))
                    return fail("missing field `" + std::string(kFieldNames[i]) + "`");
        }
        after_value();
        return true;
    }
    bool start_array(std::size_t) {
        if (!counted()) return false;
        switch (place()) {
            case Place::EntriesValue: saw_entries_ = true; return open(Frame::EntriesArray);
            case Place::Skipped: return open(Frame::SkippedArray);
            case Place::EntryField:
                if (pending_ != Field::Other) return fail(wrong_type(pending_));
                return open(Frame::SkippedArray);
            case Place::Root: return fail("the dictionary must be an object");
            case Place::Entries: return fail("each entry must be an object");
        }
        return false;
    }
    bool end_array() {
        frames_.pop_back();
        after_value();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    enum class Frame { Top, EntriesArray, Entry, Skipped, SkippedArray };
    struct Open {
        Frame kind;
        unsigned known = 0;  // entry fields seen
        KeySet keys;
    };
    // Where the next value goes.
    enum class Place { Root, EntriesValue, Entries, EntryField, Skipped };

    Place place() const {
        if (frames_.empty()) return Place::Root;
        switch (frames_.back().kind) {
            case Frame::Top: return entries_next_ ? Place::EntriesValue : Place::Skipped;
            case Frame::EntriesArray: return Place::Entries;
            case Frame::Entry: return Place::EntryField;
            default: return Place::Skipped;
        }
    }

    bool open(Frame kind) {
        if (frames_.size() >= std::size_t(kMaxJsonDepth))
            return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        frames_.push_back(Open{kind});
        return true;
    }

    // After a member's value in the top object, the next member is not
    // "entries" until its key says so.
    void after_value() {
        if (!frames_.empty() && frames_.back().kind == Frame::Top) entries_next_ = false;
    }

    // The entry field a scalar value is for, or null when the value is skipped.
    // Scalars where an object is required fail in `scalar`.
    Field* field_target() {
        if (place() != Place::EntryField || pending_ == Field::Other) return nullptr;
        return &pending_;
    }

    template <class F>
    bool set(F assign) {
        assign(out_.entries.back());
        return true;
    }

    bool set_float(Field f, double v) {
        return set([&](Entry& e) { (f == Field::UsageScore ? e.usage_score : e.score_adjustment) = v; });
    }

    bool scalar(const char* kind) {
        switch (place()) {
            case Place::Root: return fail("the dictionary must be an object");
            case Place::EntriesValue: return fail("`entries` must be an array");
            case Place::Entries: return fail("each entry must be an object");
            case Place::EntryField:
                if (pending_ != Field::Other) return fail(wrong_type(pending_));
                [[fallthrough]];
            case Place::Skipped: after_value(); return true;
        }
        return false;
    }

    static std::string wrong_type(Field f) {
        return "invalid type for field `" + std::string(kFieldNames[unsigned(f)]) + "`";
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Counts a value against the budget of where it sits: the entry being
    // read, or everything outside the entries.
    bool counted() {
        bool in_entry = false;
        for (const auto& f : frames_) in_entry = in_entry || f.kind == Frame::Entry;
        if (in_entry || place() == Place::Entries) {
            if (++entry_values_ > kMaxEntryValues) return fail("an entry larger than the dictionary writes");
        } else if (++other_values_ > kMaxOtherValues) {
            return fail("more values outside the entries than the dictionary writes");
        }
        return true;
    }

    Dictionary& out_;
    std::vector<Open> frames_;
    std::size_t entry_values_ = 0;
    std::size_t other_values_ = 0;
    Field pending_ = Field::Other;
    bool entries_next_ = false;
    bool saw_entries_ = false;
    std::string error_;
};

// A JSON string as the pretty writer of the JSON library writes it: the two
// quoting escapes, short escapes for the usual controls, \u00XX for the rest,
// everything else as UTF-8 (an invalid sequence becomes U+FFFD).
void write_string(std::string& out, std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !unicode::is_valid_utf8(s)) {
        write_string(out, unicode::encode(unicode::decode(s)));
        return;
    }
    append_json_string(out, s);
}

// Numbers as the JSON library writes them: the shortest form that reads back
// to the same value, a whole number with one decimal place (12.0).
void write_float(std::string& out, double v) { out += Json(v).dump(); }

}  // namespace

Dictionary Dictionary::parse(std::string_view text) {
    Dictionary out;
    Reader reader(out);
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) throw Error("invalid dictionary", {reader.error()});
    return out;
}

std::string Dictionary::to_file_text() const {
    // Written by hand rather than through a document: the whole file is
    // rewritten by every change, and this is several times faster.
    std::string out;
    out.reserve(64 + entries.size() * 320);
    out += entries.empty() ? "{\n  \"entries\": []" : "{\n  \"entries\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out += i == 0 ? "\n    {\n" : ",\n    {\n";
        // Each member after the first starts with the separator of the one before.
        auto member = [&out](Field f) {
            if (f != Field::Id) out += ",\n";
            out += "      \"";
            out += kFieldNames[unsigned(f)];
            out += "\": ";
        };
        member(Field::Id);
        write_string(out, e.id);
        member(Field::Revision);
        out += std::to_string(e.revision);
        member(Field::Term);
        write_string(out, e.term);
        member(Field::Original);
        write_string(out, e.original);
        member(Field::Description);
        write_string(out, e.description);
        member(Field::Status);
        write_string(out, e.status);
        member(Field::UsageScore);
        write_float(out, e.usage_score);
        member(Field::ScoreUpdatedAt);
        out += std::to_string(e.score_updated_at);
        member(Field::ScoreAdjustment);
        write_float(out, e.score_adjustment);
        if (e.score) {
            out += ",\n      \"score\": ";
            write_float(out, *e.score);
        }
        out += "\n    }";
    }
    if (!entries.empty()) out += "\n  ]";
    out += "\n}";
    return out;
}

}  // namespace kivo::dictionary

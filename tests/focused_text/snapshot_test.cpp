/*
 * Checks how a focused-text report becomes a Snapshot and when that snapshot may be used. Reading
 * goes from a response line to JSON, then to typed fields, then to the schema and offset checks,
 * and each stage has its own message. Usability is a separate question: a sensitive report parses
 * well but is withheld by from_context. The remaining tests cover the socket path and the
 * character slices, which count characters as the offsets do.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "focused_text/snapshot.hpp"
#include "support/support.hpp"

using namespace kivo;
using focused_text::Snapshot;

namespace {

// Builds a report with all 13 keys; the arguments are the four values that the offset rules relate
// to each other. The negative timestamp shows that this field is signed.
Json object(std::string_view text, std::uint64_t cursor, std::uint64_t anchor, std::string_view selection) {
    return Json{{"schema_version", 1}, {"focused", true},   {"valid", true},          {"program", "gedit"},
                {"frontend", "atspi"}, {"text", text},      {"cursor", cursor},       {"anchor", anchor},
                {"selection", selection}, {"timestamp_ms", -5}, {"focus_generation", 3}, {"revision", 9},
                {"sensitive", false}};
}

std::string parse_error(const Json& value) {
    return test::message_of([&] { Snapshot::parse(value); });
}

}  // namespace

// The selection must equal the characters between the two offsets, whichever is larger: 2 and 5 in
// "héllo" give "llo" both ways. An offset may equal the length, here 5, as a caret at the end
// does, but 6 is outside even if only one of the two is wrong.
TEST(Snapshot, ValidatesOffsetsInCharactersInItsOrder) {
    struct Case {
        Json value;
        std::string error;  // empty: valid
    } cases[] = {
        {object("héllo", 2, 5, "llo"), ""},
        {object("héllo", 5, 2, "llo"), ""},
        {object("héllo", 2, 5, "éllo"), "focused-text selection does not match cursor and anchor"},
        {object("héllo", 6, 6, ""), "focused-text offset is outside its text"},
        {object("héllo", 0, 6, ""), "focused-text offset is outside its text"},
        {object("héllo", 5, 5, ""), ""},
        {object("", 0, 0, ""), ""},
    };
    // An accepted value yields the helper's "(no error)" text, so the empty string in the table is
    // translated before comparing.
    for (auto& c : cases) EXPECT_EQ(parse_error(c.value), c.error.empty() ? "(no error)" : c.error) << c.value;

    // Offsets and selection are wrong here as well; the schema message shows that the version is
    // checked before them.
    auto schema2 = object("héllo", 9, 9, "x");
    schema2["schema_version"] = 2;
    EXPECT_EQ(parse_error(schema2), "unsupported focused-text schema version");
}

TEST(Snapshot, ReadsObjectOrArrayIgnoringUnknownKeys) {
    auto value = object("héllo", 2, 5, "llo");
    auto from_object = Snapshot::parse(value);
    EXPECT_EQ(from_object.text, "héllo");
    EXPECT_EQ(from_object.timestamp_ms, -5);
    EXPECT_EQ(from_object.selection, "llo");

    // The array form has no names, so the position alone decides: schema version first, sensitive
    // last, in the order the object helper lists its keys.
    Json array = {1, true, true, "gedit", "atspi", "héllo", 2, 5, "llo", -5, 3, 9, false};
    EXPECT_EQ(Snapshot::parse(array), from_object);

    value["status"] = "ok";
    EXPECT_EQ(Snapshot::parse(value), from_object);
    // Written back with its 13 keys only.
    EXPECT_EQ(from_object.to_json(), object("héllo", 2, 5, "llo"));
    // Keys are written alphabetically, not in the order they were given: schema_version comes
    // first in the helper, anchor in the output. The 20 characters end right after the word
    // "cursor" and its quote.
    EXPECT_EQ(dump_compact(from_object.to_json()).substr(0, 20), R"({"anchor":5,"cursor")");
}

TEST(Snapshot, ReaderFaultsNameTheField) {
    // Starts from a valid report and takes one key away, so the expected message can come only
    // from that gap.
    auto without = [](std::string key) {
        auto v = object("abc", 0, 0, "");
        v.erase(key);
        return v;
    };
    // Replaces one value in an otherwise valid report, which keeps the fault to a single field.
    auto with = [](std::string key, Json value) {
        auto v = object("abc", 0, 0, "");
        v[key] = value;
        return v;
    };
    // Twelve values: the final sensitive flag is absent. An array must have exactly 13, so the
    // longer one below is refused too instead of having its extra value ignored.
    Json short_array = {1, true, true, "gedit", "atspi", "abc", 0, 0, "", 0, 0, 0};
    Json long_array = {1, true, true, "gedit", "atspi", "abc", 0, 0, "", 0, 0, 0, false, 1};
    // The messages name the kind of value found and the type wanted. 4294967296 is 2 to the power
    // of 32, one more than an unsigned 32-bit field can hold, so it is reported as a plain integer
    // that does not fit. A negative number and a fraction get their own wording.
    struct Case {
        Json value;
        std::string error;
    } cases[] = {
        {without("selection"), "invalid focused-text snapshot: missing field `selection`"},
        {without("cursor"), "invalid focused-text snapshot: missing field `cursor`"},
        {without("sensitive"), "invalid focused-text snapshot: missing field `sensitive`"},
        {with("cursor", -1), "invalid focused-text snapshot: invalid type for field `cursor`: negative integer, "
                             "expected u64"},
        {with("schema_version", 4294967296ull), "invalid focused-text snapshot: invalid type for field "
                                                "`schema_version`: integer, expected u32"},
        {with("focused", "yes"), "invalid focused-text snapshot: invalid type for field `focused`: string, "
                                 "expected a boolean"},
        {with("revision", 1.5), "invalid focused-text snapshot: invalid type for field `revision`: floating point, "
                                "expected u64"},
        {short_array, "invalid focused-text snapshot: invalid length 12, expected an array of 13 values"},
        {long_array, "invalid focused-text snapshot: invalid length 14, expected an array of 13 values"},
        {Json("text"), "invalid focused-text snapshot: invalid type: string, expected a snapshot object or array"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_error(c.value), c.error) << c.value;
}

TEST(Snapshot, ResponseLineFaults) {
    auto line = dump_compact(object("abc", 1, 1, ""));
    EXPECT_EQ(focused_text::read_response(line + "\n").cursor, 1u);
    EXPECT_EQ(focused_text::read_response("  " + line + "\r\n").cursor, 1u);  // white space around the value
    auto twice = line;
    // The repeat is put into the text itself, because assigning to a key of a Json value would
    // replace the first entry.
    twice.insert(1, R"("cursor":0,)");
    auto unknown_twice = line;
    unknown_twice.insert(1, R"("status":"a","status":"b",)");
    // An empty line means no response, broken JSON means an invalid response, and only well-formed
    // JSON can reach the snapshot messages. A repeated key is a fault if it is one of the known
    // fields; a repeated unknown key is ignored like any other unknown key.
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"", "focused-text response unavailable"},
        {"\n", "focused-text response unavailable"},
        {"{", "invalid focused-text response"},
        {line + " x", "invalid focused-text response"},
        {twice, "invalid focused-text snapshot: duplicate field `cursor`"},
        {unknown_twice, "(no error)"},
    };
    for (auto& c : cases)
        EXPECT_EQ(test::message_of([&] { focused_text::read_response(c.line); }), c.error) << c.line;
}

TEST(Snapshot, UsableOnlyWhenFocusedValidAndNotSensitive) {
    auto good = Snapshot::parse(object("abc", 1, 1, ""));
    EXPECT_TRUE(good.is_usable());
    auto check = [&](auto change) {
        auto s = good;
        change(s);
        return s.is_usable();
    };
    EXPECT_FALSE(check([](Snapshot& s) { s.sensitive = true; }));
    EXPECT_FALSE(check([](Snapshot& s) { s.focused = false; }));
    EXPECT_FALSE(check([](Snapshot& s) { s.valid = false; }));
    // The text "abc" has three characters, so 4 is outside. Usability therefore checks the offsets
    // again and does not rely on an earlier parse.
    EXPECT_FALSE(check([](Snapshot& s) { s.cursor = 4; }));

    // From a report or a recorded context; anything else is no snapshot.
    auto report = object("abc", 1, 1, "");
    EXPECT_EQ(Snapshot::from_context(report), good);
    EXPECT_EQ(Snapshot::from_context(Json{{"focused_text", report}, {"address", "0x1"}}), good);
    // The next two checks belong together: the changed report still parses, so the empty result
    // comes from the usability rule and not from a read fault.
    report["sensitive"] = true;
    EXPECT_NO_THROW(Snapshot::parse(report));
    EXPECT_EQ(Snapshot::from_context(report), std::nullopt);
    EXPECT_EQ(Snapshot::from_context(Json{{"status", "unavailable"}, {"reason", "socket_unavailable"}}),
              std::nullopt);
    EXPECT_EQ(Snapshot::from_context(Json{{"focused_text", nullptr}}), std::nullopt);
}

TEST(Snapshot, SocketPathNeedsAnAbsoluteRuntimeDirectory) {
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(focused_text::socket_path(), "/run/user/1000/kivo-focused-text.sock");
    }
    // An absent value, an empty one and a relative path all give the same message; no fallback
    // directory is used.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("run/user/1000")}) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(test::message_of([] { focused_text::socket_path(); }), "focused-text runtime directory unavailable");
    }
}

// The second argument of chars_between is an exclusive end: 1 to 3 in "héllo" gives "él", two
// characters in three bytes. Counts past the end give what is there, or nothing, and do not throw.
TEST(Snapshot, CharacterSlicesClampAtTheEnd) {
    EXPECT_EQ(focused_text::chars_before("日本語x", 2), "日本");
    EXPECT_EQ(focused_text::chars_before("日本", 9), "日本");
    EXPECT_EQ(focused_text::chars_after("日本語x", 3), "x");
    EXPECT_EQ(focused_text::chars_after("日本", 9), "");
    EXPECT_EQ(focused_text::chars_between("héllo", 1, 3), "él");
    EXPECT_EQ(focused_text::chars_between("héllo", 4, 9), "o");
}

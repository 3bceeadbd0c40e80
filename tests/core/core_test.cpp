/*
 * Checks the shared core helpers: error reports and typed causes, JSON parsing and writing,
 * digests and encodings, time stamps, Unicode text rules and logging. Most tests are tables of
 * input and wanted result. Several compare two functions that must agree, such as the JSON check
 * that builds nothing against the real parse, or the string appender against the writer. The
 * logging test installs a process-wide writer and has to remove it again before its local storage
 * ends.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "core/unicode.hpp"

using namespace kivo;

// A single cause is printed bare, while two or more are numbered from 0. Further lines of a
// numbered cause are indented by seven spaces, the width of the four leading spaces and the number
// with its colon and space, so they line up under the text.
TEST(ErrorReport, FormatsCausesAsTheCommandLinePrintsThem) {
    EXPECT_EQ(format_error_report(Error("Kivo is not running")), "Error: Kivo is not running\n");
    EXPECT_EQ(format_error_report(Error("top", {"Connection refused (os error 111)"})),
              "Error: top\n\nCaused by:\n    Connection refused (os error 111)\n");
    EXPECT_EQ(format_error_report(Error("top", {"a", "b\nmore"})),
              "Error: top\n\nCaused by:\n    0: a\n    1: b\n       more\n");
    // Wrapping moves the old message to the front of the causes, so the list runs from the nearest
    // cause to the root.
    auto wrapped = Error("inner", {"root"}).wrap("outer");
    EXPECT_EQ(wrapped.message(), "outer");
    EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"inner", "root"}));
}

namespace {
// An error type with extra data, used to see whether that data can still be reached beneath wraps.
class Carrying : public Error {
public:
    Carrying(std::string message, int payload) : Error(std::move(message)), payload(payload) {}
    int payload;

protected:
    // Here *this has the derived type, so the copy keeps the payload. Code in the base class can
    // copy only an Error and would cut the payload off; a derived type therefore has to override
    // this to be found again after wrap.
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
};
}  // namespace

TEST(ErrorReport, TypedErrorsSurviveEveryWrap) {
    // Twice wrapped, once by member and once from a catch block.
    std::exception_ptr caught;
    try {
        try {
            // The thrown object is the wrapped error, no longer a Carrying at the top, so
            // find_error must search beneath it.
            throw Carrying("inner", 7).wrap("middle");
        } catch (...) {
            // Works on the exception being handled, so it has to be called inside a catch block.
            rethrow_with_context("outer");
        }
    } catch (...) {
        caught = std::current_exception();
    }
    // The search passes both wraps and returns the original with its own message, whereas
    // message_of gives the outermost text.
    auto found = find_error<Carrying>(caught);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->payload, 7);
    EXPECT_EQ(found->message(), "inner");
    EXPECT_EQ(message_of(caught), "outer");
    EXPECT_EQ(format_error_report(Carrying("shown alone", 1)), "Error: shown alone\n");

    // An ordinary Error beneath a wrap must not be mistaken for the derived type.
    EXPECT_FALSE(find_error<Carrying>(std::make_exception_ptr(Error("plain").wrap("outer"))));
    // Any exception beneath a wrap keeps its type.
    try {
        try {
            throw std::out_of_range("index");
        } catch (...) {
            rethrow_with_context("outer");
        }
    } catch (const Error& e) {
        // The standard exception has no typed_copy, so its type is kept by rethrow_with_context.
        // The search also accepts the caught Error itself, not just an exception pointer.
        EXPECT_TRUE(find_error<std::out_of_range>(e));
    }
}

TEST(Json, DuplicateKeysRefusedOrLastWins) {
    // Names are compared within one object, at whatever depth. The same name in an outer and an
    // inner object, or in two sibling objects, is no duplicate.
    EXPECT_THROW(parse_json(R"({"a":1,"a":2})", DuplicateKeys::Refuse), Error);
    EXPECT_THROW(parse_json(R"({"x":{"a":1,"a":2}})", DuplicateKeys::Refuse), Error);
    EXPECT_NO_THROW(parse_json(R"({"a":{"a":1},"b":{"a":2}})", DuplicateKeys::Refuse));
    EXPECT_EQ(parse_json(R"({"a":1,"a":2})", DuplicateKeys::KeepLast)["a"], 2);
    // Keeping the last duplicate does not loosen the other rules: a byte that is not UTF-8 and a
    // text that ends early are still refused.
    EXPECT_THROW(parse_json("{\"a\":\"\xff\"}", DuplicateKeys::KeepLast), Error);
    EXPECT_THROW(parse_json("{", DuplicateKeys::KeepLast), Error);
}

TEST(Json, NestingIsCappedWithoutRecursion) {
    // Repeats the opening text, puts one 0 in the middle and closes as often, so depth 2 with
    // brackets gives [[0]].
    auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "0";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // Exactly the permitted depth, so the cap is shown to be inclusive for arrays and, below, for
    // objects.
    const std::string deepest = nested(kMaxJsonDepth, "[", "]");
    EXPECT_NO_THROW(parse_json(deepest, DuplicateKeys::Refuse));
    EXPECT_NO_THROW(parse_ordered_json(nested(kMaxJsonDepth, "{\"a\":", "}"), DuplicateKeys::KeepLast));
    // One level more fails as invalid JSON; so does the document that once
    // crashed the daemon (160,000 levels, never built whole).
    for (const auto& text : {nested(kMaxJsonDepth + 1, "[", "]"), nested(kMaxJsonDepth + 1, "{\"a\":", "}"),
                             "{\"_deep\":" + nested(160000, "[", "]") + "}"}) {
        // The depth limit must hold under both policies and in both the sorted and the ordered
        // parser.
        for (auto duplicates : {DuplicateKeys::Refuse, DuplicateKeys::KeepLast}) {
            try {
                parse_json(text, duplicates);
                ADD_FAILURE() << text.size();
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "invalid JSON");
                EXPECT_EQ(e.causes(), std::vector<std::string>{"nesting deeper than 128 levels"});
            }
            EXPECT_THROW(parse_ordered_json(text, duplicates), Error);
        }
        // The variant that does not throw reports the same refusal as an empty result.
        EXPECT_EQ(try_parse_json(text, DuplicateKeys::KeepLast), std::nullopt);
        EXPECT_THROW(parse_json_checked(text, {}), Error);
    }
    // The parser's own text, without the library's tag.
    try {
        parse_json("{", DuplicateKeys::KeepLast);
        ADD_FAILURE();
    } catch (const Error& e) {
        ASSERT_EQ(e.causes().size(), 1u);
        // Comparing rfind at position 0 with 0 asks whether the text starts with this. The input
        // is one character long, so the parser misses the next one at column 2.
        EXPECT_EQ(e.causes()[0].rfind("parse error at line 1, column 2", 0), 0u) << e.causes()[0];
    }
}

// The check of a relayed document never builds it, yet must refuse exactly
// what the parse refuses: a text it passed and the parse failed would reach
// the browser as a document.
TEST(Json, TheDocumentCheckAcceptsWhatTheParseAccepts) {
    auto nested = [](int depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); };
    struct Case {
        std::string text;
        bool document;
    };
    // Duplicate names count as a document here because the parse beside it keeps the last one.
    // 1e400 is well-formed but too large for a double, and both sides must refuse it. The row with
    // a raw NUL gives its length of 11 so the bytes after the NUL are included.
    const Case cases[] = {
        {R"({"messages":[{"id":1,"text":"hi","created":1765800000.5}]})", true},
        {R"({"a":1,"a":2})", true},
        {" [1, -2, 3e2, true, false, null, \"\\u00e9\"]\n", true},
        {"\"caf\xc3\xa9\"", true},
        {"0", true},
        {nested(kMaxJsonDepth), true},
        {R"({"a":{"b":[{"c":{}}]}})", true},
        {nested(kMaxJsonDepth + 1), false},
        {"{\"_deep\":" + nested(160000) + "}", false},
        {"", false},
        {"   ", false},
        {"{", false},
        {R"({"a":1}{"b":2})", false},
        {R"({"a":1} x)", false},
        {"[1,]", false},
        {"{\"a\":\"\xff\"}", false},
        {"\"\xc3\"", false},
        {"1e400", false},
        {"-1e400", false},
        {"/* note */ {}", false},
        {"{'a':1}", false},
        {"NaN", false},
        {std::string("{\"a\":\"x\0y\"}", 11), false},
    };
    for (const auto& c : cases) {
        // Both functions are held to the same expected value, so a new row tests their agreement
        // as well. Only 80 bytes are printed on failure, because one text is over 320,000 bytes
        // long.
        EXPECT_EQ(is_json_document(c.text), c.document) << c.text.substr(0, 80);
        EXPECT_EQ(try_parse_json(c.text, DuplicateKeys::KeepLast).has_value(), c.document) << c.text.substr(0, 80);
    }
}

TEST(Json, KeyChecksSeeEveryMemberAndItsDepth) {
    std::vector<std::pair<int, std::string>> seen;
    parse_json_checked(R"({"a":{"b":1},"c":[{"d":2}]})", [&](int depth, const std::string& key) {
        seen.emplace_back(depth, key);
    });
    // Names arrive in document order, and arrays count as levels too: d lies in an object in an
    // array in the outer object, hence depth 3.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "a"}, {2, "b"}, {1, "c"}, {3, "d"}}));
    // Objects side by side in an array keep their own member names.
    EXPECT_NO_THROW(parse_json(R"([{"a":1},{"a":2}])", DuplicateKeys::Refuse));
    // The second b comes after an inner object has closed, so the names seen in the outer object
    // must still be remembered then.
    EXPECT_THROW(parse_json(R"([{"a":1},{"b":{"c":1},"b":2}])", DuplicateKeys::Refuse), Error);
}

TEST(Json, IntegersRefuseFractionsAndNegatives) {
    // What counts is how the number is written: 2.0 and 1e2 are whole in value but have a fraction
    // or exponent and are refused, as is a number in quotes. The largest 64-bit value must come
    // through without loss.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {{"0", 0}, {"7", 7}, {"2.0", std::nullopt}, {"-1", std::nullopt},
                 {"1e2", std::nullopt}, {"\"3\"", std::nullopt}, {"18446744073709551615", UINT64_MAX}};
    for (auto& c : cases) EXPECT_EQ(json_to_u64(Json::parse(c.text)), c.want) << c.text;
    // One more than eight bits can hold gives no value instead of wrapping to 0.
    EXPECT_EQ(json_to_u8(Json::parse("256")), std::nullopt);
    EXPECT_EQ(json_to_i64(Json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(json_to_i64(Json::parse("9223372036854775807")), INT64_MAX);
    // The first of these is one more than the largest signed 64-bit value.
    for (const char* refused : {"9223372036854775808", "-1.0", "1e2", "\"3\"", "null"})
        EXPECT_EQ(json_to_i64(Json::parse(refused)), std::nullopt) << refused;
}

TEST(Json, WritesWholeFloatsWithFractionAndSortsGenericKeys) {
    Json j = {{"b", 80.0}, {"_a", 0.1}, {"a", 1}};
    // 80.0 keeps its fraction, so it reads back as a float, while the integer 1 stays bare. Keys
    // are sorted by byte, which puts the underscore before the small letters; the ordered type
    // below keeps the order of insertion.
    EXPECT_EQ(dump_compact(j), R"({"_a":0.1,"a":1,"b":80.0})");
    OrderedJson o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(dump_compact(o), R"({"z":1,"a":2})");
    // A byte that is not UTF-8 is written as U+FFFD, so writing does not fail on bad text.
    Json bad = std::string("x\xff");
    EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBD\"");
}

TEST(Json, AppendedStringsAreQuotedAsTheWritersQuoteThem) {
    std::string every_byte;
    // Starts at 1 because NUL has its own row in the list below, with an explicit length.
    for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
    every_byte = unicode::encode(unicode::decode(every_byte));  // the writers take valid UTF-8 only
    for (std::string text : {std::string(), std::string("plain"), std::string("a\0b", 3), every_byte,
                             std::string("\xc3\xa9\"\\\x7f\x1f")}) {
        // The text begins with a bracket to show that the function appends and leaves what is
        // there alone.
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + dump_compact(Json(text))) << text;
    }
}

TEST(Crypto, DigestUuidAndBase64) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto id = uuid_v4();
    // The fixed 4 is the UUID version, and the 8, 9, a or b that opens the fourth group is its
    // variant.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(uuid_v4(), id);
    // The 16 bits of ab split into 011000, 010110 and 0010, the last filled with two zeros, which
    // gives Y, W and I. J would set one of those filler bits, so it is refused although it would
    // decode to the same two bytes.
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_decode("YWI="), "ab");
    EXPECT_EQ(base64_decode("YWJ="), std::nullopt);  // non-canonical trailing bits
    EXPECT_EQ(base64_decode("YW I="), std::nullopt);
    // These two bytes give the values 62, 63 and 60, so the two characters that differ from plain
    // base64 both appear. The decoder takes neither padding nor the plain alphabet.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64url_decode("-_8="), std::nullopt);
    EXPECT_EQ(base64url_decode("+/8"), std::nullopt);
}

TEST(Time, Rfc3339FewestExactFractionDigits) {
    using namespace std::chrono;
    // A leap day two seconds before midnight, so that a zone offset can move it into the next
    // month.
    SystemTime base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58};
    EXPECT_EQ(format_rfc3339(base), "2024-02-29T23:59:58+00:00");
    // Fractions are written in groups of three digits, as many as the value needs: 7 ms takes
    // three, 7001 microseconds take six, one nanosecond takes nine, and a whole second has none.
    EXPECT_EQ(format_rfc3339(base + milliseconds{7}), "2024-02-29T23:59:58.007+00:00");
    EXPECT_EQ(format_rfc3339(base + microseconds{7001}), "2024-02-29T23:59:58.007001+00:00");
    EXPECT_EQ(format_rfc3339(base + nanoseconds{1}), "2024-02-29T23:59:58.000000001+00:00");
    EXPECT_EQ(parse_rfc3339("2024-02-29T23:59:58.007+00:00"), base + milliseconds{7});
    // Two hours are taken off: 01:59:58 on 1 March at +02:00 is 23:59:58 on 29 February in UTC,
    // the same instant as above.
    EXPECT_EQ(parse_rfc3339("2024-03-01T01:59:58.007+02:00"), base + milliseconds{7});
    EXPECT_EQ(parse_rfc3339("2024-02-29T23:59:58Z"), base);
    EXPECT_EQ(parse_rfc3339("2023-02-29T00:00:00Z"), std::nullopt);
    // Outside the clock's nanosecond range: refused, not overflowed.
    EXPECT_EQ(parse_rfc3339("1026-03-01T10:00:00Z"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999999+00:00"), std::nullopt);
    // Signed 64-bit nanoseconds around 1970 reach from 1677 to April 2262, so this date and the
    // next lie just inside. The next one also moves an hour later when its offset is applied.
    EXPECT_NE(parse_rfc3339("1700-01-01T00:00:00Z"), std::nullopt);
    EXPECT_NE(parse_rfc3339("2262-01-01T00:00:00-01:00"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("2024-02-29 garbage"), std::nullopt);
}

TEST(Unicode, PropertiesCaseAndTruncation) {
    EXPECT_TRUE(unicode::is_white_space(U'\u00A0'));
    EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
    EXPECT_FALSE(unicode::is_white_space(U'x'));
    EXPECT_TRUE(unicode::is_alphabetic(U'ß'));
    EXPECT_EQ(unicode::to_lower("ÄBC İ"), "äbc i̇");
    EXPECT_EQ(unicode::to_upper("straße ǆ"), "STRASSE Ǆ");
    EXPECT_TRUE(unicode::is_uppercase(U'Ä'));
    EXPECT_FALSE(unicode::is_uppercase(U'ǅ'));  // title case is neither
    EXPECT_FALSE(unicode::is_lowercase(U'ǅ'));
    EXPECT_TRUE(unicode::is_lowercase(U'ß'));
    EXPECT_TRUE(unicode::is_lowercase(U'ª'));  // Lowercase, though not a cased letter
    // Numeric is wider than the ASCII digits: an Arabic digit, a Roman numeral and a superscript
    // count as well.
    for (char32_t n : {U'7', U'٣', U'Ⅻ', U'²'}) EXPECT_TRUE(unicode::is_numeric(n)) << static_cast<int>(n);
    EXPECT_FALSE(unicode::is_numeric(U'x'));
    // The limit counts characters, not bytes: the result is three bytes long, and a cut after two
    // would split the é.
    EXPECT_EQ(unicode::truncate_scalars("héllo", 2), "hé");
    EXPECT_EQ(unicode::scalar_count("h\xF0\x9F\x98\x80"), 2u);
    // Runs of white space become one space, and those at either end vanish altogether.
    EXPECT_EQ(unicode::collapse_white_space("  a \n\t b  "), "a b");
    EXPECT_FALSE(unicode::is_valid_utf8("a\xff"));
    EXPECT_EQ(unicode::trim("\u00A0 x "), "x");
    // The view keeps the original bytes, an invalid one included, and steps
    // back over multi-byte white space at the end.
    EXPECT_EQ(unicode::trim_view("\u3000 a\xff b\u00A0\n"), "a\xff b");
    EXPECT_EQ(unicode::trim_view(" \u2028 "), "");
}

TEST(Unicode, WithoutControlsKeepsLineFeedAndTabOnly) {
    struct Case {
        std::string in, out;
    };
    // Only the control character goes, so the rest of an escape sequence stays behind as
    // harmless-looking plain text. The length 13 in the NUL row takes in the literal's own closing
    // NUL, which is dropped as well. Each invalid byte turns into one U+FFFD.
    const Case cases[] = {
        {"plain text, äöü 😀", "plain text, äöü 😀"},
        {"a\tb\nc", "a\tb\nc"},
        {"line\r\nnext\rsame", "line\nnextsame"},  // CR LF becomes LF; a lone CR goes too
        {"\x1b[201~echo pwned\r\n", "[201~echo pwned\n"},  // ends a bracketed paste early
        {std::string("nul\0bel\x07" "del\x7f", 13), "nulbeldel"},
        {"c1 \xC2\x9B" "31m \xC2\x85 next", "c1 31m  next"},  // CSI and NEL as UTF-8
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is no control
        {"bad\xff\x9b", "bad\uFFFD\uFFFD"},  // a raw C1 byte is no character at all
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::without_controls(c.in), c.out) << c.in;
}

// One rule for what is dropped from outside text and refused in a term.
TEST(Unicode, TextControlsAreDroppedButTheMarksKept) {
    struct Case {
        char32_t c;
        bool kept;
        bool bidi = false;
    };
    // The neighbours lie directly beside the dropped ranges, such as 2027 before 2028 and 206A
    // after 2069, so a range that is one too wide fails here. The direction marks are kept and do
    // not count as bidi controls.
    const Case cases[] = {
        {0x202A, false, true}, {0x202B, false, true}, {0x202C, false, true},  // embeddings
        {0x202D, false, true}, {0x202E, false, true},                         // overrides
        {0x2066, false, true}, {0x2067, false, true}, {0x2068, false, true}, {0x2069, false, true},  // isolates
        {0x2028, false}, {0x2029, false},  // line and paragraph separators
        {0x1B, false}, {0x7F, false}, {0x85, false},  // C0, DEL, C1
        {0x200E, true},  {0x200F, true},  {0x061C, true},  // the marks right-to-left text uses
        {0x2027, true},  {0x202F, true},  {0x206A, true},  {0x2065, true},  {0x2010, true},  // neighbours
        {0xA0, true}, {0x20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned(c.c));
        // The character sits in the middle of a text, so the result also shows that nothing around
        // it is lost.
        const auto text = "rm " + unicode::encode(c.c) + "fdp.exe";
        EXPECT_EQ(unicode::without_controls(text), c.kept ? text : "rm fdp.exe");
        // In this table a character is kept exactly when it is no text control. Line feed and tab
        // break that rule and are checked after the loop.
        EXPECT_EQ(unicode::is_text_control(c.c), !c.kept);
        EXPECT_EQ(unicode::is_bidi_control(c.c), c.bidi);
    }
    // Line feed and tab are text controls that outside text keeps.
    EXPECT_TRUE(unicode::is_text_control(U'\n'));
    EXPECT_TRUE(unicode::is_text_control(U'\t'));
    EXPECT_EQ(unicode::without_controls("a\tb\nc"), "a\tb\nc");
}

TEST(Unicode, ContainsWordNeedsNoWordCharacterOnEitherSide) {
    struct Case {
        const char* text;
        const char* word;
        bool found;
    };
    // Only the characters next to the match are judged, not the word itself, so c++ can be found
    // although it ends in signs. In they hey the match at index 1 is rejected and the search goes
    // on to index 5. An empty word is never found.
    const Case cases[] = {
        {"hey", "hey", true},
        {"inbox - hey - chromium", "hey", true},
        {"what they said", "hey", false},
        {"heyday", "hey", false},
        {"hey_there", "hey", false},  // an underscore joins words
        {"(hey)", "hey", true},
        {"they hey", "hey", true},  // the second occurrence counts
        {"étéhey", "hey", false},   // a letter beyond ASCII joins too
        {"日本hey", "hey", false},
        {"c++ rocks", "c++", true},
        {"c++x", "c++", false},
        {"", "hey", false},
        {"hey", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::contains_word(c.text, c.word), c.found) << c.text << " / " << c.word;
}

TEST(Log, FilterDirectivesAndJsonLines) {
    log::Filter f;
    // A directive covers its target and the targets below it after a double colon, so kivoish is
    // outside although it starts with the same letters. With no general level given, other targets
    // are off even for errors.
    ASSERT_TRUE(log::Filter::parse("kivo=info", f));
    EXPECT_TRUE(f.enabled(log::Level::Info, "kivo::daemon"));
    EXPECT_FALSE(f.enabled(log::Level::Debug, "kivo::daemon"));
    EXPECT_FALSE(f.enabled(log::Level::Error, "kivoish"));
    EXPECT_FALSE(f.enabled(log::Level::Error, "hyper"));
    // A bare level is the default for targets without a directive, and the named target overrides
    // it for itself and what lies beneath.
    ASSERT_TRUE(log::Filter::parse("warn,kivo::store=debug", f));
    EXPECT_TRUE(f.enabled(log::Level::Debug, "kivo::store::database"));
    EXPECT_FALSE(f.enabled(log::Level::Info, "kivo::daemon"));
    EXPECT_FALSE(log::Filter::parse("kivo=loud", f));

    log::info("kivo::daemon", "dropped_before_install");
    std::vector<std::string> lines;
    // The filter text cannot be parsed, yet installing still works: the info line below gets
    // through and the debug line does not.
    log::install_writer([&](std::string_view l) { lines.emplace_back(l); }, "bogus==");
    log::info("kivo::daemon", "daemon_started", {{"port", 17843}, {"headless", true}});
    log::debug("kivo::daemon", "hidden");
    // The writer holds a reference to lines, so it has to be removed before that vector is
    // destroyed.
    log::uninstall_writer();
    ASSERT_EQ(lines.size(), 1u);
    // The ordered parser is needed to see the order in which the keys were written; the sorted
    // type would lose it.
    auto j = parse_ordered_json(lines[0], DuplicateKeys::Refuse);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(dump_compact(j["fields"]), R"({"message":"daemon_started","port":17843,"headless":true})");
    // The line feed is part of what the writer receives, so a writer must not add its own.
    EXPECT_EQ(lines[0].back(), '\n');
}

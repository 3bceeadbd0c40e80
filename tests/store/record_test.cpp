/*
 * Checks how a session record and two smaller records, the label and the performance record, are
 * written to JSON and read back: which keys appear, which defaults fill gaps, and which message a
 * bad input gives. Many cases take the JSON of a freshly created record, change one key and read
 * it again, so a failure points to that key. Repeated keys are tested through the text readers,
 * because a parsed Json object can no longer show a repeat. The final cases cover the label's two
 * questions about dictations, which depend on transcript, mode, status and context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/error.hpp"
#include "store/layout.hpp"
#include "store/performance.hpp"
#include "store/session_record.hpp"
#include "support/support.hpp"

namespace kivo::store {
namespace {

// Runs the given function and returns the message of its error; a call that throws nothing gives
// "(no error)", which one case below uses to assert success.
const auto read_error = &kivo::test::message_of;

// A valid base that the failure cases damage one key at a time. Its context is written as {}, text
// that the nested-repeat case searches for.
Json minimal_record() {
    auto r = SessionRecord::create("abc", config::Settings::defaults(), Json::object());
    return r.to_json();
}

TEST(SessionRecord, NewRecordWritesEveryKeyAndReadsBack) {
    Json context = {{"focused_text", "secret field"}, {"focused_text_latest", "x"}, {"edit_observation", 1},
                    {"action_target", "kitty"}};
    auto r = SessionRecord::create("abc", config::Settings::defaults(), context);
    EXPECT_EQ(r.status, "created");
    EXPECT_EQ(r.delivery, "not_attempted");
    // Accepts a UTC time with no fraction or with exactly 3, 6 or 9 digits of it. regex_match has
    // to cover the whole string, so trailing text or a Z in place of +00:00 fails.
    EXPECT_TRUE(std::regex_match(r.created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << r.created_at;

    Json written = r.to_json();
    // A field added to or dropped from the written record changes this count, so the number moves
    // together with the set of fields.
    EXPECT_EQ(written.size(), 33u);
    for (const char* key : {"execution_plan", "raw_text", "error", "correction_decision", "stt_after_stop_ms",
                            "bookmark_comment", "llm_response"}) {
        // The ASSERT has to come first: operator[] on this non-const Json inserts a null for a
        // missing key, and the next line would then pass for a key that was never written.
        ASSERT_TRUE(written.contains(key)) << key;
        EXPECT_TRUE(written[key].is_null()) << key;
    }
    EXPECT_EQ(written["context"], (Json{{"action_target", "kitty"}}));

    auto back = SessionRecord::from_json(written);
    r.context = Json{{"action_target", "kitty"}};
    EXPECT_EQ(back.to_json(), r.to_json());
}

// Keys beginning with focused_text go, even focused_textual (3), while edit_observation must match
// exactly, so edit_observations (5) stays. A key that has the words later on, or is one letter
// short, stays too. Nested objects are not searched: the inner focused_text (8) survives.
TEST(SessionRecord, ContextFilterRemovesOnlyTopLevelFocusedTextAndEditObservation) {
    Json context = {
        {"focused_text", 1},          {"focused_text_latest", 2}, {"focused_textual", 3},
        {"edit_observation", 4},      {"edit_observations", 5},   {"my_focused_text", 6},
        {"focused_tex", 7},           {"nested", {{"focused_text", 8}}},
    };
    Json expected = {
        {"edit_observations", 5}, {"my_focused_text", 6}, {"focused_tex", 7}, {"nested", {{"focused_text", 8}}},
    };
    EXPECT_EQ(filter_context(context), expected);
    // A context that is no object comes back unchanged, even when its text equals a filtered key.
    for (Json other : {Json(), Json::array({"focused_text"}), Json("focused_text")}) {
        EXPECT_EQ(filter_context(other), other);
    }
}

TEST(SessionRecord, MissingKeysTakeTheirDefaults) {
    Json v = minimal_record();
    v.erase("schema_version");
    v.erase("mode");
    v.erase("bookmarked");
    v.erase("raw_text");
    // An explicit null for an optional field reads as unset, the same as raw_text above, whose key
    // is gone.
    v["error"] = nullptr;
    v["correction_decision"] = {{"rule_version", 1}, {"threshold", 0.8}, {"skipped", true},
                                {"reason", "all_text_tokens_above_threshold"}, {"text_token_count", 3},
                                {"minimum_confidence", 0.93}, {"hint_word_count", 0}, {"uncertain_word_count", 0}};
    auto r = SessionRecord::from_json(v);
    EXPECT_EQ(r.schema_version, 2u);
    EXPECT_EQ(r.mode, protocol::SessionMode::Dictation);
    EXPECT_FALSE(r.bookmarked);
    EXPECT_FALSE(r.raw_text);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.correction_decision);
    EXPECT_EQ(r.correction_decision->minimum_confidence, 0.93);
    EXPECT_EQ(Json(r.correction_decision->to_json()), v["correction_decision"]);
}

TEST(SessionRecord, ReadRefusesBadValues) {
    struct Case {
        const char* key;
        Json value;  // null with erase=true removes the key
        bool erase;
        const char* message;  // expected prefix
    };
    // -1 and 1.5 show that duration_ms takes neither negative nor fractional numbers; 4294967296
    // is 2^32, one more than 32 unsigned bits hold. Null for a required field is a type error, not
    // a missing field. Mode names are compared by case, and the string "true" is no boolean.
    const Case cases[] = {
        {"audio_retained", nullptr, true, "missing field `audio_retained`"},
        {"id", nullptr, true, "missing field `id`"},
        {"settings", nullptr, true, "missing field `settings`"},
        {"id", nullptr, false, "invalid type for field `id`"},
        {"duration_ms", -1, false, "invalid type for field `duration_ms`"},
        {"duration_ms", 1.5, false, "invalid type for field `duration_ms`"},
        {"schema_version", 4294967296ULL, false, "invalid type for field `schema_version`"},
        {"mode", "Dictation", false, "unknown variant for field `mode`"},
        {"bookmarked", "true", false, "invalid type for field `bookmarked`"},
        {"correction_decision", Json{{"rule_version", 1}}, false, "missing field `threshold`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Json v = minimal_record();
        if (c.erase) {
            v.erase(c.key);
        } else {
            v[c.key] = c.value;
        }
        // rfind from position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(read_error([&] { SessionRecord::from_json(v); }).rfind(c.message, 0), 0u)
            << read_error([&] { SessionRecord::from_json(v); });
    }
    EXPECT_EQ(read_error([] { SessionRecord::from_json(Json::array()); }),
              "invalid type: sequence, expected struct SessionRecord");
}

TEST(SessionRecord, TextWithRepeatedKeyFails) {
    std::string text = minimal_record().dump();
    // Position 1 is just behind the opening brace, so the text gets an extra id in front and keeps
    // its own further on.
    text.insert(1, "\"id\":\"other\",");
    EXPECT_EQ(read_error([&] { SessionRecord::from_json_text(text); }), "duplicate field `id`");
    // A repeat inside a nested value is not a field of the record.
    std::string nested = minimal_record().dump();
    // The searched text is 12 characters long: 9 for the quoted key, 1 for the colon, 2 for the
    // braces. The opening quote keeps a longer key that ends in context from matching.
    nested.replace(nested.find("\"context\":{}"), 12, "\"context\":{\"a\":1,\"a\":2}");
    EXPECT_EQ(SessionRecord::from_json_text(nested).context, (Json{{"a", 2}}));
}

TEST(StoredRecords, CorrectionDecisionIsARecordOfItsOwn) {
    // Its members are fields like the record's: a repeat fails every reader,
    // while a repeat in an opaque document beside it still keeps the last.
    const std::string decision =
        R"({"rule_version":1,"threshold":0.8,"skipped":false,"skipped":true,"reason":"x",)"
        R"("text_token_count":0,"hint_word_count":0,"uncertain_word_count":0})";
    Json session = minimal_record();
    // A marker that is swapped in the dumped text, because a Json value could not carry a decision
    // with a repeated member.
    session["correction_decision"] = "DECISION";
    Json performance = {{"schema_version", 1}, {"session_id", "abc"}, {"timestamp", "t"}, {"app_version", "v"},
                        {"capture_mode", "cold"}, {"stt_model", "m"}, {"llm_model", "l"}, {"correction_reasoning", "r"},
                        {"outcome", "held"}, {"delivery", "uncertain"}, {"correction_decision", "DECISION"}};
    auto with = [](const Json& record, const std::string& value) {
        std::string text = record.dump();
        // Replaces the marker with its quotes, 8 letters plus 2, so that the value lands as raw
        // JSON and not inside a string.
        text.replace(text.find("\"DECISION\""), 10, value);
        return text;
    };
    const std::pair<const char*, std::function<void(const std::string&)>> readers[] = {
        {"session", [](const std::string& t) { SessionRecord::from_json_text(t); }},
        {"label", [](const std::string& t) { layout::LabelRecord::from_text(t); }},
        {"performance", [](const std::string& t) { PerformanceRecord::from_text(t); }},
    };
    for (const auto& [name, reader] : readers) {
        SCOPED_TRACE(name);
        const auto& read = reader;  // a lambda may not capture a structured binding before clang 16
        // The label reader gets the full session text too, since it ignores keys it does not hold;
        // the performance record needs its own set.
        const Json& record = std::string(name) == "performance" ? performance : session;
        EXPECT_EQ(read_error([&] { read(with(record, decision)); }), "duplicate field `skipped`");
        // A decision may also come as an array of its eight members in order. The null is in sixth
        // place, minimum_confidence, and the reason may be any text.
        EXPECT_EQ(read_error([&] { read(with(record, R"([1,0.8,false,"any word",0,null,0,0])")); }), "(no error)");
        // The repeated b lies under an unknown member and is not a field of the decision, so the
        // complaint is about the first field that is missing.
        EXPECT_EQ(read_error([&] { read(with(record, R"({"a":{"b":1,"b":2}})")); }), "missing field `rule_version`");
    }
    Json label = {{"correction_decision", "DECISION"}, {"screen_vocabulary", {{"k", 1}}}};
    std::string text = with(label, R"([1,0.8,true,"correction_disabled",0,null,0,0])");
    text.replace(text.find(R"({"k":1})"), 7, R"({"k":1,"k":2})");
    auto read = layout::LabelRecord::from_text(text);
    EXPECT_EQ(read.screen_vocabulary, (Json{{"k", 2}}));
    EXPECT_EQ(read.correction_decision->reason, "correction_disabled");
}

TEST(LabelRecord, EmptyObjectReadsWithDefaults) {
    // Unlike the session reader, this one demands no field: even id falls back to an empty string.
    // White space around the object is allowed.
    auto r = layout::LabelRecord::from_text(" {} ");
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.stt_backend, "");
    EXPECT_EQ(r.mode, protocol::SessionMode::Dictation);
    EXPECT_TRUE(r.context.is_null());
    EXPECT_EQ(r.duration_ms, 0u);
    EXPECT_FALSE(r.bookmarked || r.audio_retained);
    EXPECT_FALSE(r.raw_text || r.context_status || r.correction_decision);
    EXPECT_FALSE(r.is_copyable_dictation());

    auto extra = layout::LabelRecord::from_text(R"({"schema_version":2,"settings":{"x":1},"whatever":[1],"id":"a"})");
    EXPECT_EQ(extra.id, "a");
}

TEST(LabelRecord, ReadFailures) {
    // Defaults stand in for absent keys only; a null id is still a type error.
    EXPECT_EQ(read_error([] { layout::LabelRecord::from_text(R"({"id":null})"); }).rfind("invalid type for field `id`", 0),
              0u);
    EXPECT_EQ(read_error([] { layout::LabelRecord::from_text(R"({"id":"a","id":"b"})"); }), "duplicate field `id`");
    EXPECT_EQ(read_error([] { layout::LabelRecord::from_text(R"({"id":"a"} x)"); }), "invalid JSON");
    EXPECT_EQ(read_error([] { layout::LabelRecord::from_text("[]"); }),
              "invalid type: sequence, expected struct LabelRecord");
    EXPECT_FALSE(layout::LabelRecord::from_text(R"({"error":null})").error);
}

TEST(LabelRecord, CopyableAndEligibleDictations) {
    struct Case {
        const char* name;
        Json label;
        bool copyable;
        bool eligible;
    };
    // raw_text alone decides about blankness, and a no-break space counts as blank; corrected text
    // neither rescues nor spoils a row. A replay is known by its key, so a null value still marks
    // one, while an array holding the word does not. The two answers differ in one row: incomplete
    // speech can be copied but is not eligible.
    const Case cases[] = {
        {"plain dictation", {{"raw_text", " a "}, {"status", "output_attempted"}}, true, true},
        {"blank transcript", {{"raw_text", " \t\n\u00a0"}, {"corrected_text", "text"}}, false, false},
        {"no transcript but corrected text", {{"raw_text", nullptr}, {"corrected_text", "text"}}, false, false},
        {"transcript, corrected text blank", {{"raw_text", "a"}, {"corrected_text", " "}}, true, true},
        {"voice action", {{"raw_text", "open firefox"}, {"mode", "execution"}}, false, false},
        {"replay marker with null", {{"raw_text", "a"}, {"context", {{"replay", nullptr}}}}, false, false},
        {"array context naming replay", {{"raw_text", "a"}, {"context", {"replay"}}}, true, true},
        {"incomplete speech", {{"raw_text", "a"}, {"status", "incomplete"}}, true, false},
        {"spoken review message", {{"raw_text", "a"}, {"status", "review_message"}}, false, false},
        {"command word in other case", {{"raw_text", "a"}, {"status", "Flag_Command"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = layout::LabelRecord::from_json(c.label);
        EXPECT_EQ(r.is_copyable_dictation(), c.copyable);
        EXPECT_EQ(r.is_eligible_dictation(), c.eligible);
    }
}

}  // namespace
}  // namespace kivo::store

// Whether the focused field at delivery is the one dictated into, and the
// chat page repair.

#include <gtest/gtest.h>

#include <functional>

#include "delivery/field.hpp"

namespace kivo::delivery {
namespace {

using focused_text::Snapshot;

// The baseline the cases start from. Cursor and anchor are both 10, the length of "We should ", so
// the cursor stands at the end with nothing selected. Time 1000, generation 5 and revision 3 are
// the values the cases step above or below.
Snapshot field() {
    return {.focused = true,
            .valid = true,
            .program = "firefox",
            .frontend = "web",
            .text = "We should ",
            .cursor = 10,
            .anchor = 10,
            .timestamp_ms = 1000,
            .focus_generation = 5,
            .revision = 3};
}

Json recorded(const Json& report) { return Json{{"address", "0x1a"}, {"class", "firefox"}, {"focused_text", report}}; }

// A report from a provider that did not answer. It has a status but no snapshot in it, and as the
// recorded report it counts as invalid, not as missing.
const Json kUnavailable = {{"reason", "socket_unavailable"}, {"status", "unavailable"}};

// Each case starts from a pair that compares as the same field and makes the change its name
// tells, so the reason it gets comes from that change.
TEST(DeliveryField, ComparisonReasons) {
    struct Case {
        const char* name;
        std::function<void(Json& context, Json& active, Snapshot& initial, Snapshot& latest)> change;
        std::string_view reason;
        // Kept apart from the reason: after an invalid start in another window the reason stays
        // kInitialInvalid, and just this flag tells that the window differs.
        bool same_window = true;
    };
    // The latest snapshot comes in at revision 4 and time 2000 against 3 and 1000. Equal values
    // still pass (untouched); one below, 2 or 999, gives kFocusChanged. An invalid start is
    // accepted when the revision has grown since, 3 to 4; at 3 and 3 nothing shows a change and it
    // is refused.
    const Case cases[] = {
        {"typed meanwhile", [](auto&, auto&, auto&, auto&) {}, reason::kSame},
        {"untouched", [](auto&, auto&, auto&, auto& l) { l.revision = 3, l.timestamp_ms = 1000; }, reason::kSame},
        {"another window", [](auto&, auto& a, auto&, auto&) { a["address"] = "0x2b"; }, reason::kFocusChanged, false},
        {"no active window (slow or failed query)", [](auto&, auto& a, auto&, auto&) { a = nullptr; },
         reason::kFocusChanged, false},
        {"earlier timestamp", [](auto&, auto&, auto&, auto& l) { l.timestamp_ms = 999; }, reason::kFocusChanged},
        {"lower revision", [](auto&, auto&, auto&, auto& l) { l.revision = 2; }, reason::kFocusChanged},
        {"another field", [](auto&, auto&, auto&, auto& l) { l.focus_generation = 6; }, reason::kFocusChanged},
        {"another frontend", [](auto&, auto&, auto&, auto& l) { l.frontend = "x11"; }, reason::kFocusChanged},
        {"current sensitive", [](auto&, auto&, auto&, auto& l) { l.sensitive = true; }, reason::kCurrentInvalid},
        {"nothing recorded", [](auto& c, auto&, auto&, auto&) { c.erase("focused_text"); }, reason::kMissingInitial},
        {"recorded provider down", [](auto& c, auto&, auto&, auto&) { c["focused_text"] = kUnavailable; },
         reason::kInitialInvalid},
        {"invalid at start, typed since", [](auto&, auto&, auto& i, auto&) { i.valid = false; },
         reason::kDeliveryContextReady},
        {"invalid at start, same revision", [](auto&, auto&, auto& i, auto& l) { i.valid = false, l.revision = 3; },
         reason::kInitialInvalid},
        {"invalid at start, another window",
         [](auto&, auto& a, auto& i, auto&) {
             i.valid = false;
             a["address"] = "0x2b";
         },
         reason::kInitialInvalid, false},
        {"invalid at start, no program", [](auto&, auto&, auto& i, auto& l) { i.valid = false, i.program = l.program = ""; },
         reason::kInitialInvalid},
        {"invalid at start, unfocused", [](auto&, auto&, auto& i, auto&) { i.valid = false, i.focused = false; },
         reason::kInitialInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto initial = field();
        auto latest = field();
        latest.revision = 4;
        latest.timestamp_ms = 2000;
        latest.text = "We should  ";  // an edit, still consistent
        latest.cursor = latest.anchor = 11;
        Json context = recorded(nullptr);
        Json active = {{"address", "0x1a"}, {"class", "firefox"}, {"title", "Mail"}};
        c.change(context, active, initial, latest);
        // Fills in just the null placeholder, so a case that erased the report or set kUnavailable
        // keeps what it set. It comes after the change so that edits to initial count.
        if (context.contains("focused_text") && context["focused_text"].is_null())
            context["focused_text"] = initial.to_json();

        auto result = compare_field(kDeliveryPurpose, context, active, latest.to_json());
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.same_window, c.same_window);
        // Two of the reasons let the field be used. For those the result carries the latest
        // snapshot, not the initial one; for the others it carries none, so nothing can be fitted
        // to a refused field.
        bool accepted = c.reason == reason::kSame || c.reason == reason::kDeliveryContextReady;
        EXPECT_EQ(result.same_target, accepted);
        EXPECT_EQ(result.snapshot, accepted ? std::optional(latest) : std::nullopt);
    }
}

// The same two reports, invalid at revision 3 and valid at 4, get a different answer by purpose
// alone. The purposes are spelled out, so the test also holds the literal strings.
TEST(DeliveryField, OnlyTheDeliveryAcceptsAFieldInvalidAtStart) {
    auto initial = field();
    initial.valid = false;
    auto latest = field();
    latest.revision = 4;
    Json active = {{"address", "0x1a"}};
    EXPECT_EQ(compare_field("delivery", recorded(initial.to_json()), active, latest.to_json()).reason,
              reason::kDeliveryContextReady);
    EXPECT_EQ(compare_field("edit", recorded(initial.to_json()), active, latest.to_json()).reason,
              reason::kInitialInvalid);
}

// comparison_skipped gives the reason to leave the comparison out, or nullopt to go on with it. It
// takes no active window and no latest report, so it can decide before either is fetched.
TEST(DeliveryField, SkippedBeforeAskingTheDesktop) {
    const Json context = recorded(field().to_json());
    Json replay = context;
    replay["replay"] = {{"path", "/tmp/a.wav"}};
    const FieldSession on{.headless = false, .dictation = true, .enabled_in_snapshot = true, .enabled_now = true};
    struct Case {
        const char* name;
        Json context;
        FieldSession session;
        std::optional<std::string_view> reason;
    };
    // The headless case also has the replay context, which shows that headless is named before
    // replay. The setting must be on both in the session's snapshot and now: off in either one
    // gives kDisabled.
    const Case cases[] = {
        {"compared", context, on, std::nullopt},
        {"headless", replay, {.headless = true, .enabled_in_snapshot = true, .enabled_now = true}, reason::kHeadless},
        {"replay", replay, on, reason::kReplay},
        {"off in the session", context, {.enabled_in_snapshot = false, .enabled_now = true}, reason::kDisabled},
        {"switched off mid-recording", context, {.enabled_in_snapshot = true, .enabled_now = false}, reason::kDisabled},
        {"voice action", context, {.dictation = false, .enabled_in_snapshot = true, .enabled_now = true},
         reason::kNotDictation},
    };
    for (const auto& c : cases) EXPECT_EQ(comparison_skipped(c.context, c.session), c.reason) << c.name;
}

TEST(DeliveryField, RecordsWhatItSaw) {
    Json context = recorded(field().to_json());
    auto latest = field().to_json();
    // The latest report equals the recorded one, so equal revision and time must pass. The active
    // window has an address and no class, which is enough for a match.
    auto result = compare_field(kDeliveryPurpose, context, Json{{"address", "0x1a"}}, latest);
    record_comparison(context, result, latest);
    EXPECT_EQ(context["focused_text_latest"], latest);
    EXPECT_EQ(context["focused_text_same_target"], true);
    EXPECT_EQ(context["focused_text_same_window"], true);

    store_observation(context, "start", observation(start_reason(context, false, true), context["focused_text"], std::nullopt));
    store_observation(context, "delivery", observation(result.reason, context["focused_text"], latest));
    // A second observation stored under start replaces the first instead of adding to it, so the
    // expected value below has null for both snapshots there.
    store_observation(context, "start", observation(reason::kInitialValid, std::nullopt, std::nullopt));
    EXPECT_EQ(context["focused_text_diagnostics"],
              (Json{{"delivery",
                     {{"current_snapshot", latest},
                      {"eligibility_reason", "same"},
                      {"eligible", true},
                      {"initial_snapshot", field().to_json()}}},
                    {"start",
                     {{"current_snapshot", nullptr},
                      {"eligibility_reason", "initial_valid"},
                      {"eligible", false},
                      {"initial_snapshot", nullptr}}}}));
}

// The checks have an order: a headless replay gives kHeadless, the same replay without headless
// gives kReplay. The replay mark is true here and an object in the test above; either counts.
TEST(DeliveryField, StartStageReasons) {
    Json replay = recorded(field().to_json());
    replay["replay"] = true;
    EXPECT_EQ(start_reason(replay, true, true), reason::kHeadless);
    EXPECT_EQ(start_reason(replay, false, true), reason::kReplay);
    EXPECT_EQ(start_reason(recorded(field().to_json()), false, false), reason::kDisabled);
    EXPECT_EQ(start_reason(Json{{"address", "0x1a"}}, false, true), reason::kMissingInitial);
    EXPECT_EQ(start_reason(recorded(kUnavailable), false, true), reason::kInitialInvalid);
    EXPECT_EQ(start_reason(recorded(field().to_json()), false, true), reason::kInitialValid);
}

// A chat field right after its message was sent: focused, but reported invalid. Text and cursors
// keep their defaults, which the first case below treats as empty.
Snapshot sent_chat_field() {
    return {.focused = true, .valid = false, .program = "chatgpt", .frontend = "web", .timestamp_ms = 1000,
            .focus_generation = 2, .revision = 8};
}

TEST(DeliveryField, ChatFieldEmptiedBySendingStandsForAnEmptyLine) {
    struct Case {
        const char* name;
        std::function<void(Json& context, Snapshot& initial, Snapshot& latest)> change;
        bool repaired;
    };
    // The latest may equal the initial snapshot or be newer; time 999 against 1000 or revision 7
    // against 8 is refused. The other program is set in both snapshots, so the refusal comes from
    // the program itself and not from a mismatch. The window flag has to be the boolean true:
    // absent, false and 1 are each refused.
    const Case cases[] = {
        {"both invalid and empty", [](auto&, auto&, auto&) {}, true},
        {"latest newer", [](auto&, auto&, auto& l) { l.revision = 9, l.timestamp_ms = 1500; }, true},
        {"text in the field", [](auto&, auto&, auto& l) { l.text = "x", l.cursor = l.anchor = 1; }, false},
        {"cursor 1", [](auto&, auto&, auto& l) { l.cursor = l.anchor = 1; }, false},
        {"text selected", [](auto&, auto&, auto& l) { l.text = l.selection = "x", l.cursor = 1, l.anchor = 0; }, false},
        {"another program", [](auto&, auto& i, auto& l) { i.program = l.program = "discord"; }, false},
        {"latest valid", [](auto&, auto&, auto& l) { l.valid = true; }, false},
        {"initial valid", [](auto&, auto& i, auto&) { i.valid = true; }, false},
        {"sensitive", [](auto&, auto&, auto& l) { l.sensitive = true; }, false},
        {"unfocused", [](auto&, auto& i, auto&) { i.focused = false; }, false},
        {"another frontend", [](auto&, auto&, auto& l) { l.frontend = "x11"; }, false},
        {"another field", [](auto&, auto&, auto& l) { l.focus_generation = 3; }, false},
        {"latest older", [](auto&, auto&, auto& l) { l.timestamp_ms = 999; }, false},
        {"latest lower revision", [](auto&, auto&, auto& l) { l.revision = 7; }, false},
        {"another window", [](auto& c, auto&, auto&) { c["focused_text_same_window"] = false; }, false},
        {"window not compared", [](auto& c, auto&, auto&) { c.erase("focused_text_same_window"); }, false},
        {"window flag not a boolean", [](auto& c, auto&, auto&) { c["focused_text_same_window"] = 1; }, false},
        {"latest unreadable", [](auto& c, auto&, auto&) { c["focused_text_latest"] = kUnavailable; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto initial = sent_chat_field();
        auto latest = sent_chat_field();
        // The flag record_comparison leaves in a context after a match; the repair relies on it
        // and is given no window to compare.
        Json context = {{"focused_text_same_window", true}};
        c.change(context, initial, latest);
        if (!context.contains("focused_text")) context["focused_text"] = initial.to_json();
        if (!context.contains("focused_text_latest")) context["focused_text_latest"] = latest.to_json();
        auto repaired = empty_chatgpt_observation_field(context);
        ASSERT_EQ(repaired.has_value(), c.repaired);
        if (repaired) {
            // Built from latest, so a newer revision and time must come through, 9 and 1500 in the
            // second case. Just validity and text change: the field reads as one line break, with
            // the cursor where it was.
            auto expected = latest;
            expected.valid = true;
            expected.text = "\n";
            EXPECT_EQ(*repaired, expected);
        }
    }
}

}  // namespace
}  // namespace kivo::delivery

// The delivery's decisions: formatting, road, outcome, continuation.

#include <gtest/gtest.h>

#include "delivery/insertion.hpp"
#include "delivery/outcome.hpp"

namespace kivo::delivery {
namespace {

using focused_text::Snapshot;
using protocol::Phase;

Snapshot field_with(std::string text) {
    // Taken before the text is moved: the initialisers run in order, so by the time cursor is set
    // the parameter has already been moved into .text.
    std::uint64_t end = text.size();  // ASCII in these cases
    return {.focused = true,
            .valid = true,
            .program = "firefox",
            .frontend = "web",
            .text = std::move(text),
            .cursor = end,
            .anchor = end,
            .timestamp_ms = 1000,
            .focus_generation = 5,
            .revision = 3};
}

// The space before the dash goes with it. Without a field nothing is fitted, which shows as rule
// version 0 and the period reason unavailable.
TEST(DeliveryFormatting, WithoutAFieldOnlyTheEmDashGoes) {
    auto f = format_for_delivery("Check the logs —", std::nullopt);
    EXPECT_EQ(f.after, "Check the logs");
    EXPECT_EQ(f.insertion, "Check the logs");
    EXPECT_EQ(f.diagnostics, (Json{{"after", "Check the logs"},
                                   {"before", "Check the logs —"},
                                   {"insertion", "Check the logs"},
                                   {"reason", "no_eligible_snapshot"},
                                   {"terminal_em_dash_removed", true}}));
    EXPECT_EQ(f.rule_version, 0u);
    EXPECT_EQ(f.terminal_period_reason, "unavailable");
    EXPECT_FALSE(f.terminal_period_removed);
    // The two flags look at different steps: the first at before against after, the second at
    // after against the insertion. The dash changes the first, and nothing changes the second.
    EXPECT_TRUE(f.dictation_changed);
    EXPECT_FALSE(f.insertion_changed);

    auto plain = format_for_delivery("Hello world.", std::nullopt);
    EXPECT_EQ(plain.after, "Hello world.");
    EXPECT_EQ(plain.diagnostics["terminal_em_dash_removed"], false);
    EXPECT_FALSE(plain.dictation_changed);
}

TEST(DeliveryFormatting, FittedToTheField) {
    // "We should " is an open sentence that already ends in a space, so the capital C goes down
    // and no space is added.
    auto mid_sentence = format_for_delivery("Check the logs.", field_with("We should "));
    EXPECT_EQ(mid_sentence.insertion, "check the logs.");
    EXPECT_TRUE(mid_sentence.dictation_changed);
    EXPECT_GT(mid_sentence.rule_version, 0u);
    EXPECT_EQ(mid_sentence.diagnostics["insertion"], mid_sentence.insertion);
    EXPECT_NE(mid_sentence.terminal_period_reason, "unavailable");

    // "end" has no space behind it, so one is put in front of the insertion. The text in after
    // stays without it, which is why insertion_changed is set.
    auto glued = format_for_delivery("Hello world.", field_with("end"));
    EXPECT_EQ(glued.after, "Hello world.");
    EXPECT_EQ(glued.insertion, " Hello world.");
    EXPECT_TRUE(glued.insertion_changed);
}

// Empty text is decided first, so whitespace alone gives Empty even with both flags set. After
// that either flag by itself is enough to hold the text.
TEST(DeliveryRoad, FirstMatchWins) {
    EXPECT_EQ(choose_road("", false, false), Road::Empty);
    EXPECT_EQ(choose_road(" \n\t", true, true), Road::Empty);
    EXPECT_EQ(choose_road("Hi.", true, false), Road::Held);
    EXPECT_EQ(choose_road("Hi.", false, true), Road::Held);
    EXPECT_EQ(choose_road("Hi.", false, false), Road::Paste);

    // Nothing to insert still counts as finished: the phase is idle and recording may go on, while
    // a held text stops it.
    auto empty = empty_outcome();
    EXPECT_EQ(empty.status, "empty");
    EXPECT_EQ(empty.delivery, std::nullopt);
    EXPECT_EQ(empty.phase, Phase::Idle);
    EXPECT_EQ(empty.message, "No speech recognized.");
    EXPECT_TRUE(empty.may_continue);

    auto held = held_outcome();
    EXPECT_EQ(held.status, "held");
    EXPECT_EQ(held.delivery, std::nullopt);
    EXPECT_EQ(held.phase, Phase::Held);
    EXPECT_EQ(held.message, "Result ready. Focus the destination and use kivo paste, or copy from history.");
    EXPECT_FALSE(held.may_continue);
}

TEST(DeliveryOutcome, PasteOutcomes) {
    using std::chrono::milliseconds;
    // The text write_clipboard fails with when wl-copy does not take --sensitive. It has to reach
    // the user's message unchanged.
    const std::string copy_failed = "Private dictation copy failed; wl-copy must support --sensitive";
    struct Case {
        const char* name;
        PasteResult paste;
        Outcome expected;
    };
    // An error settles the outcome: submit and timed_out_fallback no longer count, and the
    // delivery is uncertain. Without one, submit picks the delivery word, and a timed-out
    // correction gets its own phase with a deadline of 1100 ms. An invalid paste target is told
    // from other errors by its text and gets its own phase, message and 3000 ms; the others have
    // their text set into the message.
    const Case cases[] = {
        {"pasted", {}, {.status = "output_attempted", .delivery = "paste_attempted", .phase = Phase::Idle, .may_continue = true}},
        {"pasted and submitted",
         {.submit = true},
         {.status = "output_attempted", .delivery = "paste_and_submit_attempted", .phase = Phase::Idle, .may_continue = true}},
        {"pasted after a failed correction",
         {.notice = "Correction failed — using original transcript."},
         {.status = "output_attempted",
          .delivery = "paste_attempted",
          .phase = Phase::Idle,
          .message = "Correction failed — using original transcript.",
          .may_continue = true}},
        {"pasted after a correction that timed out",
         {.submit = true, .timed_out_fallback = true},
         {.status = "output_attempted",
          .delivery = "paste_and_submit_attempted",
          .phase = Phase::PastedWithoutCorrection,
          .deadline = milliseconds(1100),
          .may_continue = true}},
        {"no window",
         {.error = "paste target is invalid", .submit = true},
         {.status = "held",
          .delivery = "uncertain",
          .error = "paste target is invalid",
          .phase = Phase::NoPasteTarget,
          .message = "No paste target. Dictation stored in history.",
          .deadline = milliseconds(3000),
          .clear_continue_after = true}},
        {"clipboard refused",
         {.error = copy_failed},
         {.status = "held",
          .delivery = "uncertain",
          .error = copy_failed,
          .phase = Phase::Held,
          .message = "Insertion not confirmed: Private dictation copy failed; wl-copy must support --sensitive. "
                     "Check destination before pasting again.",
          .clear_continue_after = true}},
        {"cancelled in the pause before Return",
         {.error = "delivery cancelled", .submit = true, .timed_out_fallback = true},
         {.status = "held",
          .delivery = "uncertain",
          .error = "delivery cancelled",
          .phase = Phase::Held,
          .message = "Insertion not confirmed: delivery cancelled. Check destination before pasting again.",
          .clear_continue_after = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = paste_outcome(c.paste);
        EXPECT_EQ(out.status, c.expected.status);
        EXPECT_EQ(out.delivery, c.expected.delivery);
        EXPECT_EQ(out.error, c.expected.error);
        EXPECT_EQ(out.phase, c.expected.phase);
        EXPECT_EQ(out.message, c.expected.message);
        EXPECT_EQ(out.deadline, c.expected.deadline);
        EXPECT_EQ(out.may_continue, c.expected.may_continue);
        EXPECT_EQ(out.clear_continue_after, c.expected.clear_continue_after);
    }
}

// Three things must agree: the outcome allows it, the second argument is true and the third is
// false. The pasted outcome with either argument turned round gives no, and so do a failed paste
// and a held text with both arguments right.
TEST(DeliveryOutcome, OnlyADeliveredOrEmptyDictationContinues) {
    auto pasted = paste_outcome({.submit = true});
    auto failed = paste_outcome({.error = "paste target is invalid", .submit = true});
    EXPECT_TRUE(continues_recording(pasted, true, false));
    EXPECT_TRUE(continues_recording(empty_outcome(), true, false));
    EXPECT_FALSE(continues_recording(pasted, false, false));
    EXPECT_FALSE(continues_recording(pasted, true, true));
    EXPECT_FALSE(continues_recording(failed, true, false));
    EXPECT_FALSE(continues_recording(held_outcome(), true, false));
}

// fit_insertion takes the raw report and decides by itself whether it holds a usable field;
// without one the words come back unchanged.
TEST(DeliveryInsertion, FittedToTheFieldNow) {
    EXPECT_EQ(fit_insertion("Hello world.", field_with("end").to_json()), " Hello world.");
    EXPECT_EQ(fit_insertion("Hello world.", field_with("end ").to_json()), "Hello world.");
    const Json down = {{"reason", "socket_unavailable"}, {"status", "unavailable"}};
    EXPECT_EQ(fit_insertion("Hello world.", down), "Hello world.");
    // The text "end" would earn a leading space, as above. Getting the words back unchanged shows
    // that a sensitive field's text is not used for fitting.
    auto secret = field_with("end");
    secret.sensitive = true;
    EXPECT_EQ(fit_insertion("Hello world.", secret.to_json()), "Hello world.");

    // The new text replaces the old one, the report is kept even when it is an unavailable one,
    // and the address stays as it was.
    Json context = {{"address", "0x1a"}, {"delivered_text", "old"}};
    record_insertion(context, down, "Hello world.");
    EXPECT_EQ(context, (Json{{"address", "0x1a"}, {"delivered_text", "Hello world."}, {"focused_text_delivery", down}}));

    // The entry keeps the text as it was inserted, leading space included.
    EXPECT_EQ(redelivery_entry(" Hello world.", "2026-12-14T03:00:00.000Z"),
              (Json{{"delivered_text", " Hello world."}, {"status", "attempted"}, {"timestamp", "2026-12-14T03:00:00.000Z"}}));
}

}  // namespace
}  // namespace kivo::delivery

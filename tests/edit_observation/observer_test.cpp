// The observer driven through scripts of polls, as the edit watch feeds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "driver.hpp"
#include "edit_observation/observer.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::test {
namespace {

namespace eo = edit_observation;
using focused_text::Snapshot;

// A focused field with the caret at the end, in focus generation 7.
Snapshot snap(std::string text, std::uint64_t revision, std::int64_t timestamp = -1) {
    Snapshot s;
    s.focused = true;
    s.valid = true;
    s.program = "org.example.Chat";
    s.frontend = "atspi";
    // The caret is counted in characters, not bytes, and must be set before the next line moves
    // text away.
    s.cursor = s.anchor = unicode::scalar_count(text);
    s.text = std::move(text);
    s.focus_generation = 7;
    s.revision = revision;
    // By default time follows the revision, revision 3 giving 300 ms, so a higher revision is also
    // later. A test that needs the two to disagree passes its own timestamp.
    s.timestamp_ms = timestamp < 0 ? static_cast<std::int64_t>(revision) * 100 : timestamp;
    return s;
}

std::string start_line(const std::string& inserted, const Snapshot& initial) {
    return dump_compact(Json{{"inserted", inserted}, {"initial", initial.to_json()}}) + "\n";
}
std::string poll_line(std::uint64_t ms, const Snapshot& s) {
    return dump_compact(Json{{"elapsed_ms", ms}, {"snapshot", s.to_json()}}) + "\n";
}
std::string null_line(std::uint64_t ms) {
    return dump_compact(Json{{"elapsed_ms", ms}, {"snapshot", nullptr}}) + "\n";
}

// Empty field (revision 1), "Check the logs." visible from 250 ms (revision 2).
std::string pasted() {
    // The start line gets no answer of its own, so these lines give three: out[0] with the empty
    // field, out[1] where the paste is first seen and out[2] with nothing changed.
    return start_line("Check the logs.", snap("", 1)) + poll_line(0, snap("", 1)) +
           poll_line(250, snap("Check the logs.", 2)) + poll_line(500, snap("Check the logs.", 2));
}

// Polls every 250 ms over [from, to] with the same snapshot.
std::string hold(std::uint64_t from, std::uint64_t to, const Snapshot& s) {
    std::string out;
    // The end is included only when it lies a whole number of steps after the start: 1000 to 2750
    // gives eight polls.
    for (std::uint64_t ms = from; ms <= to; ms += 250) out += poll_line(ms, s);
    return out;
}

// The edit is first seen at 1000 ms, and further polls with the same text do not restart the wait.
// At 2999 ms it has stood for 1999 ms and is still pending; at 3000 ms the 2000 ms are full and
// the correction comes out.
TEST(ObserverDriver, StableReplacementIsCorrectedTwoSecondsAfterItLastChanged) {
    const auto lags = snap("Check the lags.", 3);
    const auto out = drive_observer(pasted() + hold(1000, 2750, lags) + poll_line(2999, lags) + poll_line(3000, lags));
    EXPECT_EQ(out[0]["outcome"], "Pending");
    EXPECT_EQ(out[1]["outcome"], "BaselineObserved");
    EXPECT_EQ(out[1]["diagnostics"]["baseline_ms"], 250);
    for (std::size_t i = 2; i + 1 < out.size(); ++i) EXPECT_EQ(out[i]["outcome"], "Pending") << out[i];
    EXPECT_EQ(out[out.size() - 2]["elapsed_ms"], 2999);

    const Json& last = out.back();
    ASSERT_EQ(last["outcome"], "Corrected") << last;
    EXPECT_EQ(last["correction"], (Json{{"original", "logs"},
                                        {"replacement", "lags"},
                                        {"dictation_excerpt", "Check the lags."},
                                        {"focus_generation", 7},
                                        {"revision", 3},
                                        {"elapsed_ms", 3000}}));
    EXPECT_EQ(last["diagnostics"], (Json{{"baseline_ms", 250},
                                         {"baseline_observed", true},
                                         {"completion_reason", "stable"},
                                         {"elapsed_ms", 3000},
                                         {"focus_generation", 7},
                                         {"pending_edit", true},
                                         {"pending_since_ms", 1000},
                                         {"revision", 3},
                                         {"stable_ms", 2000}}));
    // The dumped object lists its keys alphabetically.
    EXPECT_EQ(dump_compact(last["diagnostics"]).substr(0, 15), "{\"baseline_ms\":");
}

struct Case {
    const char* name;
    std::string script;  // after pasted()
    std::string outcome;
    std::string reason;  // for Finished
};

// Each script goes on from the baseline at revision 2 and timestamp 200. Undo, lost focus and bad
// snapshots end the observation at the first poll that shows them, while a deleted word must first
// stand for 2000 ms.
TEST(ObserverDriver, EndsOfTheObservation) {
    auto unfocused = snap("Check the logs.", 3);
    unfocused.focused = false;
    auto elsewhere = snap("Check the logs.", 3);
    elsewhere.focus_generation = 8;
    auto sensitive = snap("Check the logs.", 3);
    sensitive.sensitive = true;
    auto invalid = snap("Check the logs.", 3);
    invalid.valid = false;
    // The two stale cases each break one rule: revision 1 comes with the later timestamp 1000, and
    // timestamp 50 with the higher revision 3. A change of punctuation keeps the observation open
    // past 2000 ms, and at 120000 ms the timeout wins even though that poll brings a real word
    // change. The oversized text has 15 + 65522 + 1 = 65538 characters.
    const std::vector<Case> cases = {
        {"punctuation only until timeout",
         poll_line(1000, snap("Check the logs!", 3)) + hold(3000, 4000, snap("Check the logs!", 3)) +
             poll_line(119999, snap("Check the logs!", 3)) + poll_line(120000, snap("Check the lags.", 4)),
         "Finished", "timeout"},
        {"undo", poll_line(1000, snap("", 3)), "Finished", "undo"},
        {"deleted word", poll_line(1000, snap("Check logs.", 3)) + poll_line(3000, snap("Check logs.", 3)),
         "Finished", "insertion_or_deletion_only"},
        {"lower revision", poll_line(1000, snap("Check the logs.", 1, 1000)), "Finished", "stale_snapshot"},
        {"earlier timestamp", poll_line(1000, snap("Check the logs.", 3, 50)), "Finished", "stale_snapshot"},
        {"new text, same revision", poll_line(1000, snap("Check the lags.", 2)), "Finished",
         "inconsistent_revision"},
        {"unfocused", poll_line(1000, unfocused), "Finished", "focus_changed"},
        {"another field", poll_line(1000, elsewhere), "Finished", "focus_changed"},
        {"sensitive", poll_line(1000, sensitive), "Finished", "sensitive"},
        {"invalid", poll_line(1000, invalid), "Finished", "unavailable_or_invalid"},
        {"no snapshot", null_line(1000), "Finished", "unavailable_or_invalid"},
        {"oversized", poll_line(1000, snap("Check the logs." + std::string(65522, ' ') + "x", 3)), "Finished",
         "unavailable_or_invalid"},
        {"added line break", hold(1000, 5000, snap("Check the logs.\n", 3)), "Pending", ""},
        {"returned to the baseline",
         poll_line(1000, snap("Check the lags.", 3)) + hold(1250, 5000, snap("Check the logs.", 4)), "Pending",
         ""},
    };
    for (const auto& c : cases) {
        const auto out = drive_observer(pasted() + c.script);
        const Json& last = out.back();
        EXPECT_EQ(last["outcome"], c.outcome) << c.name << ": " << last;
        if (!c.reason.empty()) {
            EXPECT_EQ(last["reason"], c.reason) << c.name;
        }
        // Nothing ends earlier than the last line.
        for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_NE(out[i]["outcome"], "Finished") << c.name;
    }
    // Relies on the returned case being the last of the table, so new cases belong above it. Going
    // back to the pasted text drops the pending edit and with it the stable time.
    const auto returned = drive_observer(pasted() + cases.back().script);
    EXPECT_EQ(returned.back()["diagnostics"]["pending_edit"], false);
    EXPECT_EQ(returned.back()["diagnostics"]["stable_ms"], nullptr);
}

// At 2000 ms the edit has stood for only 1000 ms, but leaving the field ends the wait. Without a
// pending edit the same departure gives focus_changed, as the unfocused case above shows.
TEST(ObserverDriver, LeavingTheFieldAlignsThePendingEditAtOnce) {
    auto away = snap("Check the lags.", 4);
    away.focused = false;
    const auto out = drive_observer(pasted() + poll_line(1000, snap("Check the lags.", 3)) + poll_line(2000, away));
    ASSERT_EQ(out.back()["outcome"], "Corrected") << out.back();
    EXPECT_EQ(out.back()["correction"]["elapsed_ms"], 2000);
    EXPECT_EQ(out.back()["diagnostics"]["completion_reason"], "focus_left");

    // Punctuation alone ends as such when focus leaves.
    const auto punct =
        drive_observer(pasted() + poll_line(1000, snap("Check the logs!", 3)) + poll_line(2000, away));
    // The departing snapshot says lags, yet the result is formatting_only: the edit judged is the
    // one pending from the last focused poll, not the text that arrives with the loss of focus.
    EXPECT_EQ(punct.back()["reason"], "formatting_only");
}

// The new session comes 500 ms after the edit and does not wait for it to settle. With no edit
// pending there is nothing to align, and the observation ends as focus_changed.
TEST(ObserverDriver, NewDictationAlignsThePendingEdit) {
    const std::string session = dump_compact(Json{{"elapsed_ms", 1500}, {"new_session", true}}) + "\n";
    auto out = drive_observer(pasted() + poll_line(1000, snap("Check the lags.", 3)) + session);
    ASSERT_EQ(out.back()["outcome"], "Corrected");
    EXPECT_EQ(out.back()["diagnostics"]["completion_reason"], "new_session");
    out = drive_observer(pasted() + poll_line(1000, snap("Check the logs!", 3)) + session);
    EXPECT_EQ(out.back()["reason"], "formatting_only");
    out = drive_observer(pasted() + session);
    EXPECT_EQ(out.back()["reason"], "focus_changed");
}

// The last poll does contain the paste, but it arrives at the 120000 ms limit, and the observation
// ends before taking it as a baseline. Without a baseline the reason is no_post_paste_text in
// place of timeout.
TEST(ObserverDriver, PasteNeverSeenEndsWithoutText) {
    const auto out = drive_observer(start_line("Check the logs.", snap("", 1)) + poll_line(250, snap("Other", 2)) +
                                    poll_line(120000, snap("Check the logs.", 3)));
    EXPECT_EQ(out[0]["outcome"], "Pending");
    EXPECT_EQ(out[0]["diagnostics"]["revision"], 1);  // a text without the paste is not accepted
    EXPECT_EQ(out.back()["reason"], "no_post_paste_text");
}

TEST(ObserverDriver, EditBeforeThePasteIsOutsideIt) {
    auto note = snap("Note: ", 1);
    const auto out = drive_observer(start_line("Check the logs.", note) +
                                    poll_line(250, snap("Note: Check the logs.", 2)) +
                                    poll_line(1000, snap("Memo: Check the logs.", 3)));
    EXPECT_EQ(out[0]["outcome"], "BaselineObserved");
    EXPECT_EQ(out.back()["reason"], "outside_insertion");
}

// With a snapshot, the field must be focused and not sensitive; without one, an empty paste is
// still declined. An observer without a snapshot reports a null focus generation and revision 0,
// since it has no field to take them from.
TEST(ObserverStart, DeclinesWhatCannotBeWatched) {
    auto unfocused = snap("", 1);
    unfocused.focused = false;
    auto sensitive = snap("", 1);
    sensitive.sensitive = true;
    EXPECT_FALSE(eo::Observer::start(snap("", 1), ""));
    EXPECT_FALSE(eo::Observer::start(unfocused, "x"));
    EXPECT_FALSE(eo::Observer::start(sensitive, "x"));
    EXPECT_FALSE(eo::Observer::without_snapshot(""));
    auto bare = eo::Observer::without_snapshot("x");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->diagnostics(0)["focus_generation"], nullptr);
    EXPECT_EQ(bare->diagnostics(0)["revision"], 0);
}

// A paste that occurs twice is told apart by the caret before the paste, else
// by the caret just after it; with neither, polling goes on without a baseline.
TEST(ObserverStart, LocatesARepeatedPaste) {
    const std::string field = "ok. then more words here, fine. ok.";  // "ok." at 0 and 32
    auto before = snap("ok. then more words here, fine. ", 1);
    auto o = eo::Observer::start(before, "ok.");
    auto after = snap(field, 2);
    // The new caret sits just after the first "ok.", so a choice made by it would be wrong; the
    // old caret at 32 has to win.
    after.cursor = after.anchor = 3;
    EXPECT_TRUE(std::holds_alternative<eo::BaselineObserved>(o->poll(after, 250)));
    EXPECT_EQ(o->edited_insertion(), std::nullopt);

    auto bare = eo::Observer::without_snapshot("ok.");
    auto far = snap(field, 2);
    // Position 20 is the end of neither occurrence, those being 3 and 35, and no earlier caret is
    // known.
    far.cursor = far.anchor = 20;
    EXPECT_TRUE(std::holds_alternative<eo::Pending>(bare->poll(far, 250)));
    EXPECT_FALSE(bare->baseline_observed());
    auto near = snap(field, 3);
    near.cursor = near.anchor = 35 + 0;  // the second "ok." ends at the caret
    EXPECT_TRUE(std::holds_alternative<eo::BaselineObserved>(bare->poll(near, 500)));

    // The first "ok." is 32 characters from the old caret, beyond 16: the
    // second, at the caret, is the paste.
    EXPECT_EQ(o->poll(snap("ok. then more words here, fine. no.", 3), 1000), eo::Poll{eo::Pending{}});
    // Had the first "ok." been taken, the changed text would lie outside the paste and this pair
    // could not come out.
    EXPECT_EQ(o->edited_insertion(), (std::pair<std::string, std::string>{"ok.", "no."}));
}

// The pair covers only the pasted span, so Hi and Bye are left out, and it is there as soon as an
// edit is seen. It also reports a deleted word, which the poll at 3000 ms refuses as a correction.
TEST(ObserverDriver, EditedInsertionPairsThePastedSpanWithItsEdit) {
    auto o = eo::Observer::start(snap("Hi ", 1), "Check the logs.");
    o->poll(snap("Hi Check the logs. Bye", 2), 250);
    EXPECT_EQ(o->edited_insertion(), std::nullopt);
    o->poll(snap("Hi Check logs. Bye", 3), 1000);
    EXPECT_EQ(o->edited_insertion(), (std::pair<std::string, std::string>{"Check the logs.", "Check logs."}));
    EXPECT_EQ(o->poll(snap("Hi Check logs. Bye", 3), 3000), eo::Poll{eo::Finished{"insertion_or_deletion_only"}});
}

}  // namespace
}  // namespace kivo::test

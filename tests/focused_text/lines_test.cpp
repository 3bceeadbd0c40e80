/*
 * Checks how the text around the caret decides whether a dictated final period is dropped. The
 * policy takes the caret's line, finds its list marker or heading, then looks for a neighbouring
 * item whose ending sets the style. Its result carries the decision together with the reason, the
 * line used and where that line was found. The last test covers the smaller line helpers for
 * markers, empty items and indentation.
 */
#include <gtest/gtest.h>

#include "field.hpp"
#include "focused_text/lines.hpp"

using namespace kivo;
using focused_text::PeriodPolicy;
using test::field;

namespace {

const std::string kTask = "\uFFFC\uFFFC\uFFFC\uFFFC ";  // how Obsidian shows a task box

// The optional arguments default to absent, which suits the outcomes where no list item or no
// neighbour was found.
PeriodPolicy policy(bool remove, std::string reason, std::string prefix, std::optional<std::string> marker = {},
                    std::optional<std::string> reference = {}, std::optional<std::string> direction = {}) {
    // The marker is the fourth argument here but the last member of PeriodPolicy; passing the
    // arguments straight through would put it in the reference line.
    return PeriodPolicy{remove, std::move(reason), std::move(prefix), std::move(reference), std::move(direction),
                        std::move(marker)};
}

}  // namespace

// Removal is chosen in two situations: the neighbour has no final punctuation, or the line is a
// heading. A heading needs one to six # signs and then a space, so "####### x" and a lone "#" are
// plain text. Closing quotes and brackets are skipped when an ending is judged, so the item ending
// in stop." counts as ending with a period.
TEST(PeriodPolicy, Table) {
    // The item above is preferred, then the one below, and a parent is used when no sibling was
    // found: in the last row "- b." decides for "- c", not the parent "- a". Ordered items match
    // by kind, so ٩) and ١٠) belong to one list. Blanks after the caret do not count as text, but
    // words do. In the task box rows the program name matters: without it, the same line is no
    // list item. The reported prefix keeps the raw characters, while the reference line shows the
    // box as "- [ ] ".
    struct Case {
        focused_text::Snapshot snapshot;
        PeriodPolicy want;
    } cases[] = {
        {field("- pears\n- apples|"),
         policy(true, "neighbor_has_no_terminal_punctuation", "- apples", "- ", "- pears", "previous")},
        {field("- Pears are ripe.\n- apples|"),
         policy(false, "neighbor_has_terminal_period", "- apples", "- ", "- Pears are ripe.", "previous")},
        {field("- Really?\n- apples|"),
         policy(false, "neighbor_has_other_terminal_punctuation", "- apples", "- ", "- Really?", "previous")},
        {field("- Wait…\n- apples|"),
         policy(false, "neighbor_has_other_terminal_punctuation", "- apples", "- ", "- Wait…", "previous")},
        {field("- He said \"stop.\"\n- apples|"),
         policy(false, "neighbor_has_terminal_period", "- apples", "- ", "- He said \"stop.\"", "previous")},
        {field("- ”)\n- apples|"),  // closers only: no terminal punctuation
         policy(true, "neighbor_has_no_terminal_punctuation", "- apples", "- ", "- ”)", "previous")},
        // An empty item and a deeper item are passed over.
        {field("- milk\n- \n- apples|"),
         policy(true, "neighbor_has_no_terminal_punctuation", "- apples", "- ", "- milk", "previous")},
        {field("- top.\n  - nested\n- apples|"),
         policy(false, "neighbor_has_terminal_period", "- apples", "- ", "- top.", "previous")},
        // A blank line ends the list above; the line below decides.
        {field("- pears.\n\n- apples|\n- plums"),
         policy(true, "neighbor_has_no_terminal_punctuation", "- apples", "- ", "- plums", "next")},
        {field("- pears.\n  \n- apples|"), policy(false, "no_neighboring_list_item", "- apples", "- ")},
        // Another marker stops the search.
        {field("* y\n- x|"), policy(false, "no_neighboring_list_item", "- x", "- ")},
        {field("- milk\n- |"), policy(true, "neighbor_has_no_terminal_punctuation", "- ", "- ", "- milk", "previous")},
        {field("1. Buy milk.\n2. |"),
         policy(false, "neighbor_has_terminal_period", "2. ", "ordered", "1. Buy milk.", "previous")},
        {field("٩) Buy milk\n١٠) |"),
         policy(true, "neighbor_has_no_terminal_punctuation", "١٠) ", "ordered", "٩) Buy milk", "previous")},
        {field("- [x] Done.\n- [ ] |"),
         policy(false, "neighbor_has_terminal_period", "- [ ] ", "- ", "- [x] Done.", "previous")},
        {field("# Title|"), policy(true, "markdown_heading", "# Title")},
        {field("  ###### |"), policy(true, "markdown_heading", "  ###### ")},
        {field("#Title|"), policy(false, "not_a_list_item_or_heading", "#Title")},
        {field("####### x|"), policy(false, "not_a_list_item_or_heading", "####### x")},
        {field("#|"), policy(false, "not_a_list_item_or_heading", "#")},
        {field("Plain text|"), policy(false, "not_a_list_item_or_heading", "Plain text")},
        {field("|"), policy(false, "not_a_list_item_or_heading", "")},
        {field("- apples |and pears"), policy(false, "text_after_insertion_on_current_line", "- apples ")},
        {field("- apples|  \n- pears"),
         policy(true, "neighbor_has_no_terminal_punctuation", "- apples", "- ", "- pears", "next")},
        {field("- a[b\n- c]"), policy(false, "selection_spans_lines", "- a")},
        // Obsidian's task boxes read as "- [ ] ", and a box is not item text.
        {field("- [x] Done\n" + kTask + "|", "md.obsidian.Obsidian"),
         policy(true, "neighbor_has_no_terminal_punctuation", kTask, "- ", "- [x] Done", "previous")},
        {field(kTask + "Done.\n- |", "md.obsidian.Obsidian"),
         policy(false, "neighbor_has_terminal_period", "- ", "- ", "- [ ] Done.", "previous")},
        {field(kTask + "Done.\n- |"), policy(false, "no_neighboring_list_item", "- ", "- ")},
        // Only the parent decides; it must carry the same marker.
        {field("- a.\n  - b|"), policy(false, "neighbor_has_terminal_period", "  - b", "- ", "- a.", "parent")},
        {field("* a.\n  - b|"), policy(false, "no_neighboring_list_item", "  - b", "- ")},
        {field("- a\n  - b.\n  - c|"),
         policy(false, "neighbor_has_terminal_period", "  - c", "- ", "  - b.", "previous")},
    };
    for (auto& c : cases) {
        // Names the field text in a failure, since the compared JSON holds only the current prefix
        // and the reference line.
        SCOPED_TRACE(c.snapshot.text);
        // Comparing as JSON covers all the policy's reported values at once and prints both sides
        // readably on a mismatch.
        EXPECT_EQ(focused_text::terminal_period_policy(c.snapshot).to_json(), c.want.to_json());
    }
}

TEST(PeriodPolicy, UnusableSnapshotAndItsJson) {
    auto s = field("- pears\n- apples|");
    // The same text without this flag gives removal because of "- pears", so the flag alone causes
    // the refusal. The prefix is blank in the result, and no field text appears in it.
    s.sensitive = true;
    auto p = focused_text::terminal_period_policy(s);
    EXPECT_EQ(dump_compact(p.to_json()),
              R"({"current_line_prefix":"","marker":null,"reason":"unusable_snapshot","reference_direction":null,)"
              R"("reference_line":null,"remove":false})");
}

TEST(ListLines, MarkersAndIndentation) {
    using focused_text::bullet_marker;
    using focused_text::empty_list_prefix;
    // The bullet column gives the marker without its indentation, so "  * " yields "* ", and every
    // number yields "ordered". A marker needs a space after it: "-x" and "3.x" have none. Any
    // numeric character will do, as Ⅻ shows. The empty column is set only if nothing follows the
    // marker or its box; "-  " fails through its second space, and a box after "+" is not
    // recognised, though one after "-" or "*" is.
    struct Case {
        std::string line;
        std::optional<std::string> bullet;
        std::optional<std::string> empty;
    } cases[] = {
        {"- x", "- ", {}},           {"- ", "- ", "- "},           {"  * ", "* ", "* "},
        {"+ x", "+ ", {}},           {"• x", "• ", {}},            {"– ", "– ", "– "},
        {"— x", "— ", {}},           {"-x", {}, {}},               {"-", {}, {}},
        {"12. x", "ordered", {}},    {"3) ", "ordered", "ordered"}, {"Ⅻ. ", "ordered", "ordered"},
        {". x", {}, {}},             {"3.x", {}, {}},              {"- [x] ", "- ", "- [x] "},
        {"* [ ] ", "* ", "* [ ] "},  {"+ [ ] ", "+ ", {}},         {"- [x] done", "- ", {}},
        {"", {}, {}},                {"-  ", "- ", {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(bullet_marker(c.line), c.bullet) << c.line;
        EXPECT_EQ(empty_list_prefix(c.line), c.empty) << c.line;
    }
    // Counts characters, not bytes: tab, space and the ideographic space make 3, although they
    // take 5 bytes in UTF-8.
    EXPECT_EQ(focused_text::leading_whitespace_chars("\t \u3000- x"), 3u);
    // Only the line feed ends a line, so a carriage return before the caret stays in the prefix.
    EXPECT_EQ(focused_text::current_line_prefix(test::field("one\ntwo\r|x")), "two\r");
}

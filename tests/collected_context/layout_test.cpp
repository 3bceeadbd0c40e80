/*
 * Checks how recognised text lines are grouped into blocks by the position of their boxes. The
 * helpers build a service result from plain coordinates, pass it through format_ocr_result and
 * hand back its result member, so most tests compare block texts and line indices alone. The
 * inputs cover unusable results and boxes, the distances at which two lines stop sharing a block,
 * ties, reading order and rejected terms. Nothing here needs a service or a screen.
 */
#include "collected_context/ocr_layout.hpp"

#include <gtest/gtest.h>

namespace kivo::collected_context {
namespace {

// Corners run from the top left to the right, down and back to the left, with y growing downwards.
Json box(double left, double top, double right, double bottom) {
    return Json::array({Json::array({left, top}), Json::array({right, top}), Json::array({right, bottom}),
                        Json::array({left, bottom})});
}
Json line(const std::string& text, double left, double top, double right, double bottom) {
    return Json{{"text", text}, {"box", box(left, top, right, bottom)}};
}
// The duration of 12 is a filler that ends up beside the result, not in it.
Json layout(Json lines, const std::vector<std::string>& rejected = {}) {
    return format_ocr_result(Json{{"lines", std::move(lines)}}, 12, rejected)["result"];
}
// The block texts, in block order.
std::vector<std::string> blocks_of(const Json& result) {
    std::vector<std::string> out;
    for (const auto& b : result["blocks"]) out.push_back(b["text"]);
    return out;
}
using Blocks = std::vector<std::string>;

TEST(OcrLayout, WithoutUsableLinesThereAreNoBlocks) {
    // In turn: no lines member, lines that are an object, a null result, and an array whose
    // entries are a line with a numeric text and a bare string. The service's own text in the
    // first one is replaced by the empty text of zero blocks.
    for (const char* result : {R"({"text": "from the service"})", R"({"lines": {"text": "x"}})", "null",
                               R"({"lines": [{"text": 5, "box": []}, "line"]})"}) {
        auto ocr = format_ocr_result(Json::parse(result), 12, {});
        EXPECT_EQ(ocr["status"], "ok");
        EXPECT_EQ(ocr["source"], "pp-ocr-v6-tiny");
        EXPECT_EQ(ocr["duration_ms"], 12);
        EXPECT_EQ(ocr["result"]["blocks"], Json::array()) << result;
        EXPECT_EQ(ocr["result"]["text"], "") << result;
        EXPECT_EQ(ocr["result"]["layout"], "coordinate_blocks_v1") << result;
    }
    EXPECT_EQ(dump_compact(format_ocr_result(nullptr, 3, {})),
              R"({"duration_ms":3,"result":{"blocks":[],"layout":"coordinate_blocks_v1","text":""},)"
              R"("source":"pp-ocr-v6-tiny","status":"ok"})");
}

TEST(OcrLayout, ALineJustBelowAndBesideAnotherJoinsItsBlock) {
    // The second line's corners span 3 to 103 across and 14 to 24 down, which is 4 below the first
    // line. The stray third number, 99, is ignored, and the block's box becomes the union, 0 to
    // 103 by 0 to 24. Its text is trimmed in the block.
    auto first = line("first", 0, 0, 100, 10);
    // Corners in another order: only their bounding box counts.
    Json second{{"text", "  second  "},
                {"box", Json::array({Json::array({103, 24}), Json::array({3, 14}), Json::array({103, 14}),
                                     Json::array({3, 24, 99})})},
                {"confidence", 0.9}};
    auto result = layout(Json::array({first, second}));
    ASSERT_EQ(result["blocks"].size(), 1u);
    EXPECT_EQ(dump_compact(result["blocks"][0]),
              R"({"box":[[0.0,0.0],[103.0,0.0],[103.0,24.0],[0.0,24.0]],"line_indices":[0,1],"text":"first\nsecond"})");
    EXPECT_EQ(result["text"], "first\nsecond");
    EXPECT_EQ(result["lines"][1]["confidence"], 0.9) << "the service's lines stay as they were";
}

TEST(OcrLayout, VerticalAndHorizontalThresholdsAtHeightTen) {
    struct Case {
        const char* name;
        Json first;
        Json second;
        std::size_t blocks;
    };
    // Lines are 10 high, so a second top of 36 leaves a gap of 36 - 10 = 26, and a top of 3
    // overlaps by 10 - 3 = 7. In the last case the spans 0 to 40 and 33 to 200 share 7 of the
    // narrower 40, or 0.175, which is under a fifth.
    const auto wide = line("a", 0, 0, 100, 10);
    const auto narrow = line("a", 0, 0, 10, 10);
    const Case cases[] = {
        {"gap 26 joins", wide, line("b", 0, 36, 100, 46), 1},
        {"gap 27 splits", wide, line("b", 0, 37, 100, 47), 2},
        {"overlap 7 joins", wide, line("b", 0, 3, 100, 13), 1},
        {"overlap 7.1 splits", wide, line("b", 0, 2.9, 100, 12.9), 2},
        {"left edges 32 apart are aligned", narrow, line("b", 32, 12, 42, 22), 1},
        {"33 apart without overlap splits", narrow, line("b", 33, 12, 43, 22), 2},
        {"33 apart overlapping a fifth of the narrower joins", wide, line("b", 33, 12, 200, 22), 1},
        {"33 apart overlapping less splits", line("a", 0, 0, 40, 10), line("b", 33, 12, 200, 22), 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layout(Json::array({c.first, c.second}))["blocks"].size(), c.blocks) << c.name;
}

TEST(OcrLayout, EqualScoresJoinTheFirstBlockAndBlocksReadTopThenLeft) {
    // The third line ties: it shares 50 with either neighbour, has its left edge 100 from both and
    // lies 10 below both. It joins the left one although the right one came first in the input, so
    // the first block is decided by position.
    auto result = layout(Json::array(
        {line("right", 200, 0, 350, 10), line("left", 0, 0, 150, 10), line("between", 100, 20, 250, 30)}));
    EXPECT_EQ(blocks_of(result), (Blocks{"left\nbetween", "right"}));
    // Indices refer to the service's order of lines, not to the reading order.
    EXPECT_EQ(result["blocks"][0]["line_indices"], Json::parse("[1, 2]"));
    EXPECT_EQ(result["text"], "left\nbetween\n\nright");

    // -0.0 comes before +0.0, whatever the left edges.
    result = layout(Json::array({line("plus", 0, 0.0, 10, 10), line("minus", 500, -0.0, 510, 10)}));
    // An ordinary comparison holds the two zeros equal and would fall back to the left edges,
    // putting "plus" first.
    EXPECT_EQ(blocks_of(result), (Blocks{"minus", "plus"}));
}

TEST(OcrLayout, UnusableBoxesAndBlankLinesStayOutOfTheBlocks) {
    // Three corners, five corners, a corner that is an object, one with a single number, one with
    // a string, then a box without height and one without width.
    const Json bad_boxes[] = {
        Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10})}),
        Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10}), Json::array({0, 10}),
                     Json::array({0, 10})}),
        Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10}), Json{{"x", 0}, {"y", 10}}}),
        Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10}), Json::array({0})}),
        Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10}), Json::array({0, "10"})}),
        box(0, 5, 10, 5),
        box(3, 0, 3, 10),
    };
    for (const auto& b : bad_boxes) {
        auto result = layout(Json::array({Json{{"text", "x"}, {"box", b}}, line("kept", 0, 100, 10, 110)}));
        EXPECT_EQ(blocks_of(result), (Blocks{"kept"})) << b.dump();
        // A skipped line still uses up its index, so the kept line is 1.
        EXPECT_EQ(result["blocks"][0]["line_indices"], Json::parse("[1]"));
    }

    // Rejected terms are blanked before blocks are built: the first line becomes eight spaces and
    // drops out like the third, while the second keeps ", Inc" after trimming.
    auto result = layout(Json::array({line("Quorvane", 0, 0, 80, 10), line("Quorvane, Inc", 0, 12, 80, 22),
                                       line(" \t", 0, 24, 80, 34)}),
                         {"Quorvane"});
    EXPECT_EQ(result["lines"][0]["text"], "        ") << "the blanked text stays in the lines";
    EXPECT_EQ(blocks_of(result), (Blocks{", Inc"}));
    EXPECT_EQ(result["blocks"][0]["line_indices"], Json::parse("[1]"));
}

}  // namespace
}  // namespace kivo::collected_context

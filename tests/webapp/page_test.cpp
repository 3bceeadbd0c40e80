/*
 * Checks how a URL path becomes a page, how that page's window is found among the desktop's
 * clients, and how its geometry and Hyprland expressions are worked out. Small JSON builders
 * supply the client and monitor lists, and most checks run as tables of cases. The result of
 * page_for_path goes on to matches, page_windows, new_page and window_rule. A PageGeometry, worked
 * out from the focused monitor and a border width, supplies the numbers for the rule, resize and
 * move texts. The tests share no state, so they can run in any order.
 */
#include "webapp/page.hpp"

#include <gtest/gtest.h>

namespace kivo::webapp {
namespace {

// The default address serves the match cases, whose outcome rests on class and title; the
// window-list test passes its own addresses to tell the clients apart.
Json client(std::string cls, std::string title, std::string address = "0x1") {
    return Json{{"class", cls}, {"title", title}, {"address", address}};
}

// The query or fragment is cut off first, then the rest must equal a known path exactly. A
// trailing slash or another letter case is therefore unknown and gives the empty slug with the
// title "Settings", while "/prompt" has that same title but keeps its own slug.
TEST(PageTable, LooksUpThePathWithoutQueryOrFragment) {
    struct Case {
        const char* path;
        const char* slug;
        const char* title;
    };
    const Case cases[] = {
        {"/composer?draft=1", "composer", "Message composer"},
        {"/history#latest", "history", "History"},
        {"/prompt", "prompt", "Settings"},
        {"/onboarding", "onboarding", "Welcome"},
        {"/action-conversation", "action-conversation", "Discuss request"},
        {"/", "", "Settings"},
        {"/History", "", "Settings"},  // case-sensitive
        {"/history/", "", "Settings"},
        {"", "", "Settings"},
    };
    for (const auto& c : cases) {
        auto page = page_for_path(c.path);
        EXPECT_EQ(page.slug, c.slug) << c.path;
        EXPECT_EQ(page.title, c.title) << c.path;
    }
}

// Either the class carries the page's slug, or the class is that of some local web app and the
// title names the page. A title may go on after a separator, as in "History · 3 new", but not with
// more letters, as in "Historyx". A class that is not a string never matches, even beside a
// fitting title.
TEST(PageWindowMatch, ByClassSlugOrByLocalClassAndTitle) {
    const auto history = page_for_path("/history");
    const auto onboarding = page_for_path("/onboarding");
    const auto settings = page_for_path("/");
    struct Case {
        // Refers to one of the locals above, so those must be declared before the table and
        // outlive it.
        const PageWindow& page;
        Json client;
        bool matches;
    };
    const Case cases[] = {
        {history, client("chrome-127.0.0.1__history-Default", "anything"), true},
        {history, client("chrome-127.0.0.1__-Default", "Kivo · History"), true},
        {history, client("chrome-127.0.0.1__-Default", "Kivo · History · 3 new"), true},
        {history, client("chrome-127.0.0.1__-Default", "Kivo · Historyx"), false},
        {history, client("firefox", "Kivo · History"), false},  // not a local web app
        {history, client("chrome-127.0.0.1__feedback-Default", "Kivo · Feedback"), false},
        {history, Json{{"class", 7}, {"title", "Kivo · History"}}, false},
        {onboarding, client("chrome-127.0.0.1__onboarding-Default", "x"), true},
        // The setup window is known by its class alone.
        {onboarding, client("chrome-127.0.0.1__-Default", "Kivo · Welcome"), false},
        {settings, client("chrome-127.0.0.1__-Default", "whatever"), true},
        {settings, client("chrome-127.0.0.1__history-Default", "Kivo · Settings"), true},
        {settings, client("chrome-127.0.0.1__history-Default", "Kivo · History"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.page.matches(c.client), c.matches) << c.client.dump();
}

TEST(PageWindows, KnownAddressesAndTheNewWindow) {
    const auto history = page_for_path("/history");
    Json clients = Json::array({
        client("chrome-127.0.0.1__history-D", "Kivo · History", "0xa"),
        client("chrome-127.0.0.1__feedback-D", "Kivo · Feedback", "0xb"),
        Json{{"class", "chrome-127.0.0.1__history-D"}, {"address", 5}},
        client("chrome-127.0.0.1__history-D", "Kivo · History", "0xc"),
        client("chrome-127.0.0.1__history-D", "Kivo · History", "0xd"),
    });
    // The third client fits by class but has a number as its address, so it is left out instead of
    // failing the whole list.
    EXPECT_EQ(page_windows(clients, history), (std::set<std::string>{"0xa", "0xc", "0xd"}));
    auto fresh = new_page(clients, history, {"0xa"});
    ASSERT_TRUE(fresh);
    // Both 0xc and 0xd are new here; the one earlier in the client list is taken.
    EXPECT_EQ((*fresh)["address"], "0xc");
    EXPECT_FALSE(new_page(clients, history, {"0xa", "0xc", "0xd"}));
    // Client data that is not an array counts as having no windows, for both functions.
    EXPECT_TRUE(page_windows(Json::object(), history).empty());
    EXPECT_FALSE(new_page(Json("x"), history, {}));
}

// Builds a valid focused monitor and lays the overrides over it, so a case names just the fields
// it changes. The reserved edges run left, top, right, bottom.
Json monitor(Json overrides = Json::object()) {
    Json m = {{"focused", true}, {"scale", 1.0},        {"width", 2560}, {"height", 1440},
              {"transform", 0},  {"reserved", {0, 30, 0, 0}}, {"x", 0},       {"y", 0}};
    for (auto& [k, v] : overrides.items()) {
        // A null override removes the key, which is how a case gets a monitor with a missing
        // field.
        if (v.is_null()) m.erase(k);
        else m[k] = v;
    }
    return m;
}

TEST(PageGeometryTest, WideMonitorCapsTheWidthAndLeavesRoomAbove) {
    auto g = page_geometry(Json::array({monitor()}), 2);
    ASSERT_TRUE(g);
    // Width is 2560 - 4 for the borders, capped at 1280, so x = (2560 - 1280) / 2 = 640. Height is
    // 1440 - 4 - 30 - 120 = 1286, and y = 30 reserved + 60 + 2 border = 92, which leaves 60 free
    // below as well.
    EXPECT_EQ(*g, (PageGeometry{1280, 1286, 640, 92, 0, 0}));
}

TEST(PageGeometryTest, RotatedScaledAndOffsetMonitors) {
    // Rotated: 1440 wide, 2560 high; window 1436 capped at 1280; x = (1440-1280)/2.
    auto rotated = page_geometry(Json::array({monitor({{"transform", 1}})}), 2);
    ASSERT_TRUE(rotated);
    // Only width and height swap on rotation; the reserved 30 still counts as the top edge, so y
    // stays 92.
    EXPECT_EQ(*rotated, (PageGeometry{1280, 2560 - 4 - 30 - 120, 80, 92, 0, 0}));
    EXPECT_TRUE(page_geometry(Json::array({monitor({{"transform", 2}})}), 2)->width == 1280);

    // Scale 1.5 on 1920x1200: logical 1280x800; reserved left 10 and right 6.
    auto scaled = page_geometry(
        Json::array({monitor({{"scale", 1.5}, {"width", 1920}, {"height", 1200}, {"reserved", {10, 0, 6, 20}},
                              {"x", 2560}, {"y", -100}})}),
        3);
    ASSERT_TRUE(scaled);
    // usable 1264, width 1258, height 800-6-0-20-120, x = 10 + (1264-1258)/2.
    EXPECT_EQ(*scaled, (PageGeometry{1258, 654, 13, 63, 2560, -100}));
}

TEST(PageGeometryTest, TakesTheFocusedMonitor) {
    // Two monitors are focused here, and the first of them in list order wins over the one at
    // 5120.
    Json monitors = Json::array({monitor({{"focused", false}, {"width", 800}}), monitor({{"x", 2560}}),
                                 monitor({{"x", 5120}})});
    auto g = page_geometry(monitors, 2);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->monitor_x, 2560);
}

TEST(PageGeometryTest, UnusableDataMeansNoGeometry) {
    const Json bad[] = {
        monitor({{"height", 154}}),  // 154 - 4 - 30 - 120 = 0
        monitor({{"width", 4}}),     // no width left after the borders
        monitor({{"scale", 0}}),
        monitor({{"scale", "1"}}),
        monitor({{"width", "2560"}}),
        monitor({{"reserved", {0, 30, 0}}}),
        monitor({{"reserved", {0, 30.5, 0, 0}}}),
        monitor({{"x", 1.5}}),
        monitor({{"y", nullptr}}),
        monitor({{"focused", "yes"}}),
    };
    // Each monitor goes in alone, so no usable neighbour can hide that it was turned down.
    for (const auto& m : bad) EXPECT_FALSE(page_geometry(Json::array({m}), 2)) << m.dump();
    EXPECT_FALSE(page_geometry(Json::object(), 2));
    EXPECT_FALSE(page_geometry(Json::array(), 2));
}

// A negative size is raised to 0, while output that gives no usable integer falls back to 2. The
// value 18446744073709551615 does not fit a signed 64-bit integer; wrapped round it would be -1
// and read as 0, so the expected 2 shows that it is rejected.
TEST(BorderOption, ReadsTheIntegerOrFallsBack) {
    struct Case {
        std::optional<std::string> output;
        std::int64_t border;
    };
    const Case cases[] = {
        {R"({"option":"general:border_size","int":5,"set":true})", 5},
        {R"({"int":0})", 0},
        {R"({"int":-3})", 0},
        {R"({"int":2.5})", 2},
        {R"({"int":18446744073709551615})", 2},
        {R"({"str":"5"})", 2},
        {"no such option", 2},
        {std::nullopt, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(border_from_option(c.output), c.border) << c.output.value_or("<none>");
}

TEST(HyprlandTexts, RuleAndDispatchExpressions) {
    // The dots of the address stand in brackets so that the pattern takes them literally without
    // backslashes inside the quoted string.
    EXPECT_EQ(window_rule(page_for_path("/history"), PageGeometry{1280, 1286, 640, 92, 0, 0}),
              "hl.window_rule({ name = \"kivo-history-float\", match = { class = "
              "\"^.+-127[.]0[.]0[.]1__history-.+$\" }, float = true, size = { 1280, 1286 }, move = { 640, 92 } })");
    // Without a geometry the rule centres the window and leaves the height to an expression on the
    // monitor's height. The root page's empty slug gives the double hyphen in the name.
    EXPECT_EQ(window_rule(page_for_path("/"), std::nullopt),
              "hl.window_rule({ name = \"kivo--float\", match = { class = \"^.+-127[.]0[.]0[.]1__-.+$\" }, "
              "float = true, center = true, size = { 1280, \"(monitor_h-120)\" } })");
    PageGeometry g{1280, 1286, 640, 92, 2560, 10};
    EXPECT_EQ(focus_expression("0xab"), "hl.dsp.focus({ window = \"address:0xab\" })");
    EXPECT_EQ(float_expression("0xab"), "hl.dsp.window.float({ action = \"set\", window = \"address:0xab\" })");
    EXPECT_EQ(resize_expression(g, "0xab"),
              "hl.dsp.window.resize({ x = 1280, y = 1286, relative = false, window = \"address:0xab\" })");
    // The position in the geometry is relative to its monitor, and the move adds the monitor's
    // origin: 640 + 2560 = 3200 and 92 + 10 = 102.
    EXPECT_EQ(move_expression(g, "0xab"),
              "hl.dsp.window.move({ x = 3200, y = 102, relative = false, window = \"address:0xab\" })");
    EXPECT_EQ(center_expression("0xab"), "hl.dsp.window.center({ window = \"address:0xab\" })");
}

}  // namespace
}  // namespace kivo::webapp

#include "collected_context/accessibility.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::AtspiTree;
using testing::block_on;

constexpr std::uint64_t kPid = 4242;
const char* const kFixedUnavailable =
    R"({"reason":"accessibility unavailable","source":"at-spi","status":"unavailable","truncated":false})";

Json node(const char* role, Json fields = Json::object(), Json children = Json::array()) {
    fields["role"] = role;
    if (!children.empty()) fields["children"] = std::move(children);
    return fields;
}
Json text_node(const std::string& text, Json states = Json::array({"showing"})) {
    return node("text", {{"text", text}, {"states", std::move(states)}});
}
Json app(Json windows, std::uint64_t pid = kPid) { return node("application", {{"pid", pid}}, std::move(windows)); }
Json frame(const char* name, Json children) { return node("frame", {{"name", name}}, std::move(children)); }
Json tree(Json apps) { return Json{{"desktop", std::move(apps)}}; }

std::string without_duration(Json member) {
    EXPECT_TRUE(member["duration_ms"].is_number_unsigned()) << member.dump();
    member.erase("duration_ms");
    return dump_compact(member);
}

// The probe run by the real python3 on the bindings' stand-in.
class Probe : public ::testing::Test {
protected:
    Json probe(const Json& desktop, const std::string& title = "Doc") {
        fixture.set(desktop);
        // The probe's own bound is not under test here: python3 may start
        // slowly on a loaded machine.
        return block_on(accessibility(kPid, title, 10s));
    }
    test::StandIns path{std::vector<std::string>{}};
    AtspiTree fixture{Json::object()};
};

TEST_F(Probe, FindsExactlyOneApplicationAndOneWindow) {
    const Json doc = frame("Doc", Json::array({text_node("in the document")}));
    struct Case {
        const char* name;
        Json desktop;
        std::string title;
        const char* reason;  // nullptr: the window is walked
    };
    const Case cases[] = {
        {"two applications with the pid", tree({app({doc}), app({doc})}), "Doc", "accessible application ambiguous"},
        {"no application with the pid", tree({app({doc}, 7)}), "Doc", "accessible application ambiguous"},
        {"an unreadable pid is left out",
         tree({node("application", {{"pid", kPid}, {"broken", Json::array({"get_process_id"})}}, {doc}), app({doc})}), "Doc",
         nullptr},
        {"two frames, no title", tree({app({doc, frame("Other", {})})}), "", "accessible window cannot be resolved"},
        {"two frames, one titled", tree({app({frame("Other", {}), doc})}), "Doc", nullptr},
        {"a dialog and a panel, no title", tree({app({node("panel"), node("dialog", {}, {text_node("in the document")})})}),
         "", nullptr},
        {"one frame of another title", tree({app({frame("Other", {})})}), "Doc",
         "accessible window cannot be resolved"},
    };
    for (const auto& c : cases) {
        auto member = probe(c.desktop, c.title);
        if (c.reason) {
            EXPECT_EQ(member["available"], false) << c.name;
            EXPECT_EQ(member["reason"], c.reason) << c.name;
            EXPECT_EQ(member["status"], "unavailable") << c.name;
            EXPECT_EQ(member["truncated"], false) << c.name;
        } else {
            EXPECT_EQ(member["status"], "ok") << c.name << member.dump();
            EXPECT_EQ(member["visible"], Json::parse(R"([["text", "in the document"]])")) << c.name;
        }
        EXPECT_EQ(member["source"], "at-spi") << c.name;
    }
}

TEST_F(Probe, CollectsShowingTextOnceInBreadthFirstOrder) {
    auto window = frame("Doc", Json::array({
        node("panel", {}, {text_node("deep"), node("heading", {{"text", "  Title  "}, {"states", Json::array({"showing"})}})}),
        text_node("shallow"),
        text_node("shallow"),
        text_node("hidden but focused", Json::array({"focused"})),
        node("panel", {{"broken", Json::array({"get_child_count"})}}, {text_node("never reached")}),
        text_node("   "),
    }));
    auto member = probe(tree({app({window})}));
    EXPECT_EQ(member["status"], "ok");
    EXPECT_EQ(member["available"], true);
    EXPECT_EQ(member["truncated"], false);
    EXPECT_EQ(member["visible_text_scope"], "best-effort accessible document text");
    EXPECT_EQ(member["visible"], Json::parse(R"([["text", "shallow"], ["text", "deep"], ["heading", "Title"]])"));
    EXPECT_EQ(member["focused"], Json::parse(R"({"caret_offset": 0, "text": "hidden but focused"})"));
}

TEST_F(Probe, APasswordFieldAnywhereSkipsEverything) {
    auto window = frame("Doc", Json::array({text_node("collected first"),
                                            node("panel", {}, {node("panel", {}, {node("password-text")})})}));
    auto member = probe(tree({app({window})}));
    EXPECT_EQ(without_duration(member),
              R"({"available":false,"reason":"password field detected","sensitive":true,"source":"at-spi",)"
              R"("status":"unavailable","truncated":false})");
}

TEST_F(Probe, TheVisibleTextBudgetAndTheNodeLimitSetTruncated) {
    Json texts = Json::array();
    for (int i = 0; i < 8; ++i) texts.push_back(text_node(std::string(999, static_cast<char>('a' + i)) + "!"));
    auto member = probe(tree({app({frame("Doc", texts)})}));
    EXPECT_EQ(member["visible"].size(), 7u);
    EXPECT_EQ(member["truncated"], true) << "the eighth text found the budget used up";

    texts = Json::array({text_node(std::string(6990, 'x')), text_node("0123456789abcdef")});
    member = probe(tree({app({frame("Doc", texts)})}));
    EXPECT_EQ(member["visible"][1][1], "0123456789");
    EXPECT_EQ(member["truncated"], false);

    // 5 panels of 100 children each: the walk stops at 500 nodes.
    Json panels = Json::array();
    for (int i = 0; i < 5; ++i) panels.push_back(node("panel", {}, Json::array()));
    for (auto& p : panels) {
        p["children"] = Json::array();
        for (int i = 0; i < 100; ++i) p["children"].push_back(node("panel"));
    }
    member = probe(tree({app({frame("Doc", panels)})}));
    EXPECT_EQ(member["truncated"], true);
}

TEST_F(Probe, TheFocusedFieldIsReadAroundItsCaret) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += static_cast<char>('a' + i % 26);
    auto field = node("entry", {{"text", text}, {"caret", 100}, {"states", Json::array({"focused"})}, {"selections", Json::array({Json::array({20, 5000})})}});
    auto member = probe(tree({app({frame("Doc", {field})})}));
    const auto& focused = member["focused"];
    EXPECT_EQ(focused["caret_offset"], 100);
    EXPECT_EQ(focused["text"], text.substr(0, 1600));
    EXPECT_EQ(focused["selection"], text.substr(20, 1000));

    field = node("entry", {{"text", text}, {"caret", 50000}, {"states", Json::array({"focused"})}});
    member = probe(tree({app({frame("Doc", {field})})}));
    EXPECT_EQ(member["focused"]["caret_offset"], 2500) << "the caret is clamped to the text";
    EXPECT_EQ(member["focused"]["text"], text.substr(7500));
    EXPECT_FALSE(member["focused"].contains("selection"));
}

TEST_F(Probe, AFailingDesktopReadMakesTheProbeUnavailable) {
    auto member = probe(Json{{"desktop", Json::array({app(Json::array())})}, {"broken", Json::array({"get_child_count"})}});
    EXPECT_EQ(member["reason"], "accessibility unavailable");
    EXPECT_EQ(member["available"], false);
    EXPECT_EQ(member["status"], "unavailable");
}

TEST(ProbeAnswer, IsNormalisedOrReplacedByTheFixedUnavailableMember) {
    EXPECT_EQ(without_duration(accessibility_member(std::nullopt, 3)), kFixedUnavailable);
    for (const char* printed : {"42\n", "not json", "[]", "", "{\"a\":1} {}"})
        EXPECT_EQ(without_duration(accessibility_member(std::string(printed), 3)), kFixedUnavailable) << printed;
    auto member = accessibility_member(
        std::string(R"({"available": false, "reason": "mine", "source": "x", "status": "ok", "duration_ms": "y"})"), 7);
    EXPECT_EQ(dump_compact(member),
              R"({"available":false,"duration_ms":7,"reason":"mine","source":"at-spi","status":"unavailable","truncated":false})");
    member = accessibility_member(std::string(R"({"available": true, "truncated": true})"), 7);
    EXPECT_EQ(member["status"], "ok");
    EXPECT_EQ(member["truncated"], true);
    EXPECT_EQ(accessibility_member(std::string(R"({"available": 1})"), 7)["status"], "unavailable");
}

TEST(ProbeRun, APrintedNumberOrASlowProbeGivesTheFixedUnavailableMember) {
    test::StandIns desktop({"python3"});
    desktop.fixture("python3.out", "42\n");
    EXPECT_EQ(without_duration(block_on(accessibility(kPid, "Doc"))), kFixedUnavailable);
    desktop.fixture("python3.out", "{\"available\": true}\n");
    desktop.fixture("python3.delay", "1");
    EXPECT_EQ(without_duration(block_on(accessibility(kPid, "Doc"))), kFixedUnavailable);
    auto calls = desktop.calls_of("python3");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "-c");
    EXPECT_EQ(calls[0][1], kProbeScript);
    EXPECT_EQ(calls[0][2], "4242");
    EXPECT_EQ(calls[0][3], "Doc");
}

TEST(ProbeRun, TheRealBindingsWithoutAnAccessibilityBusGiveTheFixedUnavailableMember) {
    test::TempHome home;
    test::StandIns path(std::vector<std::string>{});
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv no_atspi("AT_SPI_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    test::ScopedEnv no_stub("PYTHONPATH", std::nullopt);
    auto bindings = test::run({"/usr/bin/python3", "-c", "import gi; gi.require_version('Atspi', '2.0')"});
    ASSERT_EQ(bindings.status, 0) << "scripts/setup installs gir1.2-atspi-2.0: " << bindings.err;
    EXPECT_EQ(without_duration(block_on(accessibility(kPid, "Doc", 10s))), kFixedUnavailable);
}

}  // namespace
}  // namespace kivo::collected_context

#include "collected_context/window.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

TEST(Target, AcceptsAHexAddressAndANonEmptyClassOnly) {
    struct Case {
        const char* target;
        bool valid;
    };
    const Case cases[] = {
        {R"({"address": "0x1f", "class": "foot"})", true},
        {R"({"address": "0xABCdef0", "class": "foot", "title": 3})", true},
        {R"({"address": "0x", "class": "foot"})", false},
        {R"({"address": "0X1f", "class": "foot"})", false},
        {R"({"address": "0x1g", "class": "foot"})", false},
        {R"({"address": "0x 1f", "class": "foot"})", false},
        {R"({"address": " 0x1f", "class": "foot"})", false},
        {R"({"address": "0x1f", "class": ""})", false},
        {R"({"address": "0x1f", "class": 7})", false},
        {R"({"address": "0x1f"})", false},
        {R"({"address": 31, "class": "foot"})", false},
        {R"({"action_target": {"address": "0x1f", "class": "foot"}})", false},
        {R"(["0x1f", "foot"])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Target::from_value(Json::parse(c.target)).has_value(), c.valid) << c.target;

    Target target{"0x1f", "foot"};
    EXPECT_TRUE(target.matches(Json::parse(R"({"address": "0x1f", "class": "foot", "title": "changed"})")));
    EXPECT_FALSE(target.matches(Json::parse(R"({"address": "0x1F", "class": "foot"})")));
    EXPECT_FALSE(target.matches(Json::parse(R"({"address": "0x1f", "class": "Foot"})")));
    EXPECT_FALSE(target.matches(Json::parse(R"({"address": "0x1f"})")));
}

TEST(Geometry, TakesWholeNumbersWithSidesOfOneTo16384) {
    struct Case {
        const char* window;
        bool valid;
    };
    const Case cases[] = {
        {R"({"at": [-1920, 0], "size": [16384, 1]})", true},
        {R"({"at": [1, 2, 3], "size": [800, 600, 9]})", true},
        {R"({"at": [0, 0], "size": [16385, 600]})", false},
        {R"({"at": [0, 0], "size": [0, 600]})", false},
        {R"({"at": [0, 0], "size": [800, -1]})", false},
        {R"({"at": [10.5, 0], "size": [800, 600]})", false},
        {R"({"at": [10.0, 0], "size": [800, 600]})", false},
        {R"({"at": [1e3, 0], "size": [800, 600]})", false},
        {R"({"at": [9223372036854775808, 0], "size": [800, 600]})", false},
        {R"({"at": [0], "size": [800, 600]})", false},
        {R"({"at": {"x": 0, "y": 0}, "size": [800, 600]})", false},
        {R"({"size": [800, 600]})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Geometry::from_window(Json::parse(c.window)).has_value(), c.valid) << c.window;

    auto g = Geometry::from_window(Json::parse(R"({"at": [-9223372036854775808, 5], "size": [3, 4]})"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(g->height, 4);
}

TEST(WindowPid, IsANonNegativeWholeNumber) {
    EXPECT_EQ(window_pid(Json::parse(R"({"pid": 0})")), 0u);
    EXPECT_EQ(window_pid(Json::parse(R"({"pid": 1234})")), 1234u);
    for (const char* refused : {R"({"pid": -1})", R"({"pid": "1234"})", R"({"pid": 12.5})", R"({})"})
        EXPECT_EQ(window_pid(Json::parse(refused)), std::nullopt) << refused;
}

TEST(WindowIdentity, ReadsStringsOnlyAndWritesItsPublicForm) {
    Geometry g{-1920, 0, 800, 600};
    auto identity = WindowIdentity::from_window(Json::parse(R"({"address": "0x1f", "class": "foot", "title": 5})"), g);
    EXPECT_EQ(identity.title, "");
    EXPECT_EQ(dump_compact(identity.public_value()),
              R"({"address":"0x1f","at":[-1920,0],"class":"foot","size":[800,600],"title":""})");
}

class FindWindow : public ::testing::Test {
protected:
    FindWindow() {
        desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})",
                         R"({"address": "0x2b", "class": "chromium", "title": "first", "pid": 8})",
                         R"({"address": "0x2b", "class": "chromium", "title": "second", "pid": 9})"});
    }
    std::optional<Json> find(const char* address, const char* cls) {
        return block_on(find_window(Target{address, cls}, 5s));
    }
    std::size_t runs() const { return desktop.calls_of("hyprctl").size(); }

    test::StandIns desktop{{"hyprctl"}};
};

TEST_F(FindWindow, AFocusedTargetNeedsNoClientList) {
    desktop.active("0x1a");
    auto window = find("0x1a", "foot");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["pid"], 7);
    EXPECT_EQ(desktop.calls_of("hyprctl"), (std::vector<std::vector<std::string>>{{"activewindow", "-j"}}));
}

TEST_F(FindWindow, AnUnfocusedTargetIsTheFirstMatchOfTheClientList) {
    desktop.active("0x1a");
    auto window = find("0x2b", "chromium");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["title"], "first");
    EXPECT_EQ(desktop.calls_of("hyprctl"),
              (std::vector<std::vector<std::string>>{{"activewindow", "-j"}, {"clients", "-j"}}));
}

TEST_F(FindWindow, AClosedTargetIsNotFoundAfterTwoRuns) {
    desktop.active("0x1a");
    EXPECT_EQ(find("0x3c", "foot"), std::nullopt);
    EXPECT_EQ(runs(), 2u);
}

TEST_F(FindWindow, OutputThatIsNotOneJsonValueCountsAsNone) {
    desktop.fixture("hyprctl.activewindow.out", R"({"address": "0x1a", "class": "foot"} trailing)");
    EXPECT_EQ((*find("0x1a", "foot"))["pid"], 7) << "found through the client list";
    desktop.fixture("hyprctl.clients.out", "not json");
    EXPECT_EQ(find("0x1a", "foot"), std::nullopt);
    desktop.fixture("hyprctl.clients.status", "1");
    desktop.fixture("hyprctl.clients.out", R"([{"address": "0x1a", "class": "foot"}])");
    EXPECT_EQ(find("0x1a", "foot"), std::nullopt) << "a failed run's output is not read";
}

}  // namespace
}  // namespace kivo::collected_context

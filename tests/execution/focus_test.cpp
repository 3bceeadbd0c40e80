// Focus or launch: which window belongs to an application, and the hyprctl
// and gio runs that focus it or start the application.

#include "execution/focus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "run_desk.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;

Json match(std::optional<std::string> wm_class, Json webapp = nullptr) {
    return Json{{"desktop_id", "org.example.Editor.desktop"},
                {"name", "Text Editor"},
                {"startup_wm_class", wm_class ? Json(*wm_class) : Json(nullptr)},
                {"webapp", std::move(webapp)}};
}

Json client(std::string address, std::string cls, Json rank = nullptr, std::string initial = "") {
    Json c{{"address", std::move(address)}, {"class", std::move(cls)}, {"title", "Editor"}};
    if (!initial.empty()) c["initialClass"] = initial;
    if (!rank.is_null()) c["focusHistoryID"] = rank;
    return c;
}

TEST(ClassMatchesIdentifier, ClassNamesTheApplication) {
    struct Case {
        const char* window_class;
        bool matches;
    };
    const Case cases[] = {
        {"org.example.Editor.desktop", true}, {"org.example.editor", true}, {"ORG.EXAMPLE.EDITOR.desktop", true},
        {"text editor", true},                {"Text Editor.desktop", true}, {"org.example", false},
        {"Editor", false},                    {"", false},                   {"Text Editor.DESKTOP", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(class_matches_identifier(c.window_class, "org.example.Editor.desktop", "Text Editor"), c.matches)
            << c.window_class;
    EXPECT_TRUE(class_matches_identifier("", "", "x"));
    EXPECT_TRUE(class_matches_identifier("", ".desktop", "x"));
}

TEST(SelectMatchingClient, PicksTheMostRecentWindowOfTheApplication) {
    const Json webapp{{"host", "Mail.Example.org"}, {"path", "/"}};
    struct Case {
        const char* name;
        Json window_match;
        Json clients;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"class, case ignored", match("Editor"), Json::array({client("0x1a", "editor")}), "0x1a"},
        {"initial class", match("Editor"), Json::array({client("0x1a", "other", nullptr, "EDITOR")}), "0x1a"},
        {"startup class only", match("Editor"),
         Json::array({client("0x1a", "org.example.Editor"), client("0x1b", "Editor2")}), std::nullopt},
        {"titles never", match("Gedit"), Json::array({client("0x1a", "x")}), std::nullopt},
        {"most recent", match("Editor"), Json::array({client("0x1a", "Editor", 3), client("0x1b", "Editor", 1)}),
         "0x1b"},
        {"equal ranks: smaller address", match("Editor"),
         Json::array({client("0x2", "Editor"), client("0x10", "Editor")}), "0x10"},
        {"negative and fractional ranks count as none", match("Editor"),
         Json::array({client("0x1a", "Editor", -1), client("0x1b", "Editor", 0.5), client("0x1c", "Editor", 9)}),
         "0x1c"},
        {"desktop id without a startup class", match(std::nullopt),
         Json::array({client("0x1a", "firefox"), client("0x1b", "ORG.EXAMPLE.EDITOR")}), "0x1b"},
        {"web app", match(std::nullopt, webapp),
         Json::array({client("0x1a", "chromium-mail.example.org__u"), client("0x1b", "brave-browser"),
                      client("0x1c", "chromium-mail.example.org__-Default")}),
         "0x1c"},
        {"web app without a profile", match(std::nullopt, webapp),
         Json::array({client("0x1a", "brave-mail.example.org__")}), "0x1a"},
        {"web app key is exact", match(std::nullopt, webapp),
         Json::array({client("0x1a", "brave-Mail.example.org__")}), std::nullopt},
        {"bad addresses", match("Editor"),
         Json::array({client("0xZZ", "Editor", 0), client("1a", "Editor", 0), client("0x", "Editor", 0),
                      client("0x1a\" })", "Editor", 0), client("0x1a\" }) hl.dsp.exit()", "Editor", 0)}),
         std::nullopt},
        {"no desktop id", Json{{"name", "Editor"}, {"startup_wm_class", "Editor"}},
         Json::array({client("0x1a", "Editor")}), std::nullopt},
        {"not an object", Json::array(), Json::array({client("0x1a", "Editor")}), std::nullopt},
        {"clients without fields", match("Editor"), Json::array({Json::object(), Json(7), client("0x1a", "Editor")}),
         "0x1a"},
    };
    for (const auto& c : cases) EXPECT_EQ(select_matching_client(c.clients, c.window_match), c.chosen) << c.name;
}

struct LaunchDesk : RunDesk {
    Json launch(CancelFlag cancel = nullptr) {
        return block_on(launch_or_focus_app(*catalog.paths.gio, editor_file.string(), *catalog.paths.hyprctl,
                                            match("Editor"), std::move(cancel)));
    }
    std::string failure() {
        return error_of(launch_or_focus_app(*catalog.paths.gio, editor_file.string(), *catalog.paths.hyprctl,
                                            match("Editor"), nullptr));
    }
    std::vector<std::vector<std::string>> calls() const { return desktop.calls(); }
};

TEST(LaunchOrFocus, FocusesTheChosenWindow) {
    LaunchDesk desk;
    desk.desktop.clients({R"({"address": "0x1a", "class": "Editor", "focusHistoryID": 3})",
                          R"({"address": "0x1b", "class": "editor", "focusHistoryID": 1})",
                          R"({"address": "0x1c", "class": "foot", "focusHistoryID": 0})"});
    auto result = desk.launch();
    EXPECT_EQ(dump_compact(result),
              R"({"action":"focused","exit_code":0,"ok":true,"status":"completed","stderr":"","stdout":"ok\n"})");
    EXPECT_EQ(desk.calls(), (std::vector<std::vector<std::string>>{
                                {"hyprctl", "clients", "-j"},
                                {"hyprctl", "dispatch", R"(hl.dsp.focus({ window = "address:0x1b" }))"}}));
    EXPECT_EQ(desk.desktop.state("hyprctl.active"), "0x1b\n");

    desk.desktop.fixture("hyprctl.dispatch.focus.out", "error: no such window");
    EXPECT_EQ(desk.failure(), "Hyprland focus dispatch failed");
    desk.desktop.fixture("hyprctl.dispatch.focus.out", "");
    EXPECT_EQ(desk.launch()["action"], "focused");
    desk.desktop.fixture("hyprctl.dispatch.focus.status", "1");
    EXPECT_EQ(desk.failure(), "Hyprland focus dispatch failed");
}

TEST(LaunchOrFocus, ClientQueryFailures) {
    LaunchDesk desk;
    const std::pair<std::string, std::string> cases[] = {
        {"\n", "Hyprland client query returned invalid JSON"},
        {"[{\"address\": \"0x1a\",", "Hyprland client query returned invalid JSON"},
        {"{}", "Hyprland client query returned a non-array"},
        {"[" + std::string(70'000, ' ') + "]", "Hyprland client query failed"},
    };
    for (const auto& [output, error] : cases) {
        desk.desktop.fixture("hyprctl.clients.out", output);
        EXPECT_EQ(desk.failure(), error) << output.substr(0, 20);
    }
    desk.desktop.fixture("hyprctl.clients.out", "[]");
    desk.desktop.fixture("hyprctl.clients.status", "1");
    EXPECT_EQ(desk.failure(), "Hyprland client query failed");
    for (const auto& call : desk.calls()) EXPECT_EQ(call[0], "hyprctl");
}

TEST(LaunchOrFocus, LaunchesWithoutAWindow) {
    LaunchDesk desk;
    desk.desktop.clients({R"({"address": "0x1c", "class": "foot"})"});
    desk.desktop.fixture("gio.launch.apply/hyprctl.clients.out",
                         "[\n{\"address\": \"0x2a\", \"class\": \"Editor\", \"focusHistoryID\": 0}\n]\n");
    auto result = desk.launch();
    EXPECT_EQ(result["action"], "launched");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(desk.calls().back(), (std::vector<std::string>{"gio", "launch", desk.editor_file.string()}));
    // Its window has appeared: the next call focuses it.
    EXPECT_EQ(desk.launch()["action"], "focused");
    EXPECT_EQ(desk.desktop.state("hyprctl.focused"), "0x2a\n");

    // A failed launch is still the launch's outcome.
    desk.desktop.clients({});
    desk.desktop.fixture("gio.launch.status", "1");
    auto failed = desk.launch();
    EXPECT_EQ(failed["action"], "launched");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["exit_code"], 1);
}

TEST(LaunchOrFocus, Cancelled) {
    LaunchDesk desk;
    desk.desktop.clients({R"({"address": "0x1a", "class": "Editor"})"});
    Flag before;
    before.raise();
    EXPECT_EQ(dump_compact(desk.launch(before.get())), R"({"ok":false,"status":"cancelled"})");
    EXPECT_TRUE(desk.calls().empty());

    // During the client query: its record, and nothing more runs.
    Flag during;
    desk.desktop.fixture("hyprctl.clients.delay", "30");
    std::jthread raiser([&] {
        if (desk.desktop.wait_for_calls("hyprctl", 1, 20s)) during.raise();
    });
    EXPECT_EQ(dump_compact(desk.launch(during.get())),
              R"({"exit_code":null,"ok":false,"status":"cancelled","stderr":"","stdout":""})");
    EXPECT_EQ(desk.calls(), (std::vector<std::vector<std::string>>{{"hyprctl", "clients", "-j"}}));
}

}  // namespace
}  // namespace kivo::execution

// The keyboard of the Hyprland stand-in (hyprland-lua/keys.lua): which binds
// a key edge fires in which submap, under the key rules of Hyprland 0.56.2
// and of main, and that it keeps Hyprland's submap rules together with the
// hyprctl stand-in: a key's release is matched in the submap current at its
// press. Hyprland's own keybind tests (hyprtester) pass through it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stand-ins/hyprland_keys.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::test {
namespace {

// A configuration with a submap of each kind: "mine" (entered and left by
// binds), "once" (left after any of its binds), "trap" (a catchall),
// "empty" (no bind: never registered) and "nowhere" (never defined).
const char* const kConfiguration = R"(
hl.bind("SUPER + E", hl.dsp.exec_cmd("echo pressed"))
hl.bind("SUPER + E", hl.dsp.exec_cmd("echo released"), { release = true })
hl.bind("Super_L", hl.dsp.exec_cmd("echo super up"), { release = true, ignore_mods = true, non_consuming = true })
hl.bind("F1", hl.dsp.exec_cmd("echo everywhere"), { submap_universal = true })
hl.bind("F2", function() hl.exec_cmd("echo in [" .. hl.get_current_submap() .. "]") end, { submap_universal = true })
hl.bind("MOD3 + H", hl.dsp.exec_cmd("echo hyper"))
hl.bind("ALT + K", hl.dsp.exec_cmd("echo k pressed"), { transparent = true })
hl.bind("ALT + K", hl.dsp.exec_cmd("echo k released"), { release = true, transparent = true })
hl.bind("Alt_L", hl.dsp.exec_cmd("echo alt up"), { release = true, ignore_mods = true, non_consuming = true, transparent = true })
hl.bind("SUPER + M", hl.dsp.submap("mine"))
hl.bind("SUPER + N", hl.dsp.submap("nowhere"))
hl.bind("SUPER + O", hl.dsp.submap("once"))
hl.bind("SUPER + T", hl.dsp.submap("trap"))
hl.define_submap("mine", function()
  hl.bind("E", hl.dsp.exec_cmd("echo mine"))
  hl.bind("Escape", function()
    hl.dispatch(hl.dsp.submap("reset"))
    hl.exec_cmd("echo left")
  end)
end)
hl.define_submap("empty", function() end)
hl.define_submap("once", "reset", function()
  hl.bind("X", hl.dsp.exec_cmd("echo once"))
end)
hl.define_submap("trap", function()
  hl.bind("catchall", hl.dsp.exec_cmd("echo caught"))
  hl.bind("Escape", hl.dsp.submap("reset"))
end)
)";

// An event as "<what>:<its gist>": "exec:<output>" (status 0 only),
// "submap:<name>=<reply>", "window:<edge>".
std::vector<std::string> gist(const std::vector<KeyEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.what == "exec") out.push_back("exec:" + (e.result == "0" ? e.output : "status " + e.result));
        else if (e.what == "submap") out.push_back("submap:" + e.arg + "=" + e.result);
        else out.push_back(e.what + ":" + e.edge);
    }
    return out;
}

struct KeyboardTest : ::testing::TestWithParam<HyprlandRules> {
    KeyboardTest() { write_file(desktop.state_dir() / "hyprland.lua", kConfiguration); }
    bool main() const { return GetParam() == HyprlandRules::Main; }
    StandIns desktop{{"hyprctl"}};
};

TEST_P(KeyboardTest, AnEdgeFiresOnlyTheBindsOfTheSubmapInForce) {
    struct Case {
        const char* name;
        std::string submap;  // in force before the edges
        std::string edges;
        std::vector<std::string> events;
        std::string after;  // the submap afterwards
        std::optional<std::vector<std::string>> events_on_main;  // when main differs
    };
    const Case cases[] = {
        // Super is held when the chord's release runs, so its own release
        // bind is shadowed: Super's release runs nothing.
        {"a chord held and let go, key first", "default", "+Super_L +e -e -Super_L",
         {"window:+Super_L", "exec:pressed", "exec:released", "window:-Super_L"}, "default"},
        // 0.56.2 matches the key's release with the modifiers held at the
        // release; main with those of its press, but once Super is up the
        // held key would fire the release bind, which shadows it.
        {"Super let go first: neither Super's release nor the key's runs anything", "default",
         "+Super_L +e -Super_L -e", {"window:+Super_L", "exec:pressed", "window:-Super_L"}, "default"},
        // transparent binds are never shadowed. Alt let go first: 0.56.2
        // runs Alt's release bind, main the key's (matched with the
        // modifiers of its press), while it holds Alt's for a partial match
        // as long as the key is down.
        {"transparent binds, Alt let go first", "default", "+Alt_L +k -Alt_L -k",
         {"window:+Alt_L", "exec:k pressed", "window:-Alt_L", "exec:alt up"}, "default",
         std::vector<std::string>{"window:+Alt_L", "exec:k pressed", "window:-Alt_L", "exec:k released"}},
        {"transparent binds, the key let go first", "default", "+Alt_L +k -k -Alt_L",
         {"window:+Alt_L", "exec:k pressed", "exec:k released", "window:-Alt_L", "exec:alt up"}, "default"},
        {"a modifier pressed after the key does not count for its release", "default", "+e +Super_L -e -Super_L",
         {"window:+e", "window:+Super_L", "window:-e", "window:-Super_L"}, "default"},
        {"Super alone: its release bind", "default", "+Super_L -Super_L",
         {"window:+Super_L", "window:-Super_L", "exec:super up"}, "default"},
        {"the same keys in another submap reach the window", "mine", "+Super_L +e -e -Super_L",
         {"window:+Super_L", "window:+e", "window:-e", "window:-Super_L"}, "mine"},
        {"that submap's own bind", "mine", "+e -e", {"exec:mine"}, "mine"},
        {"a universal bind fires in any submap", "mine", "+F1 -F1", {"exec:everywhere"}, "mine"},
        {"a bind's function reads the submap current", "mine", "+F2 -F2", {"exec:in [mine]"}, "mine"},
        {"the default submap reads as empty", "default", "+F2 -F2", {"exec:in []"}, "default"},
        // Super went down in the default submap and comes up there (its
        // release bind shadowed there by the bind that held it).
        {"a bind's switch counts for the next edge", "default", "+Super_L +m -m -Super_L +e -e",
         {"window:+Super_L", "submap:mine=ok", "window:-Super_L", "exec:mine"}, "mine"},
        {"a function leaves the submap", "mine", "+Escape -Escape +e -e",
         {"submap:reset=ok", "exec:left", "window:+e", "window:-e"}, "default"},
        {"no way into a submap that was never defined", "default", "+Super_L +n -n -Super_L",
         {"window:+Super_L",
          "submap:nowhere=Cannot set submap nowhere, submap doesn't exist (wasn't registered!)",
          "window:-Super_L"},
         "default"},
        {"a submap with a reset leaves after its bind", "default", "+Super_L +o -o -Super_L +x -x",
         {"window:+Super_L", "submap:once=ok", "window:-Super_L", "submap:reset=ok", "exec:once"},
         "default"},
        // 0.56.2 keeps the binds in the order they were made, and a catchall
        // made first fires with the bind after it.
        {"a catchall takes what nothing else matches", "trap", "+q -q +Escape -Escape",
         {"exec:caught", "submap:reset=ok", "exec:caught"}, "default",
         std::vector<std::string>{"exec:caught", "submap:reset=ok"}},
        {"Caps Lock is no Hyper without the keyboard options", "default", "+Caps_Lock -Caps_Lock +h -h",
         {"window:+Caps_Lock", "window:-Caps_Lock", "window:+h", "window:-h"}, "default"},
    };
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", GetParam());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.submap(c.submap);
        EXPECT_EQ(gist(keys.send(c.edges)), main() && c.events_on_main ? *c.events_on_main : c.events);
        EXPECT_EQ(desktop.current_submap(), c.after);
    }
}

TEST_P(KeyboardTest, CapsLockIsHyperWhenTheKeyboardOptionsSaySo) {
    desktop.fixture("hyprland.kb_options", "caps:hyper,hyper:mod3\n");
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", GetParam());
    EXPECT_EQ(gist(keys.send("+Caps_Lock +h -h -Caps_Lock")),
              (std::vector<std::string>{"window:+Caps_Lock", "exec:hyper", "window:-Caps_Lock"}));
}

TEST_P(KeyboardTest, AChangeOfSubmapThroughHyprctlCountsForTheKeysPressedAfterIt) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", GetParam());
    EXPECT_EQ(gist(keys.send("+Super_L +e")), (std::vector<std::string>{"window:+Super_L", "exec:pressed"}));
    auto reply = run({"hyprctl", "dispatch", R"(hl.dsp.submap("mine"))"});
    EXPECT_EQ(reply.out, "ok\n");
    // The keys that went down in the default submap come up there: its
    // release bind fires, though "mine" is current and holds none (Super's
    // own is shadowed: Super was held as the chord's release ran).
    EXPECT_EQ(gist(keys.send("-e -Super_L")), (std::vector<std::string>{"exec:released", "window:-Super_L"}));
    // A key pressed now goes down, and comes up, in "mine".
    EXPECT_EQ(gist(keys.send("+Super_L +e -e -Super_L")),
              (std::vector<std::string>{"window:+Super_L", "window:+e", "window:-e", "window:-Super_L"}));
    EXPECT_EQ(desktop.current_submap(), "mine");
    // The edges of every run are in the log, in order.
    EXPECT_EQ(StandIns::lines(desktop.state("hyprland.keys.log")).size(), 8u);
}

// Hyprland keeps the configuration's Lua state from one key edge to the next,
// between the keyboard's runs too, until it reloads; it hands every key edge
// to the handlers of "input.keyboard.key" before its binds see it, and every
// switch of submap to those of "keybinds.submap".
TEST_P(KeyboardTest, TheConfigurationKeepsItsLuaStateUntilAReload) {
    write_file(desktop.state_dir() / "state.lua", R"(
local edges, last = 0, ""
hl.on("input.keyboard.key", function(code, _, state)
  edges = edges + 1
  last = code .. "/" .. state
end)
hl.on("keybinds.submap", function(name) hl.exec_cmd("echo [" .. name .. "] after " .. edges) end)
hl.bind("F3", function() hl.exec_cmd("echo " .. edges .. " " .. last) end)
hl.bind("F4", function() hl.exec_cmd("echo " .. edges .. " " .. last) end, { release = true, non_consuming = true })
hl.define_submap("mine", function()
  hl.bind("F3", function() hl.exec_cmd("echo mine " .. edges) end)
end)
)");
    HyprlandKeys keys(desktop, desktop.state_dir() / "state.lua", GetParam());
    EXPECT_EQ(gist(keys.send("+F3")), (std::vector<std::string>{"exec:1 69/1"}));
    EXPECT_EQ(gist(keys.send("-F3 +a")), (std::vector<std::string>{"window:+a"}));
    EXPECT_EQ(gist(keys.send("-a +F4 -F4")),
              (std::vector<std::string>{"window:-a", "window:+F4", "window:-F4", "exec:6 70/0"}));
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.submap("mine"))"}).out, "ok\n");
    EXPECT_EQ(gist(keys.send("+F3 -F3")), (std::vector<std::string>{"exec:[mine] after 6", "exec:mine 7"}));
    // A reload starts the configuration afresh; the submap stays.
    EXPECT_EQ(run({"hyprctl", "reload"}).status, 0);
    EXPECT_EQ(gist(keys.send("+F3 -F3")), (std::vector<std::string>{"exec:mine 1"}));
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.submap("reset"))"}).out, "ok\n");
    EXPECT_EQ(gist(keys.send("+F3")), (std::vector<std::string>{"exec:[] after 2", "exec:3 69/1"}));
    EXPECT_EQ(gist(keys.send("-F3")), (std::vector<std::string>{}));
}

TEST_P(KeyboardTest, HyprctlEntersOnlyTheSubmapsTheConfigurationRegisters) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", GetParam());
    EXPECT_EQ(desktop.state("hyprctl.submaps"), "mine\nonce\ntrap\n") << "empty holds no bind";
    struct Case {
        std::string name, reply, after;
    };
    const Case cases[] = {
        {"mine", "ok", "mine"},
        {"empty", "Cannot set submap empty, submap doesn't exist (wasn't registered!)", "mine"},
        {"kivo_recording", "Cannot set submap kivo_recording, submap doesn't exist (wasn't registered!)", "mine"},
        {"default", "Cannot set submap default, submap doesn't exist (wasn't registered!)", "mine"},
        {"reset", "ok", "default"},
    };
    for (const auto& c : cases) {
        auto r = run({"hyprctl", "dispatch", R"(hl.dsp.submap(")" + c.name + R"("))"});
        EXPECT_EQ(r.out, c.reply + "\n") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(desktop.current_submap(), c.after) << c.name;
    }
}

TEST_P(KeyboardTest, RefusesKeysItDoesNotKnowOrThatAreNotWhereTheEdgeSays) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", GetParam());
    const std::string driver = (stand_ins_dir() / "hyprland-lua" / "keys.lua").string();
    const std::string config = (desktop.state_dir() / "hyprland.lua").string();
    for (const auto& edges : std::vector<std::vector<std::string>>{{"+Hyper"}, {"e"}, {"-e"}, {"+e", "+e"}}) {
        std::vector<std::string> argv = {"lua5.4", driver, rules_name(GetParam()), config};
        argv.insert(argv.end(), edges.begin(), edges.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << edges.back();
        EXPECT_NE(r.err, "") << edges.back();
        std::filesystem::remove(desktop.state_dir() / "hyprland.held");
    }
    // A configuration Hyprland would refuse does not load.
    write_file(desktop.state_dir() / "bad.lua", R"(hl.bind("E + SUPER", hl.dsp.exec_cmd("x")))");
    auto r = run({"lua5.4", driver, rules_name(GetParam()), (desktop.state_dir() / "bad.lua").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("modifiers come before one key"), std::string::npos) << r.err;
    // What it does not model it refuses, rather than guess: a chord of two
    // keys, a bind with an option whose rule is not ported, a rule set it
    // does not know.
    const std::pair<std::string, std::string> refused[] = {
        {R"(hl.bind("SUPER + Q + K", hl.dsp.exec_cmd("x")))", "modifiers come before one key"},
        {R"(hl.bind("SUPER + K", hl.dsp.exec_cmd("x"), { long_press = true }))", "long_press"},
        {R"(hl.bind("SUPER + K", hl.dsp.exec_cmd("x"), { repeating = true }))", "repeating"},
        {R"(hl.bind("SUPER + K", hl.dsp.exec_cmd("x"), { click = true }))", "click"},
        {R"(hl.bind("SUPER + K", hl.dsp.exec_cmd("x"), { auto_consuming = true }))", "auto_consuming"},
        {R"(hl.bind("SUPER + K", hl.dsp.exec_cmd("x"), { device = { list = { "kbd" } } }))", "device"},
    };
    for (const auto& [lua, word] : refused) {
        write_file(desktop.state_dir() / "bad.lua", lua);
        r = run({"lua5.4", driver, rules_name(GetParam()), (desktop.state_dir() / "bad.lua").string(), "+e", "-e"});
        EXPECT_EQ(r.status, 1) << lua;
        EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
    }
    std::filesystem::remove(desktop.state_dir() / "hyprland.held");
    r = run({"lua5.4", driver, "0.55", config, "+e", "-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("0.56.2|main"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Rules, KeyboardTest, ::testing::Values(HyprlandRules::Release0562, HyprlandRules::Main),
                         [](const auto& info) { return info.param == HyprlandRules::Main ? "Main" : "Release0562"; });

// Hyprland's own keybind tests (hyprtester/src/tests/main/keybinds.cpp, at
// each version's commit), through the keyboard under the rule set of the
// version they come from. The configuration is the part of hyprtester's
// test.lua they use (its submaps, SUPER as mainMod, a terminal whose start
// is an echo; its mouse binds left out), plus the binds the test adds. An
// edge's @<modifiers> is the modifier state the test plugin sets with it
// (keybind(pressed, modifier, key)); a bind's function that counts is an
// echo here, and the flag file a test awaits is an echo's output.
const char* const kHyprtesterSubmaps = R"(
hl.bind("SUPER + u", hl.dsp.submap("submap1"))
hl.define_submap("submap1", function()
    hl.bind("u", hl.dsp.submap("submap2"))
    hl.bind("SUPER + u", hl.dsp.submap("submap3"))
    hl.bind("i", hl.dsp.submap("submap3"))
    hl.bind("o", hl.dsp.exec_cmd("echo terminal"))
    hl.bind("p", hl.dsp.submap("reset"))
end)
hl.define_submap("submap2", "submap1", function()
    hl.bind("o", hl.dsp.exec_cmd("echo terminal"))
end)
hl.define_submap("submap3", "reset", function()
    hl.bind("o", hl.dsp.exec_cmd("echo terminal"))
end)
)";

struct HyprtesterStep {
    std::string edges;
    std::vector<std::string> events;  // as gist() gives them
    std::string submap;               // afterwards
};

struct HyprtesterCase {
    const char* name;
    std::vector<HyprlandRules> rules;  // the versions whose hyprtester holds it
    std::string binds;                 // what the test adds to the configuration
    std::vector<HyprtesterStep> steps;
};

const std::vector<HyprlandRules> kBoth = {HyprlandRules::Release0562, HyprlandRules::Main};

const HyprtesterCase kHyprtester[] = {
    {"bind", kBoth, R"(hl.bind('SUPER + Y', hl.dsp.exec_cmd('echo flag')))",
     {{"+y@SUPER", {"exec:flag"}, "default"}, {"-y@", {}, "default"}}},
    {"bindKey", kBoth, R"(hl.bind('Y', hl.dsp.exec_cmd('echo flag')))",
     {{"+y@", {"exec:flag"}, "default"}, {"-y@", {}, "default"}}},
    {"submap", kBoth, "",
     {// submap 1 no resets
      {"+u@SUPER -u@SUPER", {"submap:submap1=ok"}, "submap1"},
      {"+o@ -o@", {"exec:terminal"}, "submap1"},
      // submap 2 resets to submap 1
      {"+u@ -u@", {"submap:submap2=ok"}, "submap2"},
      {"+o@ -o@", {"submap:submap1=ok", "exec:terminal"}, "submap1"},
      // submap 3 resets to default
      {"+i@ -i@", {"submap:submap3=ok"}, "submap3"},
      {"+o@ -o@", {"submap:reset=ok", "exec:terminal"}, "default"},
      // submap 1 reset via keybind
      {"+u@SUPER -u@SUPER", {"submap:submap1=ok"}, "submap1"},
      {"+p@ -p@", {"submap:reset=ok"}, "default"},
      // submap 1 with identical keybind bound inside it
      {"+u@SUPER -u@SUPER", {"submap:submap1=ok"}, "submap1"},
      {"+u@SUPER -u@SUPER", {"submap:submap3=ok"}, "submap3"},
      {"+o@ -o@", {"submap:reset=ok", "exec:terminal"}, "default"}}},
    {"submapUniversal", kBoth, R"(hl.bind('SUPER + Y', hl.dsp.exec_cmd('echo flag'), { submap_universal = true }))",
     {// keybind works on default submap
      {"+y@SUPER -y@SUPER", {"exec:flag"}, "default"},
      // keybind works on submap1
      {"+u@SUPER -u@SUPER", {"submap:submap1=ok"}, "submap1"},
      {"+y@SUPER -y@SUPER", {"exec:flag"}, "submap1"},
      // reset to default submap
      {"+p@ -p@", {"submap:reset=ok"}, "default"}}},
    {"modifierReleaseBindShadowing",
     {HyprlandRules::Main},
     R"(hl.bind('ALT + ALT_L', hl.dsp.exec_cmd('echo alt release'), { release = true })
hl.bind('ALT + P', hl.dsp.exec_cmd('echo alt p')))",
     {{"+Alt_L@", {"window:+Alt_L@"}, "default"},
      {"+p@ALT", {"exec:alt p"}, "default"},
      // Alt let go after P fired: its release bind stays shadowed.
      {"-p@ALT -Alt_L@", {"window:-Alt_L@"}, "default"},
      {"+Alt_L@ -Alt_L@", {"window:+Alt_L@", "window:-Alt_L@", "exec:alt release"}, "default"}}},
};

TEST(HyprtesterKeybinds, PassUnderTheRulesOfTheirVersion) {
    for (const auto& c : kHyprtester) {
        for (auto rules : c.rules) {
            SCOPED_TRACE(std::string(c.name) + " under " + rules_name(rules));
            StandIns desktop{{"hyprctl"}};
            write_file(desktop.state_dir() / "hyprland.lua", std::string(kHyprtesterSubmaps) + c.binds + "\n");
            HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua", rules);
            for (const auto& step : c.steps) {
                SCOPED_TRACE(step.edges);
                EXPECT_EQ(gist(keys.send(step.edges)), step.events);
                EXPECT_EQ(desktop.current_submap(), step.submap);
            }
        }
    }
}

}  // namespace
}  // namespace kivo::test

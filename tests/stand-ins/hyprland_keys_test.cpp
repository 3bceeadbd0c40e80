// The keyboard of the Hyprland stand-in (hyprland-lua/keys.lua): which binds
// a key edge fires in which submap, and that it keeps Hyprland's submap
// rules together with the hyprctl stand-in: a key's release is matched in
// the submap current at its press, with the modifiers held at its press.

#include <gtest/gtest.h>

#include <string>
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

struct KeyboardTest : ::testing::Test {
    KeyboardTest() { write_file(desktop.state_dir() / "hyprland.lua", kConfiguration); }
    StandIns desktop{{"hyprctl"}};
};

TEST_F(KeyboardTest, AnEdgeFiresOnlyTheBindsOfTheSubmapInForce) {
    struct Case {
        const char* name;
        std::string submap;  // in force before the edges
        std::string edges;
        std::vector<std::string> events;
        std::string after;  // the submap afterwards
    };
    const Case cases[] = {
        {"a chord held and let go, key first", "default", "+Super_L +e -e -Super_L",
         {"window:+Super_L", "exec:pressed", "exec:released", "window:-Super_L", "exec:super up"}, "default"},
        {"Super let go first: the key's release keeps the modifiers of its press", "default",
         "+Super_L +e -Super_L -e",
         {"window:+Super_L", "exec:pressed", "window:-Super_L", "exec:super up", "exec:released"}, "default"},
        {"a modifier pressed after the key does not count for its release", "default", "+e +Super_L -e -Super_L",
         {"window:+e", "window:+Super_L", "window:-e", "window:-Super_L", "exec:super up"}, "default"},
        {"the same keys in another submap reach the window", "mine", "+Super_L +e -e -Super_L",
         {"window:+Super_L", "window:+e", "window:-e", "window:-Super_L"}, "mine"},
        {"that submap's own bind", "mine", "+e -e", {"exec:mine"}, "mine"},
        {"a universal bind fires in any submap", "mine", "+F1 -F1", {"exec:everywhere"}, "mine"},
        {"a bind's function reads the submap current", "mine", "+F2 -F2", {"exec:in [mine]"}, "mine"},
        {"the default submap reads as empty", "default", "+F2 -F2", {"exec:in []"}, "default"},
        {"a bind's switch counts for the next edge; Super is let go where it went down", "default",
         "+Super_L +m -m -Super_L +e -e",
         {"window:+Super_L", "submap:mine=ok", "window:-Super_L", "exec:super up", "exec:mine"}, "mine"},
        {"a function leaves the submap", "mine", "+Escape -Escape +e -e",
         {"submap:reset=ok", "exec:left", "window:+e", "window:-e"}, "default"},
        {"no way into a submap that was never defined", "default", "+Super_L +n -n -Super_L",
         {"window:+Super_L",
          "submap:nowhere=Cannot set submap nowhere, submap doesn't exist (wasn't registered!)",
          "window:-Super_L", "exec:super up"},
         "default"},
        {"a submap with a reset leaves after its bind", "default", "+Super_L +o -o -Super_L +x -x",
         {"window:+Super_L", "submap:once=ok", "window:-Super_L", "exec:super up", "submap:reset=ok", "exec:once"},
         "default"},
        {"a catchall takes what nothing else matches", "trap", "+q -q +Escape -Escape",
         {"exec:caught", "submap:reset=ok"}, "default"},
        {"Caps Lock is no Hyper without the keyboard options", "default", "+Caps_Lock -Caps_Lock +h -h",
         {"window:+Caps_Lock", "window:-Caps_Lock", "window:+h", "window:-h"}, "default"},
    };
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.submap(c.submap);
        EXPECT_EQ(gist(keys.send(c.edges)), c.events);
        EXPECT_EQ(desktop.current_submap(), c.after);
    }
}

TEST_F(KeyboardTest, CapsLockIsHyperWhenTheKeyboardOptionsSaySo) {
    desktop.fixture("hyprland.kb_options", "caps:hyper,hyper:mod3\n");
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua");
    EXPECT_EQ(gist(keys.send("+Caps_Lock +h -h -Caps_Lock")),
              (std::vector<std::string>{"window:+Caps_Lock", "exec:hyper", "window:-Caps_Lock"}));
}

TEST_F(KeyboardTest, AChangeOfSubmapThroughHyprctlCountsForTheKeysPressedAfterIt) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua");
    EXPECT_EQ(gist(keys.send("+Super_L +e")), (std::vector<std::string>{"window:+Super_L", "exec:pressed"}));
    auto reply = run({"hyprctl", "dispatch", R"(hl.dsp.submap("mine"))"});
    EXPECT_EQ(reply.out, "ok\n");
    // The keys that went down in the default submap come up there: its
    // release binds fire, though "mine" is current and holds none.
    EXPECT_EQ(gist(keys.send("-e -Super_L")),
              (std::vector<std::string>{"exec:released", "window:-Super_L", "exec:super up"}));
    // A key pressed now goes down, and comes up, in "mine".
    EXPECT_EQ(gist(keys.send("+Super_L +e -e -Super_L")),
              (std::vector<std::string>{"window:+Super_L", "window:+e", "window:-e", "window:-Super_L"}));
    EXPECT_EQ(desktop.current_submap(), "mine");
    // The edges of every run are in the log, in order.
    EXPECT_EQ(StandIns::lines(desktop.state("hyprland.keys.log")).size(), 9u);
}

TEST_F(KeyboardTest, HyprctlEntersOnlyTheSubmapsTheConfigurationRegisters) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua");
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

TEST_F(KeyboardTest, RefusesKeysItDoesNotKnowOrThatAreNotWhereTheEdgeSays) {
    HyprlandKeys keys(desktop, desktop.state_dir() / "hyprland.lua");
    const std::string driver = (stand_ins_dir() / "hyprland-lua" / "keys.lua").string();
    const std::string config = (desktop.state_dir() / "hyprland.lua").string();
    for (const auto& edges : std::vector<std::vector<std::string>>{{"+Hyper"}, {"e"}, {"-e"}, {"+e", "+e"}}) {
        std::vector<std::string> argv = {"lua5.4", driver, config};
        argv.insert(argv.end(), edges.begin(), edges.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << edges.back();
        EXPECT_NE(r.err, "") << edges.back();
        std::filesystem::remove(desktop.state_dir() / "hyprland.held");
    }
    // A configuration Hyprland would refuse does not load.
    write_file(desktop.state_dir() / "bad.lua", R"(hl.bind("E + SUPER", hl.dsp.exec_cmd("x")))");
    auto r = run({"lua5.4", driver, (desktop.state_dir() / "bad.lua").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("modifiers come before one key"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kivo::test

#pragma once
// A stand-in desktop for the shortcut tests: hyprctl answering a clean
// keyboard set-up (one "us" keyboard, no options, no binds) and a pgrep that
// finds no remapper. The one test that needs the real pgrep says so.

#include <string>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::shortcuts::testing {

inline Json keyboard(std::string name, std::string options, std::string layout = "us", std::string variant = "") {
    return Json{{"address", "0x1"}, {"name", name}, {"rules", ""}, {"model", ""}, {"layout", layout},
                {"variant", variant}, {"options", options}, {"active_keymap", "English (US)"}, {"main", true}};
}

inline Json devices(Json keyboards) { return Json{{"mice", Json::array()}, {"keyboards", std::move(keyboards)}}; }

inline Json bind(int modmask, std::string key, std::string description, std::string submap = "") {
    return Json{{"locked", false}, {"mouse", false}, {"release", false}, {"repeat", false},
                {"modmask", modmask},  {"submap", submap}, {"key", key},      {"keycode", 0},
                {"description", description}, {"dispatcher", "exec"}, {"arg", "true"}};
}

class CapsDesktop : public test::StandIns {
public:
    explicit CapsDesktop(bool stand_in_pgrep = true)
        : StandIns(stand_in_pgrep ? std::vector<std::string>{"hyprctl", "pgrep"} : std::vector<std::string>{"hyprctl"}) {
        fixture("pgrep.status", "1\n");
        global_options("[[EMPTY]]", "");
        keyboards(Json::array({keyboard("at-translated-set-2-keyboard", "")}));
        binds(Json::array());
    }

    void global_options(const std::string& kb_file, const std::string& kb_options) const {
        fixture("hyprctl.getoption.input:kb_file.out",
                Json{{"option", "input:kb_file"}, {"str", kb_file}, {"set", false}}.dump());
        fixture("hyprctl.getoption.input:kb_options.out",
                Json{{"option", "input:kb_options"}, {"str", kb_options}, {"set", true}}.dump());
    }
    void keyboards(const Json& list, const std::string& name = "hyprctl.devices.out") const {
        fixture(name, devices(list).dump());
    }
    void binds(const Json& list) const { fixture("hyprctl.binds.out", list.dump()); }
};

}  // namespace kivo::shortcuts::testing

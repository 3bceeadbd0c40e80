#pragma once
// The keyboard of the Hyprland stand-in from C++: key edges sent through the
// binds of a Hyprland configuration by hyprland-lua/keys.lua, with the state
// of a StandIns directory (the submap in force is the hyprctl stand-in's).
// README.md ("The keyboard") describes the driver.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::test {

// One line of the driver's log: what an edge did.
struct KeyEvent {
    std::string edge;    // "+e", "-Super_L"
    std::string submap;  // in force when the edge came
    std::string what;    // "exec", "submap" or "window" (the window got the edge)
    std::string arg;     // the command, or the submap switched to
    std::string result;  // the command's exit status, or Hyprland's reply to the switch
    std::string output;  // the command's output (standard output and error)
};

// Whose key handling the edges meet: the release 0.56.2's, or main's after
// its rewrite of the bind handling.
enum class HyprlandRules { Release0562, Main };

inline const char* rules_name(HyprlandRules rules) { return rules == HyprlandRules::Main ? "main" : "0.56.2"; }

class HyprlandKeys {
public:
    // Loads `configuration` (hyprland.lua, or a Kivo wrapper) as Hyprland
    // does at start: the hyprctl stand-in then knows the submaps it registers.
    HyprlandKeys(const StandIns& desktop, std::filesystem::path configuration, HyprlandRules rules)
        : desktop_(desktop), configuration_(std::move(configuration)), rules_(rules) {
        send("");
    }

    // Sends the edges (separated by spaces, each +<keysym> or -<keysym>) one
    // after the other; returns what they did.
    std::vector<KeyEvent> send(const std::string& edges) const {
        std::vector<std::string> argv = {"lua5.4", (stand_ins_dir() / "hyprland-lua" / "keys.lua").string(),
                                         rules_name(rules_), configuration_.string()};
        for (auto& edge : split_on(edges, ' '))
            if (!edge.empty()) argv.push_back(edge);
        auto ran = run(argv, {.env = {{"KIVO_STANDIN_DIR", desktop_.state_dir().string()}}, .timeout_ms = 60000});
        EXPECT_EQ(ran.status, 0) << ran.err;
        std::vector<KeyEvent> out;
        for (const auto& line : StandIns::lines(ran.out)) {
            auto f = StandIns::split(line);
            f.resize(6);
            out.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
        }
        return out;
    }

    // The chord's keys going down, modifiers first ("CTRL + ALT + E" gives
    // "+Control_L +Alt_L +e"), and coming up, the key first.
    static std::string down(const std::string& chord) { return edges(chord, '+'); }
    static std::string up(const std::string& chord) { return edges(chord, '-'); }

private:
    static std::string edges(const std::string& chord, char direction) {
        std::vector<std::string> keys;
        for (auto part : split_on(chord, '+')) {
            while (!part.empty() && part.front() == ' ') part.erase(part.begin());
            while (!part.empty() && part.back() == ' ') part.pop_back();
            if (part == "CTRL") keys.push_back("Control_L");
            else if (part == "ALT") keys.push_back("Alt_L");
            else if (part == "SHIFT") keys.push_back("Shift_L");
            else if (part == "SUPER") keys.push_back("Super_L");
            else if (part == "MOD3") keys.push_back("Caps_Lock");
            else if (part == "SPACE") keys.push_back("space");
            else if (part.size() == 1) keys.push_back(std::string(1, char(std::tolower(part[0]))));
            else keys.push_back(part);
        }
        std::string out;
        if (direction == '+') {
            for (const auto& k : keys) out += (out.empty() ? "+" : " +") + k;
        } else {
            for (auto k = keys.rbegin(); k != keys.rend(); ++k) out += (out.empty() ? "-" : " -") + *k;
        }
        return out;
    }
    static std::vector<std::string> split_on(const std::string& text, char separator) {
        std::vector<std::string> parts;
        std::string part;
        for (char c : text) {
            if (c == separator) {
                parts.push_back(std::move(part));
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(std::move(part));
        return parts;
    }
    const StandIns& desktop_;
    std::filesystem::path configuration_;
    HyprlandRules rules_;
};

}  // namespace kivo::test

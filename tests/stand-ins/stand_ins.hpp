#pragma once
// Test helper for the desktop stand-ins in this directory: a private bin
// directory holding the chosen stand-ins, put first on PATH, with a state
// directory and a call log. Header-only so any test binary can include it as
// "stand-ins/stand_ins.hpp". README.md describes the programs.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace kivo::test {

// One logged call of a stand-in.
struct StandInCall {
    double time = 0;                       // wall clock, seconds (same clock for every stand-in)
    std::optional<std::string> signature;  // HYPRLAND_INSTANCE_SIGNATURE, when set
    std::string input;                     // what it read on standard input (wl-copy)
    std::string program;
    std::vector<std::string> args;
};

// The files of one stand-in state directory: the default one, or a Hyprland
// instance's directory (hyprctl run with HYPRLAND_INSTANCE_SIGNATURE).
class StandInState {
public:
    explicit StandInState(fs::path dir) : dir_(std::move(dir)) {}
    const fs::path& dir() const { return dir_; }

    // Writes the fixture or state file `name` (e.g. "hyprctl.clients.out").
    void fixture(const std::string& name, std::string_view content) const { write_file(dir_ / name, content); }
    void remove_fixture(const std::string& name) const { fs::remove_all(dir_ / name); }
    // A state file's content; empty when it does not exist.
    std::string state(const std::string& name) const {
        std::error_code ec;
        if (!fs::exists(dir_ / name, ec)) return {};
        return read_file(dir_ / name);
    }
    // hyprctl: the client list (one client object per line) and the window
    // that has focus.
    void clients(const std::vector<std::string>& objects) const {
        std::string text = "[";
        for (std::size_t i = 0; i < objects.size(); ++i) text += (i ? ",\n" : "\n") + objects[i];
        fixture("hyprctl.clients.out", text + "\n]\n");
    }
    void active(const std::string& address) const { fixture("hyprctl.active", address + "\n"); }
    void submap(const std::string& name) const { fixture("hyprctl.current-submap", name + "\n"); }
    std::string current_submap() const {
        auto s = state("hyprctl.current-submap");
        return s.empty() ? "default" : s.substr(0, s.find('\n'));
    }
    // What a window received through synthetic paste shortcuts (Return: "\n").
    std::string received(const std::string& address) const { return state("received." + address); }

private:
    fs::path dir_;
};

namespace detail {
// Comes first among StandIns' bases so its directory exists before the others use it.
struct StandInsDir {
    TempDir root_;
};
}  // namespace detail

class StandIns : private detail::StandInsDir, public StandInState {
public:
    // Links the named stand-ins into a private bin directory. PATH becomes that
    // directory alone, followed by `path_tail` (the system directories by
    // default, so no real desktop program leaks in from elsewhere). The real
    // desktop's HYPRLAND_INSTANCE_SIGNATURE is removed. Restores the
    // environment on destruction.
    explicit StandIns(const std::vector<std::string>& programs = {"hyprctl", "omarchy"},
                      const std::string& path_tail = "/usr/bin:/bin")
        : StandInState(root_.path() / "state"),
          path_env_("PATH", (root_.path() / "bin").string() + (path_tail.empty() ? "" : ":" + path_tail)),
          log_env_("KIVO_STANDIN_LOG", (root_.path() / "state" / "calls.log").string()),
          dir_env_("KIVO_STANDIN_DIR", (root_.path() / "state").string()),
          home_env_("KIVO_STANDIN_HOME", stand_ins_dir().string()),
          signature_env_("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt) {
        fs::create_directories(bin_dir());
        fs::create_directories(state_dir());
        for (const auto& p : programs) add(p);
    }

    fs::path bin_dir() const { return root_.path() / "bin"; }
    fs::path state_dir() const { return root_.path() / "state"; }
    fs::path log_path() const { return state_dir() / "calls.log"; }

    // Adds one more stand-in (by its name in tests/stand-ins).
    void add(const std::string& program) const {
        fs::path built = fs::path(KIVO_STAND_IN_BUILDS) / program;
        std::error_code ec;
        fs::create_symlink(fs::exists(built, ec) ? built : stand_ins_dir() / program, bin_dir() / program);
    }
    // Links stand-in `standin` under another program's name (the extension
    // stand-in under a manifest's program); returns the link's path.
    fs::path add_as(const std::string& standin, const std::string& program) const {
        fs::create_symlink(stand_ins_dir() / standin, bin_dir() / program);
        return bin_dir() / program;
    }
    void remove(const std::string& program) const { fs::remove(bin_dir() / program); }

    // A Hyprland instance with this signature: its directory under
    // $XDG_RUNTIME_DIR/hypr (a TempHome provides one) with a socket file, so
    // the hyprctl stand-in answers for it from the files there.
    StandInState instance(const std::string& signature) const {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) throw std::runtime_error("StandIns::instance needs XDG_RUNTIME_DIR");
        fs::path dir = fs::path(runtime) / "hypr" / signature;
        fs::create_directories(dir);
        write_file(dir / ".socket.sock", "");
        return StandInState(dir);
    }

    // The clipboard the wl-copy and wl-paste stand-ins share: the file that
    // clipboard.current names, and its .types list.
    std::string clipboard() const {
        auto name = current_clipboard();
        return name.empty() ? std::string() : state(name);
    }
    std::vector<std::string> clipboard_types() const {
        auto name = current_clipboard();
        return name.empty() ? std::vector<std::string>{} : lines(state(name + ".types"));
    }
    void set_clipboard(std::string_view bytes, const std::vector<std::string>& types) const {
        static int generation = 0;
        const std::string name = "set-clipboard." + std::to_string(++generation);
        std::string list;
        for (const auto& t : types) list += t + "\n";
        fixture(name, bytes);
        fixture(name + ".types", list);
        fixture("clipboard.current", name + "\n");
    }

    // The PCM the pw-record stand-in plays (16 kHz mono s16), as a WAV fixture.
    void recording(std::string_view pcm) const { fixture("pw-record.wav", wav(pcm)); }

    // Every logged call, in the order of the log.
    std::vector<StandInCall> records() const {
        std::vector<StandInCall> out;
        for (const auto& line : lines(state("calls.log"))) {
            auto fields = split(line);
            if (fields.size() < 4) continue;
            StandInCall call;
            call.time = std::stod(fields[0]);
            if (!fields[1].empty()) call.signature = fields[1].substr(1);
            if (!fields[2].empty()) call.input = state(fields[2]);
            call.program = fields[3];
            call.args.assign(fields.begin() + 4, fields.end());
            out.push_back(std::move(call));
        }
        return out;
    }

    // Every logged call: the program's name, then its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (auto& r : records()) {
            r.args.insert(r.args.begin(), r.program);
            out.push_back(std::move(r.args));
        }
        return out;
    }

    // The calls of one program, without its name.
    std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
        std::vector<std::vector<std::string>> out;
        for (auto& r : records())
            if (r.program == program) out.push_back(std::move(r.args));
        return out;
    }

    // Waits until `program` has been called `count` times; for stand-ins run by
    // a background thread or a child.
    bool wait_for_calls(const std::string& program, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        return eventually([&] { return calls_of(program).size() >= count; }, limit);
    }

    // A 16 kHz mono 16-bit PCM WAV file holding `pcm`.
    static std::string wav(std::string_view pcm) {
        auto le = [](std::string& out, std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        std::string out = "RIFF";
        le(out, static_cast<std::uint32_t>(36 + pcm.size()), 4);
        out += "WAVEfmt ";
        le(out, 16, 4);
        le(out, 1, 2);
        le(out, 1, 2);
        le(out, 16000, 4);
        le(out, 32000, 4);
        le(out, 2, 2);
        le(out, 16, 2);
        out += "data";
        le(out, static_cast<std::uint32_t>(pcm.size()), 4);
        out += pcm;
        return out;
    }

    // The lines of a text, and the fields of a log line (tab-separated, with
    // the log's escapes undone).
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    static std::vector<std::string> split(std::string_view line) {
        std::vector<std::string> fields(1);
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\t') {
                fields.emplace_back();
            } else if (c == '\\' && i + 1 < line.size()) {
                char n = line[++i];
                fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
            } else {
                fields.back() += c;
            }
        }
        return fields;
    }

private:
    std::string current_clipboard() const {
        auto pointer = state("clipboard.current");
        return pointer.substr(0, pointer.find('\n'));
    }

    ScopedEnv path_env_;
    ScopedEnv log_env_;
    ScopedEnv dir_env_;
    ScopedEnv home_env_;
    ScopedEnv signature_env_;
};

}  // namespace kivo::test

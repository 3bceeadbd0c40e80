#pragma once
// Test helper for the desktop stand-ins in this directory: a private bin
// directory holding the chosen stand-ins, put first on PATH, with a fixture
// directory and a call log. Header-only so any test binary can include it as
// "stand-ins/stand_ins.hpp".

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace kivo::test {

class StandIns {
public:
    // Links the named stand-ins (files of tests/stand-ins) into a private bin
    // directory. PATH becomes that directory alone, followed by `path_tail`
    // (the system directories by default, so no real desktop program leaks in
    // from elsewhere). Restores the environment on destruction.
    explicit StandIns(const std::vector<std::string>& programs = {"hyprctl", "omarchy"},
                      const std::string& path_tail = "/usr/bin:/bin")
        : path_env_("PATH", (dir_.path() / "bin").string() + (path_tail.empty() ? "" : ":" + path_tail)),
          log_env_("KIVO_STANDIN_LOG", (dir_.path() / "state" / "calls.log").string()),
          dir_env_("KIVO_STANDIN_DIR", (dir_.path() / "state").string()) {
        fs::create_directories(bin_dir());
        fs::create_directories(state_dir());
        for (const auto& p : programs) add(p);
    }

    fs::path bin_dir() const { return dir_.path() / "bin"; }
    fs::path state_dir() const { return dir_.path() / "state"; }
    fs::path log_path() const { return state_dir() / "calls.log"; }

    // Adds one more stand-in (by its file name in tests/stand-ins).
    void add(const std::string& program) const {
        fs::create_symlink(stand_ins_dir() / program, bin_dir() / program);
    }

    // Writes the fixture file `name` (e.g. "hyprctl.clients.out").
    void fixture(const std::string& name, std::string_view content) const {
        write_file(state_dir() / name, content);
    }
    void remove_fixture(const std::string& name) const { fs::remove_all(state_dir() / name); }
    std::string state(const std::string& name) const {
        std::error_code ec;
        if (!fs::exists(state_dir() / name, ec)) return {};
        return read_file(state_dir() / name);
    }

    // Every logged call: the program's name, then its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::error_code ec;
        if (!fs::exists(log_path(), ec)) return out;
        std::string text = read_file(log_path());
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(split(std::string_view(text).substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }

    // The calls of one program, without its name.
    std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
        std::vector<std::vector<std::string>> out;
        for (auto& call : calls())
            if (!call.empty() && call.front() == program) out.emplace_back(call.begin() + 1, call.end());
        return out;
    }

    // Waits (briefly) until `program` has been called `count` times; for
    // stand-ins run by a background thread.
    bool wait_for_calls(const std::string& program, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (calls_of(program).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static std::vector<std::string> split(std::string_view line) {
        std::vector<std::string> fields(1);
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\t') {
                fields.emplace_back();
            } else if (c == '\\' && i + 1 < line.size()) {
                char n = line[++i];
                fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
            } else {
                fields.back() += c;
            }
        }
        return fields;
    }

    TempDir dir_;
    ScopedEnv path_env_;
    ScopedEnv log_env_;
    ScopedEnv dir_env_;
};

}  // namespace kivo::test

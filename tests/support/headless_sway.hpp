#pragma once
// A headless sway of the test's own, for tests against the real wl-copy and
// wl-paste. sway refuses to run as root, so under root it runs as nobody;
// root clients still connect.

#include <filesystem>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace kivo::test {

// The program in the system directories, if installed.
std::optional<fs::path> find_system_program(const std::string& name);

class HeadlessSway {
public:
    // Starts sway and waits until its IPC answers; failure() says why not.
    HeadlessSway();
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // Empty once sway runs; "sway is not installed ..." when it is missing.
    const std::string& failure() const { return failure_; }
    bool missing() const { return missing_; }
    fs::path runtime_dir() const { return runtime_.path(); }
    // The socket's name in runtime_dir(), e.g. "wayland-1".
    const std::string& display() const { return display_; }

private:
    TempDir runtime_;
    TempDir log_;
    std::optional<BackgroundProcess> process_;
    std::string display_;
    std::string failure_;
    bool missing_ = false;
};

// A directory holding a `wl-copy` that drops `--sensitive` (Debian's
// wl-clipboard 2.1 lacks it) and runs the real one.
class WlCopyWithoutSensitive {
public:
    WlCopyWithoutSensitive();
    fs::path dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

}  // namespace kivo::test

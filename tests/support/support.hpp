#pragma once
// Helpers shared by the test binaries: private temporary homes and running the
// built `kivo` executable as a user would.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kivo::test {

namespace fs = std::filesystem;

// A temporary directory removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// inside it, set in this process's environment for its lifetime (the previous
// values are restored afterwards). Provider keys, the provider base-address
// variables, SSL_CERT_FILE and DBUS_SESSION_BUS_ADDRESS are unset meanwhile, so nothing from the
// developer's own environment reaches a test; stand-in servers set their own.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path config_dir() const { return home() / "config" / "kivo"; }
    fs::path data_dir() const { return home() / "data" / "kivo"; }
    fs::path runtime_dir() const { return home() / "runtime" / "kivo"; }

private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_data;
    // Variables set (value) or removed (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    int timeout_ms = 30000;
};

// Runs `argv` (argv[0] searched on PATH when it has no slash) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built kivo executable with `args`.
RunResult run_kivo(const std::vector<std::string>& args, const RunOptions& options = {});

// A uid of no account, under which no process runs now: for a program run as
// an account of its own (setpriv, as root), whose limits count only its own
// tasks. Differs between test processes.
unsigned unused_uid();

std::string kivo_exe();
fs::path stand_ins_dir();
fs::path source_dir();

// A program started in the background (its own process group), standard input
// from /dev/null and its output in files; killed at destruction if still running.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const fs::path& stderr_file,
                      std::optional<fs::path> stdout_file = std::nullopt);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status (128 + signal when killed), or -1 when it is still
    // running after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGTERM, then wait().
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int pid_ = -1;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The message of the kivo::Error that `f` throws, or "(no error)".
std::string message_of(const std::function<void()>& f);

// Captures the structured log lines of this process (filter kivo=debug
// unless given) for its lifetime. Thread-safe: daemons under test log from
// their workers.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "kivo=debug");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The event names (an event without a message: its "event" field), in
    // the order they were logged.
    std::vector<std::string> names() const;
    // The parsed lines of one event.
    std::vector<Json> events(std::string_view name) const;
    int count(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
unsigned file_mode(const fs::path& path);  // permission bits only

}  // namespace kivo::test

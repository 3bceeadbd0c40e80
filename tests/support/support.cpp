#include "support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/error.hpp"
#include "core/log.hpp"

extern char** environ;

namespace kivo::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable first (tests tighten and loosen modes).
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
}

namespace {
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}
}  // namespace

TempHome::TempHome() {
    std::map<std::string, std::optional<std::string>> vars = {
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", (home() / "config").string()},
        {"XDG_DATA_HOME", (home() / "data").string()},
        {"XDG_RUNTIME_DIR", (home() / "runtime").string()},
        {"XDG_STATE_HOME", (home() / "state").string()},
        {"KIVO_KEYS_FILE", std::nullopt},
        {"SONIOX_API_KEY", std::nullopt},
        {"CEREBRAS_API_KEY", std::nullopt},
        {"KIVO_SONIOX_STREAM_BASE", std::nullopt},
        {"KIVO_SONIOX_API_BASE", std::nullopt},
        {"KIVO_CEREBRAS_API_BASE", std::nullopt},
        {"KIVO_FEEDBACK_API_BASE", std::nullopt},
        {"SSL_CERT_FILE", std::nullopt},
        // No test reaches the developer's own session bus and service manager.
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
    };
    for (auto& [name, value] : vars) {
        saved_[name] = get_env(name);
        set_env(name, value);
    }
    fs::create_directories(home() / "runtime");
    ::chmod((home() / "runtime").c_str(), 0700);
}

TempHome::~TempHome() {
    for (auto& [name, value] : saved_) set_env(name, value);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = get_env(name_);
    set_env(name_, value);
}
ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // PATH lookup uses the child's PATH, as a shell would.
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    if (env.count("PATH")) ::setenv("PATH", env["PATH"].c_str(), 1);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), envp.data());
    ::setenv("PATH", saved_path.c_str(), 1);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
    }

    RunResult result;
    std::size_t written = 0;
    const std::string& input = options.stdin_data;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    int out_fd = out[0], err_fd = err[0];
    bool killed = false;
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        ::poll(fds, n, static_cast<int>(left));
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                auto w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            auto r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                ::close(fds[i].fd);
                if (fds[i].fd == out_fd) out_fd = -1;
                else err_fd = -1;
            } else {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    int status = 0;
    if (!killed) {
        // The output pipes closed; give the process the rest of the deadline to exit.
        while (true) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            ::usleep(2000);
        }
    }
    if (killed) ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

unsigned unused_uid() {
    std::set<unsigned> running;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream ids(line.substr(4));
            for (unsigned id; ids >> id;) running.insert(id);
            break;
        }
    }
    for (unsigned uid = 200000 + static_cast<unsigned>(::getpid()) % 100000;; ++uid)
        if (!running.count(uid) && !::getpwuid(uid)) return uid;
}

std::string kivo_exe() { return KIVO_EXE; }
fs::path stand_ins_dir() { return KIVO_STAND_INS; }
fs::path source_dir() { return KIVO_SOURCE_DIR; }

RunResult run_kivo(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{kivo_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const fs::path& stderr_file,
                                     std::optional<fs::path> stdout_file) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_file)
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void BackgroundProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

int BackgroundProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::usleep(5000);
    }
}

int BackgroundProcess::terminate(std::chrono::milliseconds limit) {
    signal(SIGTERM);
    return wait(limit);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
    return true;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const kivo::Error& e) {
        return e.message();
    }
    return "(no error)";
}

LogCapture::LogCapture(std::string_view filter) {
    log::install_writer(
        [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        },
        filter);
}

LogCapture::~LogCapture() { log::uninstall_writer(); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

namespace {
// An event's name: its message, or for an event without one the field that
// names it ("event").
std::string event_name(const Json& line) {
    const auto& fields = line.at("fields");
    if (auto it = fields.find("message"); it != fields.end()) return it->get<std::string>();
    return fields.value("event", "");
}
}  // namespace

std::vector<std::string> LogCapture::names() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(event_name(Json::parse(l)));
    return out;
}

std::vector<Json> LogCapture::events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& l : lines()) {
        auto j = Json::parse(l);
        if (event_name(j) == name) out.push_back(std::move(j));
    }
    return out;
}

int LogCapture::count(std::string_view name) const { return static_cast<int>(events(name).size()); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 07777;
}

}  // namespace kivo::test

#include "support/headless_sway.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace kivo::test {

using namespace std::chrono_literals;

std::optional<fs::path> find_system_program(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

HeadlessSway::HeadlessSway() {
    auto sway = find_system_program("sway");
    auto swaymsg = find_system_program("swaymsg");
    if (!sway || !swaymsg) {
        failure_ = "sway is not installed (scripts/setup installs it)";
        missing_ = true;
        return;
    }
    ::chmod(runtime_.path().c_str(), 0700);
    write_file(runtime_.path() / "sway.conf", "xwayland disable\n");
    ::chmod((runtime_.path() / "sway.conf").c_str(), 0644);
    std::vector<std::string> argv{"/usr/bin/env",
                                  "-i",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + runtime_.path().string(),
                                  "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                  "WLR_BACKENDS=headless",
                                  "WLR_LIBINPUT_NO_DEVICES=1",
                                  "WLR_RENDERER=pixman"};
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        const group* nogroup = ::getgrnam("nogroup");
        if (!nobody || !nogroup) {
            failure_ = "no user nobody to run sway as";
            return;
        }
        if (::chown(runtime_.path().c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) {
            failure_ = "cannot hand the runtime directory to nobody";
            return;
        }
        argv.insert(argv.end(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    argv.insert(argv.end(), {sway->string(), "-c", (runtime_.path() / "sway.conf").string()});
    process_.emplace(argv, log_.path() / "sway.log", log_.path() / "sway.out");

    // Ready once its IPC answers: a SIGTERM before that would be ignored.
    bool ready = eventually(
        [&] {
            display_.clear();
            std::string ipc;
            for (const auto& entry : fs::directory_iterator(runtime_.path())) {
                auto name = entry.path().filename().string();
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = name;
                if (name.starts_with("sway-ipc.")) ipc = entry.path().string();
            }
            if (display_.empty() || ipc.empty()) return false;
            auto r = run({swaymsg->string(), "-t", "get_version"}, {.env = {{"SWAYSOCK", ipc}}, .timeout_ms = 2000});
            return r.status == 0;
        },
        20s);
    if (!ready) failure_ = "sway did not start: " + read_file(log_.path() / "sway.log");
}

HeadlessSway::~HeadlessSway() {
    if (process_ && process_->terminate(3s) < 0) process_->signal(SIGKILL);
}

WlCopyWithoutSensitive::WlCopyWithoutSensitive() {
    auto real = find_system_program("wl-copy");
    write_file(dir_.path() / "wl-copy",
               "#!/bin/sh\n"
               "for a; do shift; [ \"$a\" = --sensitive ] || set -- \"$@\" \"$a\"; done\n"
               "exec " + (real ? real->string() : std::string("/usr/bin/wl-copy")) + " \"$@\"\n");
    ::chmod((dir_.path() / "wl-copy").c_str(), 0755);
}

}  // namespace kivo::test

#include "desktop/hyprctl.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop/async_process.hpp"

namespace kivo::desktop {

namespace {

constexpr std::chrono::milliseconds kLimit{2000};

struct Texts {
    const char* timed_out;
    const char* cannot_run;
    const char* failed;
};
constexpr Texts kHyprctl{"Hyprland command timed out", "could not run Hyprland command", "Hyprland command failed"};
constexpr Texts kDesktop{"desktop command timed out", "could not run desktop command", "desktop command failed"};

// What a compositor query may answer: far more than any client list or
// window. A hyprctl that answers more is broken or hostile, and its answer
// would only fill the service's memory.
constexpr std::size_t kHyprctlOutputCap = std::size_t{1} << 20;

// One bounded run: standard input from the null device, standard error
// discarded, standard output read up to `cap` (more fails the run at once). A child
// still running at the time-out is killed with its process group and reaped:
// a hanging hyprctl would otherwise pile up with every dictation.
runtime::Awaitable<std::string> bounded_output(std::vector<std::string> argv, EnvOverrides env, Texts texts,
                                               std::size_t cap) {
    RunOptions options;
    options.timeout = kLimit;
    options.output_cap = cap;
    options.kill_over_cap = true;
    options.capture_stderr = false;
    options.on_timeout = RunOptions::OnTimeout::Kill;
    options.env = std::move(env);
    RunResult result;
    try {
        result = co_await run(std::move(argv), std::move(options));
    } catch (const SpawnError& e) {
        throw e.wrap(texts.cannot_run);
    }
    if (result.timed_out) throw Error(texts.timed_out);
    if (!result.status.success() || result.out_truncated) throw Error(texts.failed);
    co_return std::move(result.out);
}

}  // namespace

runtime::Awaitable<std::string> hypr_command(std::vector<std::string> args, HyprInstance instance) {
    args.insert(args.begin(), "hyprctl");
    EnvOverrides env;
    if (instance) env.emplace_back("HYPRLAND_INSTANCE_SIGNATURE", *instance);
    co_return co_await bounded_output(std::move(args), std::move(env), kHyprctl, kHyprctlOutputCap);
}

std::vector<HyprInstance> hypr_signatures() {
    std::vector<HyprInstance> candidates{std::nullopt};
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir) return candidates;
    const char* own = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    const std::string hypr = std::string(runtime_dir) + "/hypr";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(hypr.c_str()), ::closedir);
    if (!dir) return candidates;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!unicode::is_valid_utf8(name) || (own && name == own)) continue;
        struct stat st;
        if (::stat((hypr + "/" + std::string(name) + "/.socket.sock").c_str(), &st) != 0) continue;
        candidates.emplace_back(std::string(name));
    }
    return candidates;
}

runtime::Awaitable<std::string> hypr_output(std::vector<std::string> args) {
    for (const auto& instance : hypr_signatures()) {
        try {
            co_return co_await hypr_command(args, instance);
        } catch (const Error&) {
            // This instance does not answer; the next one may.
        }
    }
    throw Error("Hyprland command failed");
}

runtime::Awaitable<HyprInstance> responsive_hypr_signature() {
    for (const auto& instance : hypr_signatures()) {
        try {
            std::vector<std::string> version{"version"};
            co_await hypr_command(std::move(version), instance);
            co_return instance;
        } catch (const Error&) {
        }
    }
    throw Error("no responsive Hyprland instance");
}

bool dispatch_accepted(std::string_view reply) {
    auto text = unicode::trim(unicode::encode(unicode::decode(reply)));
    return text.empty() || text == "ok";
}

namespace {

// What decides which hyprctl runs and which instances it finds. The daemon's
// never changes; a process that changes it (a test) finds anew.
std::string instance_environment() {
    std::string key;
    for (const char* name : {"PATH", "XDG_RUNTIME_DIR", "HYPRLAND_INSTANCE_SIGNATURE"}) {
        const char* value = std::getenv(name);
        key += value ? value : "(unset)";
        key += '\0';
    }
    return key;
}

// The instance that took the last dispatch. A paste runs four or five
// dispatches, and probing `hyprctl version` before each doubled their runs.
struct RememberedInstance {
    std::mutex mutex;
    std::optional<std::pair<std::string, HyprInstance>> value;

    std::optional<HyprInstance> get() {
        std::lock_guard lock(mutex);
        if (!value || value->first != instance_environment()) return std::nullopt;
        return value->second;
    }
    void set(HyprInstance instance) {
        std::lock_guard lock(mutex);
        value.emplace(instance_environment(), std::move(instance));
    }
    void forget(const HyprInstance& instance) {
        std::lock_guard lock(mutex);
        if (value && value->second == instance) value.reset();
    }
};

RememberedInstance& remembered() {
    static RememberedInstance instance;
    return instance;
}

}  // namespace

runtime::Awaitable<void> hypr_dispatch(std::string expression) {
    std::optional<std::string> reply;
    if (auto instance = remembered().get()) {
        try {
            std::vector<std::string> args{"dispatch", expression};
            reply = co_await hypr_command(std::move(args), *instance);
        } catch (const Error& e) {
            remembered().forget(*instance);
            // A run that timed out may have been carried out: it is not sent
            // again. One that failed is sent where a probe finds an instance
            // now, as if it had never been remembered.
            if (std::string_view(e.what()) == kHyprctl.timed_out) throw;
        }
    }
    if (!reply) {
        auto instance = co_await responsive_hypr_signature();
        std::vector<std::string> args{"dispatch", std::move(expression)};
        try {
            reply = co_await hypr_command(std::move(args), instance);
        } catch (const Error&) {
            remembered().forget(instance);
            throw;
        }
        remembered().set(std::move(instance));
    }
    if (!dispatch_accepted(*reply)) throw Error("Hyprland rejected synthetic input");
}

runtime::Awaitable<std::string> command_output(std::string program, std::vector<std::string> args,
                                               std::size_t cap) {
    args.insert(args.begin(), std::move(program));
    co_return co_await bounded_output(std::move(args), {}, kDesktop, cap);
}

}  // namespace kivo::desktop

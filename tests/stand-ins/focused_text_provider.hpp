#pragma once
// Test helper for focused-text-provider.c (README.md): runs the stand-in
// provider on a script and counts the connections it served.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kivo::test {

class FocusedTextProvider {
public:
    // Entries as focused-text-provider.c documents them ("line {...}",
    // "silent", "padded 65536 {...}"), one per connection. Without
    // `runtime_dir` it serves in a private directory that XDG_RUNTIME_DIR
    // names for the helper's lifetime; with one (a TempHome's runtime
    // directory, say) it serves there and leaves the environment alone.
    explicit FocusedTextProvider(const std::vector<std::string>& script,
                                 std::optional<fs::path> runtime_dir = std::nullopt)
        : runtime_dir_(runtime_dir ? *runtime_dir : dir_.path() / "runtime") {
        fs::create_directories(runtime_dir_);
        std::string text;
        for (const auto& entry : script) text += entry + "\n";
        write_file(dir_.path() / "script", text);
        {
            ScopedEnv for_the_provider("XDG_RUNTIME_DIR", runtime_dir_.string());
            process_ = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{(fs::path(KIVO_STAND_IN_BUILDS) / "focused-text-provider").string(),
                                         (dir_.path() / "script").string(), log_path().string()},
                dir_.path() / "stderr");
        }
        if (!runtime_dir) runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.string());
        bool up = eventually([&] {
            struct stat st;
            return ::lstat(socket_path().c_str(), &st) == 0;
        });
        if (!up) throw std::runtime_error("focused-text provider did not start: " + read_file(dir_.path() / "stderr"));
    }

    const fs::path& runtime_dir() const { return runtime_dir_; }
    fs::path socket_path() const { return runtime_dir_ / "kivo-focused-text.sock"; }
    fs::path log_path() const { return dir_.path() / "provider.log"; }

    // Connections answered so far.
    int connections() const { return count("connect\n"); }
    // Connections that ended (the client hung up, or a closing entry was served).
    int connections_closed() const { return count("close\n"); }
    // Log lines of bytes a client sent (the real provider expects none).
    int requests_received() const { return count("received\t"); }

private:
    int count(std::string_view event) const {
        std::error_code ec;
        if (!fs::exists(log_path(), ec)) return 0;
        auto log = read_file(log_path());
        int n = 0;
        for (std::size_t at = 0; at < log.size();) {
            if (std::string_view(log).substr(at).starts_with(event)) ++n;
            auto lf = log.find('\n', at);
            if (lf == std::string::npos) break;
            at = lf + 1;
        }
        return n;
    }

    TempDir dir_;
    fs::path runtime_dir_;
    std::unique_ptr<ScopedEnv> runtime_env_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace kivo::test

#pragma once
// Test helper for focused-text-provider.c: runs the stand-in provider on a
// script in a private runtime directory (XDG_RUNTIME_DIR points there for the
// helper's lifetime) and counts the connections it served. Test binaries that
// use it build the `focused-text-provider` target and define
// KIVO_FOCUSED_TEXT_PROVIDER as its path.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kivo::test {

class FocusedTextProvider {
public:
    // Entries as focused-text-provider.c documents them ("line {...}",
    // "silent", "padded 65536 {...}"), one per connection.
    explicit FocusedTextProvider(const std::vector<std::string>& script)
        : runtime_env_("XDG_RUNTIME_DIR", runtime_dir().string()), log_env_("KIVO_STANDIN_LOG", log_path().string()) {
        std::string text;
        for (const auto& entry : script) text += entry + "\n";
        write_file(dir_.path() / "script", text);
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{KIVO_FOCUSED_TEXT_PROVIDER, (dir_.path() / "script").string()},
            dir_.path() / "stderr");
        bool up = eventually([&] {
            struct stat st;
            return ::lstat(socket_path().c_str(), &st) == 0;
        });
        if (!up) throw std::runtime_error("focused-text provider did not start: " + read_file(dir_.path() / "stderr"));
    }

    fs::path runtime_dir() const { return dir_.path(); }
    fs::path socket_path() const { return runtime_dir() / "kivo-focused-text.sock"; }
    fs::path log_path() const { return dir_.path() / "calls.log"; }

    // Connections accepted so far.
    int connections() const { return count("focused-text-provider\tconnect\n"); }
    // Connections that ended (the client hung up, or a closing entry was served).
    int connections_closed() const { return count("focused-text-provider\tclose\n"); }
    // Log lines of bytes a client sent (the real provider expects none).
    int requests_received() const { return count("focused-text-provider\treceived\t"); }

private:
    int count(std::string_view needle) const {
        std::error_code ec;
        if (!fs::exists(log_path(), ec)) return 0;
        auto log = read_file(log_path());
        int n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }

    TempDir dir_;
    ScopedEnv runtime_env_;
    ScopedEnv log_env_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace kivo::test

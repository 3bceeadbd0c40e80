#pragma once
// The installer's interface to the provider keys and the correction mode
// (`kivo configure-install`), and the key file operations of the keys page.
//
// Stricter than the daemon's key loading: the key file must be a private
// regular file (no symbolic link, no /dev/null), every rewrite keeps the
// user's other lines byte for byte, and writers serialise with keys.lock
// (the installer also with settings.lock, always taken first).

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace kivo::install_config {

// The key pair as the key file alone holds it.
struct ProviderKeys {
    std::optional<std::string> soniox;
    std::optional<std::string> cerebras;

    // {"soniox":…,"cerebras":…}, compact, each a string or null.
    std::string to_json_text() const;
    // An object with at most the members `soniox` and `cerebras` (each null
    // or a string; no repeats), or an array of two such values. Throws
    // kivo::Error describing the first problem.
    static ProviderKeys from_json_text(std::string_view text);

    bool operator==(const ProviderKeys&) const = default;
};

enum class Mode { dictation, correction };

// The installer's answers.
struct Request {
    std::optional<std::string> soniox;
    std::optional<std::string> cerebras;
    Mode mode = Mode::correction;
};

// What the installer is about to write.
struct Plan {
    config::Settings current;
    config::Settings next;
    std::optional<std::string> key_bytes;  // none: the key file stays as it is
};

struct StoredKeys {
    ProviderKeys keys;
    std::string revision;
};

inline constexpr std::size_t kMaxInstallerInput = 16384;
inline constexpr std::size_t kMaxKeyFileBytes = 65536;

// Applies the installer's three answer lines.
void configure(const config::Paths& paths, std::string_view input);
// "correction"/"dictation", then the saved Soniox and Cerebras states
// ("configured"/"missing"), each line ended by LF. Writes nothing.
std::string inspect(const config::Paths& paths);
// The keys stored in the key file and the file's revision. No lock.
StoredKeys provider_keys(const config::Paths& paths);
// Rewrites the key file under keys.lock when its revision still equals
// `expected_revision`; returns the new revision.
std::string save_provider_keys(const config::Paths& paths, const ProviderKeys& keys,
                               std::string_view expected_revision);

// Building blocks, exposed for tests.
Request parse_request(std::string_view input);
void check_key_format(std::string_view key);
Plan preflight(const config::Paths& paths, const Request& request);
std::string rewrite_keys(std::string_view existing, const ProviderKeys& keys);
std::string read_key_file(const std::filesystem::path& path);
bool checked_existing_file(const std::filesystem::path& path, std::string_view label);
std::string key_revision(std::string_view bytes);

// An exclusive flock on a lock file of the config directory, which must be a
// private regular file of the user; released when destroyed.
FileLock lock_file(const std::filesystem::path& path);

// `kivo configure-install [--inspect]`: resolves the directories, reads at
// most 16,385 bytes of standard input (not with --inspect), prints the inspect
// report or nothing. Throws kivo::Error; the process entry reports it.
void configure_install_command(bool inspect);
void configure_install_command(bool inspect, int input_fd, std::ostream& out);

}  // namespace kivo::install_config

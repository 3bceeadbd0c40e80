/*
 * Gathers two optional API keys from a private file and the environment, and narrows settings to
 * what those keys allow. `load_dotenv_keys` vets the opened file, reads it under a size bound and
 * parses it; `load` then lays environment values over the result, while `saved_install_status`
 * skips that step. An absent file means no keys, but one that cannot be opened, vetted, read or
 * parsed throws `Error`.
 */
#include "credentials/keys.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"
#include "credentials/dotenv.hpp"

namespace kivo::credentials {
namespace {

constexpr std::size_t kMaxKeyFileBytes = 65536;

constexpr const char* kModeMessage = "key file must be owned by you with mode 600 (chmod 600 your-key-file)";

// Applies one assignment of the key file; blank values never clear a key.
void apply(Keys& keys, const DotenvAssignment& a) {
    // Both spellings feed one slot and the loader applies assignments in file order, so the last
    // non-blank one wins.
    std::optional<std::string>* slot = nullptr;
    if (a.name == "SONIOX_API_KEY" || a.name == "soniox_key") slot = &keys.soniox;
    if (a.name == "CEREBRAS_API_KEY" || a.name == "cerebras_key") slot = &keys.cerebras;
    if (slot && !unicode::is_blank(a.value)) *slot = a.value;
}

void override_from_env(std::optional<std::string>& slot, const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return;
    std::string_view v(value);
    if (!unicode::is_valid_utf8(v) || unicode::is_blank(v)) return;
    slot = std::string(v);
}

}  // namespace

bool is_dev_null(const std::filesystem::path& path) { return path == std::filesystem::path("/dev/null"); }

std::filesystem::path Keys::file_path(const config::Paths& paths) {
    if (const char* env = std::getenv("KIVO_KEYS_FILE")) return std::filesystem::path(env);
    return paths.config_dir / "keys.env";
}

Keys load_dotenv_keys(const std::filesystem::path& path) {
    // The null device is not a regular file, so without this test it would throw below instead of
    // giving no keys.
    if (is_dev_null(path)) return {};
    auto file = open_user_file(path);
    switch (file.status) {
        case UserFileStatus::Ok:
            // A permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600
            // and 0400 give 0. Owner and mode come from the open descriptor, so they belong to the
            // file read next.
            if (file.info.st_uid != ::geteuid() || (file.info.st_mode & 077) != 0) throw Error(kModeMessage);
            break;
        case UserFileStatus::Missing: return {};
        case UserFileStatus::InspectFailed: throw Error("could not inspect key file");
        case UserFileStatus::NotRegular: throw Error(kModeMessage);
        default: throw Error("could not load key file");
    }
    auto read = read_opened_user_file(file, kMaxKeyFileBytes);
    if (read.status == UserFileStatus::TooLarge) throw Error("key file is too large");
    if (read.status != UserFileStatus::Ok) throw Error("could not read key file");
    const std::string& bytes = read.bytes;

    std::vector<DotenvAssignment> assignments;
    try {
        assignments = parse_dotenv(bytes);
    } catch (const DotenvError&) {
        throw Error("could not load key file");
    }
    Keys keys;
    for (const auto& a : assignments) apply(keys, a);
    return keys;
}

Keys Keys::load(const config::Paths& paths) {
    // The file comes first, so a refused file throws even when both variables are set.
    Keys keys = load_dotenv_keys(file_path(paths));
    override_from_env(keys.cerebras, "CEREBRAS_API_KEY");
    override_from_env(keys.soniox, "SONIOX_API_KEY");
    return keys;
}

InstallStatus Keys::saved_install_status(const config::Paths& paths) {
    Keys keys = load_dotenv_keys(file_path(paths));
    // Filled by position: `InstallStatus` declares soniox first, the reverse of `KeyStatus`.
    return {keys.soniox.has_value(), keys.cerebras.has_value()};
}

config::Settings Keys::effective_settings(const config::Settings& settings) const {
    config::Settings out = settings;
    if (!cerebras || !soniox) {
        out.correction_enabled = false;
        out.soniox_screen_vocabulary = false;
        out.execution_enabled = false;
        out.edit_dictionary_suggestions_enabled = false;
    }
    return out;
}

}  // namespace kivo::credentials

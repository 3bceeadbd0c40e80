#pragma once
// The two provider keys: read from the key file, overridden by the
// environment, and the settings a session may use with the keys it has.

#include <filesystem>
#include <optional>
#include <string>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"

namespace kivo::credentials {

// Which keys are present, for the live status: {"cerebras": …, "soniox": …}.
struct KeyStatus {
    bool cerebras = false;
    bool soniox = false;

    Json to_json() const { return Json{{"cerebras", cerebras}, {"soniox", soniox}}; }
    bool operator==(const KeyStatus&) const = default;
};

// What the saved key file holds, without the environment.
struct InstallStatus {
    bool soniox = false;
    bool cerebras = false;
    bool operator==(const InstallStatus&) const = default;
};

struct Keys {
    std::optional<std::string> cerebras;
    std::optional<std::string> soniox;

    // $KIVO_KEYS_FILE when set (unchanged, even when relative or empty), else
    // <config dir>/keys.env.
    static std::filesystem::path file_path(const config::Paths& paths);

    // The key file's keys, then non-blank CEREBRAS_API_KEY / SONIOX_API_KEY
    // from the environment in their place.
    static Keys load(const config::Paths& paths);

    // The key file alone: which providers it assigns a non-blank key.
    static InstallStatus saved_install_status(const config::Paths& paths);

    KeyStatus status() const { return {cerebras.has_value(), soniox.has_value()}; }

    // A copy of `settings` with the features that need both providers
    // switched off unless both keys are present.
    config::Settings effective_settings(const config::Settings& settings) const;

    bool operator==(const Keys&) const = default;
};

// The keys of one key file, without the environment. A missing file and
// /dev/null give no keys.
Keys load_dotenv_keys(const std::filesystem::path& path);

// True when `path` names /dev/null, compared component by component.
bool is_dev_null(const std::filesystem::path& path);

}  // namespace kivo::credentials

// Writing settings.json under settings.lock with an optimistic comparison.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "config/settings.hpp"
#include "config/settings_fields.hpp"
#include "core/error.hpp"
#include "core/user_file.hpp"

namespace kivo::config {

namespace fs = std::filesystem;

namespace {

// Keys of earlier versions that a settings file may still carry and that the
// reader passes over. The keys it reads are the settings table's.
constexpr std::string_view passed_over_earlier_keys[] = {
    "stt_model",
    "grok_language",
    "inworld_model",
    "warm_microphone",
    "assemblyai_mode",
    "assemblyai_model",
    "inworld_voice_profile",
    "grok_screen_vocabulary",
    "elevenlabs_language_code",
    "elevenlabs_previous_text",
    "elevenlabs_screen_vocabulary",
};

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool contains(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool read_by_the_table(std::string_view key) {
    auto fields = setting_fields();
    return std::any_of(fields.begin(), fields.end(), [&](const SettingField& field) { return field.key == key; });
}

}  // namespace

void validate_document_keys(const Json& document) {
    if (!document.is_object()) throw Error("settings file must be a JSON object");
    // Members are held in byte order, so the first offender is the first in byte order.
    for (const auto& [key, value] : document.items()) {
        if (key.starts_with('_') || read_by_the_table(key) || contains(passed_over_earlier_keys, key)) continue;
        throw Error("Unknown setting in settings.json; use _notes for annotations");
    }
}

SettingsLock SettingsLock::acquire(const fs::path& config_dir, const Retry& retry) {
    return SettingsLock(FileLock::acquire(
        config_dir / "settings.lock",
        {"could not open settings lock", "settings are being edited; retry after the editor releases settings.lock"},
        retry));
}

void Settings::save_checked(const fs::path& config_dir, const Settings* expected, bool create_only) const {
    validate();
    ensure_private_dir(config_dir);
    SettingsLock lock = SettingsLock::acquire(config_dir);
    save_with_held_lock(config_dir, expected, create_only);
}

void Settings::save_if_current(const Paths& paths, const Settings& expected) const {
    save_checked(paths.config_dir, &expected, false);
}

void Settings::create(const Paths& paths) const { save_checked(paths.config_dir, nullptr, true); }

void Settings::save_with_held_lock(const fs::path& config_dir, const Settings* expected, bool create_only) const {
    validate();
    const fs::path file = config_dir / "settings.json";

    Json existing = Json::object();
    auto read = read_user_file(file, kMaxSettingsFileBytes);
    switch (read.status) {
        case UserFileStatus::Missing:
            if (expected) throw Error("settings.json was removed; restore it before saving");
            // A link whose target is missing (a dotfiles link to a file not
            // checked out yet, a drive not mounted): replacing it with a new
            // file would cut the user's settings off from where they keep them.
            if (create_only && is_link(file))
                throw Error("settings.json is a symbolic link to a missing file; restore its target or remove the link");
            break;
        case UserFileStatus::TooLarge:
            throw Error(std::string("could not save settings: existing ") + kSettingsTooLarge);
        case UserFileStatus::Ok: {
            if (create_only) throw Error("settings.json was created externally; retry startup");
            try {
                existing = parse_json(read.bytes, DuplicateKeys::KeepLast);
            } catch (const Error&) {
                throw Error("could not save settings: existing settings file is invalid");
            }
            validate_document_keys(existing);
            if (expected) {
                std::optional<Settings> on_disk;
                try {
                    on_disk = Settings::from_json(existing);
                } catch (const Error&) {
                    throw Error("existing settings file is invalid");
                }
                if (!on_disk->same_published(*expected))
                    throw Error("settings changed externally; reload-config and refresh before saving");
            }
            break;
        }
        default:
            throw Error("could not read existing settings");
    }

    Json document = to_json();
    for (const auto& [key, value] : existing.items()) {
        if (key.starts_with('_') && key != "_help") document[key] = value;
    }
    document["_help"] = settings_help();

    std::string text = dump_pretty(document);
    if (text.size() > kMaxSettingsFileBytes) throw Error(std::string("could not save settings: ") + kSettingsTooLarge);
    try {
        atomic_private_write(file, text);
    } catch (const Error&) {
        throw Error("could not save settings");
    }
}

}  // namespace kivo::config

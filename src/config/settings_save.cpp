// Writing settings.json under settings.lock with an optimistic comparison.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "config/settings.hpp"
#include "core/error.hpp"

namespace kivo::config {

namespace fs = std::filesystem;

namespace {

// Keys of earlier versions and of the hidden fields that a settings file may
// still carry; the reader understands or ignores them.
constexpr std::string_view accepted_earlier_keys[] = {
    "dictionary",
    "stt_model",
    "stt_backend",
    "grok_language",
    "inworld_model",
    "warm_microphone",
    "assemblyai_mode",
    "llm_timeout_secs",
    "assemblyai_model",
    "execution_notes_file",
    "inworld_voice_profile",
    "grok_screen_vocabulary",
    "elevenlabs_language_code",
    "elevenlabs_previous_text",
    "elevenlabs_screen_vocabulary",
};

enum class ReadStatus { ok, missing, failed };

ReadStatus read_whole_file(const fs::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
    out.clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadStatus::failed;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadStatus::ok;
}

bool contains(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

void validate_document_keys(const Json& document) {
    if (!document.is_object()) throw Error("settings file must be a JSON object");
    // Members are held in byte order, so the first offender is the first in byte order.
    for (const auto& [key, value] : document.items()) {
        if (key.starts_with('_') || contains(published_keys(), key) || contains(accepted_earlier_keys, key))
            continue;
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
    std::string bytes;
    switch (read_whole_file(file, bytes)) {
        case ReadStatus::failed:
            throw Error("could not read existing settings");
        case ReadStatus::missing:
            if (expected) throw Error("settings.json was removed; restore it before saving");
            break;
        case ReadStatus::ok: {
            if (create_only) throw Error("settings.json was created externally; retry startup");
            try {
                existing = Json::parse(bytes);
            } catch (const nlohmann::json::exception&) {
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
    }

    Json document = to_json();
    for (const auto& [key, value] : existing.items()) {
        if (key.starts_with('_') && key != "_help") document[key] = value;
    }
    document["_help"] = settings_help();

    try {
        atomic_private_write(file, dump_pretty(document));
    } catch (const Error&) {
        throw Error("could not save settings");
    }
}

}  // namespace kivo::config

/*
 * Turns the bytes of settings.json into a Settings value and carries documents of earlier versions
 * over to the present form. The loading members share load_settings_file, which reads, parses,
 * checks the keys, converts, forces a few fields and validates, and after that backs up a legacy
 * document and saves the result. The inspecting path takes the same reading steps but writes
 * nothing. File contents come through read_regular_file, which folds the outcomes into ReadStatus
 * so that each caller chooses its own error. The backup has to come before the save, because the
 * save rewrites the file whose bytes are being kept.
 */
#include "config/settings_load.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"

namespace kivo::config {
namespace fs = std::filesystem;

namespace {

// Presence alone counts: a document with one of these keys is legacy even when the value is null.
constexpr std::array<std::string_view, 13> kLegacyKeys = {
    "dictionary",       "llm_timeout_secs",         "stt_backend",
    "stt_model",        "assemblyai_model",         "assemblyai_mode",
    "elevenlabs_language_code", "elevenlabs_previous_text", "elevenlabs_screen_vocabulary",
    "grok_language",    "grok_screen_vocabulary",   "inworld_model",
    "inworld_voice_profile",
};

constexpr std::string_view kFirstBackup = "settings.json.before-dictionary-migration.bak";
constexpr std::string_view kLaterBackupPrefix = "settings.json.legacy-";
// Counts directory entries looked at, not backups, so unrelated files use it up too.
constexpr std::size_t kBackupScanLimit = 64;

// `deferred` is a passing failure that outlasted the retries; it is reported only to a caller that
// passed `errnum`.
enum class ReadStatus { ok, missing, too_large, failed, deferred };

// Opening fails for reasons that pass: the process or the system is out of
// descriptors or memory for a moment (a burst of clients), or a signal came.
bool passing(int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == EINTR; }

// The pauses before each new attempt at a passing failure: about a third of a
// second in all, on the blocking pool or at start-up.
constexpr std::array<std::chrono::milliseconds, 5> kRetryPauses{std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                                                std::chrono::milliseconds(40), std::chrono::milliseconds(80),
                                                                std::chrono::milliseconds(160)};

// `errnum`, when given, asks for the retries of a passing failure (settings.json
// itself) and receives the failure's errno.
ReadStatus read_regular_file(const fs::path& path, std::string& out, int* errnum = nullptr) {
    auto read = read_user_file(path, kMaxSettingsFileBytes);
    for (auto pause : kRetryPauses) {
        // Success, a lasting failure or a caller without `errnum` leaves at the first pass, before
        // sleeping. With `errnum` there are at most six attempts, with 10 + 20 + 40 + 80 + 160 =
        // 310 ms of pauses between them.
        if (!errnum || read.status != UserFileStatus::OpenFailed || !passing(read.error)) break;
        std::this_thread::sleep_for(pause);
        read = read_user_file(path, kMaxSettingsFileBytes);
    }
    switch (read.status) {
        case UserFileStatus::Ok:
            out = std::move(read.bytes);
            return ReadStatus::ok;
        case UserFileStatus::Missing: return ReadStatus::missing;
        case UserFileStatus::TooLarge: return ReadStatus::too_large;
        case UserFileStatus::OpenFailed:
            // Without `errnum` a passing failure is an ordinary one. `*errnum` is written only for
            // a failed open, so it means nothing with the other statuses.
            if (!errnum) return ReadStatus::failed;
            *errnum = read.error;
            return passing(read.error) ? ReadStatus::deferred : ReadStatus::failed;
        default: return ReadStatus::failed;
    }
}

fs::path settings_file(const Paths& paths) { return paths.config_dir / "settings.json"; }
fs::path legacy_prompt_file(const fs::path& config_dir) { return config_dir / "prompts" / "clipboard-reply.txt"; }

Json parse_settings_text(const std::string& bytes) {
    try {
        return parse_json(bytes, DuplicateKeys::KeepLast);
    } catch (const std::exception&) {
        throw Error("settings file is invalid");
    }
}

// Conversion errors quote the key and the value found; they are replaced by one fixed message
// here, so nothing from the file's contents reaches the caller's error.
Settings read_settings_document(const Json& document) {
    try {
        return Settings::from_json(document);
    } catch (const std::exception&) {
        throw Error("settings file is invalid");
    }
}

// The forced values of every load of settings.json.
void force_loaded_fields(Settings& s) {
    s.stt_backend = "soniox";
    s.context_enabled = false;
    s.diagnostic_context_enabled = false;
}

// Whatever stat finds counts as present, not just a regular file; a stat that fails for any reason
// counts as absent.
bool legacy_prompt_present(const fs::path& config_dir) {
    struct stat st {};
    return ::stat(legacy_prompt_file(config_dir).c_str(), &st) == 0;
}

// A prompt file that is present but unreadable or not UTF-8 stops the load; carrying on would save
// settings without the user's old text.
std::string read_legacy_clipboard_prompt(const fs::path& config_dir) {
    std::string text;
    if (read_regular_file(legacy_prompt_file(config_dir), text) != ReadStatus::ok || !unicode::is_valid_utf8(text))
        throw Error("could not read legacy clipboard reply prompt");
    return text;
}

// `as_read` is the document as converted, before the prompt import and the forced fields, so
// either of them shows up as a difference. A missing key that reading filled in is equal on both
// sides and causes no rewrite, except for keys ending in `_prompt`, which are written out so that
// their text can be seen in the file.
bool rewrite_needed(const Json& document, const Settings& loaded, const Settings& as_read) {
    // This key is not in kLegacyKeys: on its own it causes a rewrite but no backup.
    if (document.contains("warm_microphone")) return true;
    Json published = loaded.to_json();
    for (const auto& [key, value] : published.items()) {
        if (key.ends_with("_prompt") && !document.contains(key)) return true;
    }
    return published != as_read.to_json();
}

enum class MissingFile { defaults, error };

Settings load_settings_file(const Paths& paths, MissingFile missing) {
    std::string bytes;
    int errnum = 0;
    switch (read_regular_file(settings_file(paths), bytes, &errnum)) {
        case ReadStatus::ok: break;
        case ReadStatus::missing:
            if (missing == MissingFile::defaults) return Settings::defaults();
            throw Error("could not read settings");
        case ReadStatus::too_large: throw Error(kSettingsTooLarge);
        case ReadStatus::failed: throw Error("could not read settings");
        case ReadStatus::deferred: throw SettingsReadDeferred(errnum);
    }
    Json document = parse_settings_text(bytes);
    validate_document_keys(document);
    // Kept unchanged as the baseline, both for rewrite_needed and for save_checked.
    const Settings as_read = read_settings_document(document);
    Settings loaded = as_read;

    // A key in the document wins over the old prompt file, even when its text is empty.
    if (!document.contains("clipboard_reply_prompt") && legacy_prompt_present(paths.config_dir))
        loaded.clipboard_reply_prompt = read_legacy_clipboard_prompt(paths.config_dir);
    force_loaded_fields(loaded);
    // Validation comes before the backup and the save, so a document that fails it leaves the
    // directory as it was.
    loaded.validate();

    bool legacy = is_legacy_settings_document(document);
    // Takes the raw bytes, not the parsed document, and throws on failure, which keeps the save
    // below from running without a backup.
    if (legacy) backup_legacy_settings(paths.config_dir, bytes);
    if (legacy || rewrite_needed(document, loaded, as_read)) loaded.save_checked(paths.config_dir, &as_read, false);
    return loaded;
}

}  // namespace

// The message is the same as for a lasting failure; callers tell the two apart by the exception's
// type, and the errno's text travels as a cause.
SettingsReadDeferred::SettingsReadDeferred(int errnum)
    : Error("could not read settings", {std::strerror(errnum)}) {}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    std::string out;
    switch (read_regular_file(path, out)) {
        case ReadStatus::ok: return out;
        case ReadStatus::missing: return std::nullopt;
        case ReadStatus::too_large: throw Error(kSettingsTooLarge);
        case ReadStatus::failed:
        // Cannot occur here, since no `errnum` was passed.
        case ReadStatus::deferred: break;
    }
    throw Error("could not read file");
}

bool is_legacy_settings_document(const Json& document) {
    if (!document.is_object()) return false;
    for (auto key : kLegacyKeys)
        if (document.contains(key)) return true;
    return false;
}

bool settings_need_migration_backup(const fs::path& config_dir, const Json& document) {
    if (is_legacy_settings_document(document)) return true;
    // The same condition under which load_settings_file imports the old prompt; the two must stay
    // in step.
    return document.is_object() && !document.contains("clipboard_reply_prompt") && legacy_prompt_present(config_dir);
}

// Repeating a call with the same bytes adds no file, as long as the scan reaches the earlier copy.
// Bytes A go to the first backup; different bytes B then go to a timestamped one; B again is found
// by the scan and nothing is written. A load whose save fails can therefore be tried again without
// piling up copies.
void backup_legacy_settings(const fs::path& config_dir, std::string_view bytes) {
    const fs::path first = config_dir / kFirstBackup;
    std::string existing;
    switch (read_regular_file(first, existing)) {
        case ReadStatus::missing:
            try {
                atomic_private_write(first, bytes);
            } catch (const std::exception&) {
                throw Error("could not back up legacy settings");
            }
            return;
        // The contents are unknown, so neither "already kept" nor "different" can be assumed.
        case ReadStatus::failed:
        case ReadStatus::deferred: throw Error("could not read legacy settings backup");
        case ReadStatus::too_large: break;  // larger than any settings file, so other bytes
        case ReadStatus::ok:
            if (existing == bytes) return;
            break;
    }

    DIR* dir = ::opendir(config_dir.c_str());
    if (!dir) throw Error("could not list legacy settings backups");
    std::size_t seen = 0;
    bool found = false;
    // Stopping at the limit, or at a null entry, costs at most one more copy of bytes that were
    // already kept.
    while (!found && seen < kBackupScanLimit) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        ++seen;
        if (!unicode::is_valid_utf8(name) || name.size() < kLaterBackupPrefix.size() ||
            !name.starts_with(kLaterBackupPrefix) || !name.ends_with(".bak"))
            continue;
        std::string content;
        // A candidate that cannot be read is just no match, unlike the first backup, where it is
        // an error.
        found = read_regular_file(config_dir / std::string(name), content) == ReadStatus::ok && content == bytes;
    }
    ::closedir(dir);
    if (found) return;

    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 gives a negative count, which would put a second dash in the file
    // name.
    if (secs < 0) throw Error("could not timestamp settings backup");
    // The uuid keeps two backups made within the same second from sharing a name.
    const fs::path later =
        config_dir / (std::string(kLaterBackupPrefix) + std::to_string(secs) + "-" + uuid_v4() + ".bak");
    try {
        atomic_private_write(later, bytes);
    } catch (const std::exception&) {
        throw Error("could not back up legacy settings");
    }
}

Settings Settings::load(const Paths& paths) { return load_settings_file(paths, MissingFile::defaults); }

Settings Settings::load_existing(const Paths& paths) { return load_settings_file(paths, MissingFile::error); }

Settings Settings::inspect(const Paths& paths) {
    std::string bytes;
    int errnum = 0;
    switch (read_regular_file(settings_file(paths), bytes, &errnum)) {
        case ReadStatus::ok: break;
        case ReadStatus::missing: return Settings::defaults();
        case ReadStatus::too_large: throw Error(kSettingsTooLarge);
        case ReadStatus::failed: throw Error("could not read settings");
        case ReadStatus::deferred: throw SettingsReadDeferred(errnum);
    }
    // The old prompt file is not consulted, so `clipboard_reply_prompt` can differ here from what
    // load would import.
    Settings settings = settings_from_file_bytes(bytes);
    settings.validate();
    return settings;
}

Settings settings_from_file_bytes(const std::string& bytes) {
    Json document = parse_settings_text(bytes);
    validate_document_keys(document);
    Settings settings = read_settings_document(document);
    force_loaded_fields(settings);
    return settings;
}

// Stricter about keys than the file loaders: a legacy key is refused before the conversion could
// use it. Keys that are left out get what Settings::from_json fills in, not the values now in
// settings.json, so a partial document resets the rest.
Settings Settings::from_api_document(const Json& document) {
    if (!document.is_object()) throw Error("settings must be an object");
    auto keys = published_keys();
    for (const auto& [key, value] : document.items()) {
        // Underscore keys are the user's notes and the generated help; they are let through
        // without being read as settings.
        if (key.starts_with('_')) continue;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) throw Error("Unknown or retired setting");
    }
    Settings settings = Settings::from_json(document);
    settings.validate();
    return settings;
}

}  // namespace kivo::config

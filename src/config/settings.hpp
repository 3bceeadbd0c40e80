#pragma once
// The user's settings: the 56 documented fields in canonical order plus two
// hidden fields that are never written. Each field's key, default, help text
// and rule are its row in the settings table (settings_fields.cpp), which
// every reader and writer here walks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace kivo::config {

struct SettingsWire;

struct Settings {
    bool onboarding_completed = false;
    std::uint8_t onboarding_step = 0;
    bool onboarding_dismissed = false;
    bool correction_enabled = true;
    bool redaction_enabled = true;
    bool dictionary_enabled = true;
    bool history_enabled = true;
    std::string soniox_language_hints;
    std::string soniox_context_text;
    bool soniox_screen_vocabulary = false;
    std::string llm_model;
    double correction_confidence_percent = 80.0;
    std::string correction_reasoning;
    std::string correction_prompt;
    std::string screen_vocabulary_prompt;
    bool execution_enabled = true;
    bool execution_shell_enabled = false;
    bool execution_desktop_enabled = true;
    bool execution_notes_enabled = true;
    std::string execution_model;
    std::string execution_reasoning;
    std::string execution_prompt;
    std::string composer_edit_prompt;
    std::string review_system_prompt;
    std::string review_repair_prompt;
    std::string correction_input_prompt;
    std::string correction_screen_prompt;
    std::string correction_confidence_prompt;
    std::string correction_dictionary_prompt;
    std::string execution_tools_prompt;
    std::string execution_catalog_prompt;
    std::string review_unchanged_prompt;
    std::string review_contract_prompt;
    std::string edit_classification_prompt;
    std::string clipboard_reply_prompt;
    std::string composer_context_prompt;
    std::string review_context_prompt;
    std::uint64_t execution_timeout_secs = 2;
    std::string correction_trigger;
    std::string microphone;
    bool overlay_preview_enabled = false;
    bool overlay_shortcuts_enabled = false;
    std::uint64_t pre_roll_ms = 195;
    bool archive_enabled = false;
    std::uint64_t retention_limit = 200;
    bool focused_text_enabled = false;
    bool edit_dictionary_suggestions_enabled = false;
    bool context_enabled = false;
    bool diagnostic_context_enabled = false;
    bool private_clipboard_enabled = true;
    std::string paste_shortcut;
    bool message_composer_enabled = true;
    std::string message_composer_apps;
    std::uint64_t max_recording_secs = 500;
    std::uint64_t request_timeout_secs = 60;
    std::uint64_t llm_timeout_ms = 2000;

    // Hidden fields: carried with the record, never written.
    std::string stt_backend = "soniox";
    std::string execution_notes_file = "~/kivo.md";

    // The default record, read anew from the embedded default document.
    static Settings defaults();

    // Reads a settings document (lenient about missing keys, strict about
    // types; legacy keys understood). Throws kivo::Error with the reader's text.
    static Settings from_json(const Json& document);
    static Settings from_json_text(std::string_view text);

    // The 56 documented keys as a generic value (keys sorted by byte order).
    Json to_json() const;
    // The 56 documented keys as compact text in canonical order.
    std::string to_canonical_text() const;
    // Published-form equality: hidden fields take no part.
    bool same_published(const Settings& other) const { return to_json() == other.to_json(); }

    // Converts the reading form (legacy keys, outdated default texts) into a
    // record; cannot fail.
    static Settings from(const SettingsWire& wire);

    // Loaders of settings.json (settings_load.cpp). `load` gives the defaults
    // when the file is missing and migrates an earlier version's file (backup
    // first, then an optimistic rewrite); `load_existing` fails on a missing
    // file; `inspect` is read-only. `from_api_document` reads a document
    // submitted by the web interface (only published and `_` keys).
    static Settings load(const Paths& paths);
    static Settings load_existing(const Paths& paths);
    static Settings inspect(const Paths& paths);
    static Settings from_api_document(const Json& document);

    // Checks every user-editable field in a fixed order; throws kivo::Error
    // with the first violation's user-facing message.
    void validate() const;

    // SHA-256 (64 lower-case hex digits) of to_canonical_text().
    std::string revision_hash() const;
    // revision_hash() between double quotation marks (an entity tag).
    std::string revision() const;

    // Validates, takes settings.lock in `config_dir`, saves with
    // save_with_held_lock and releases the lock. `expected` (may be null) is
    // what the caller believes the file holds; the save is refused when the
    // file reads as other settings. With `create_only` the file is written
    // only when none exists.
    void save_checked(const std::filesystem::path& config_dir, const Settings* expected,
                      bool create_only) const;
    // save_checked(paths.config_dir, &expected, false).
    void save_if_current(const Paths& paths, const Settings& expected) const;
    // save_checked(paths.config_dir, nullptr, true).
    void create(const Paths& paths) const;
    // The compare and write of save_checked for a caller that already holds
    // settings.lock.
    void save_with_held_lock(const std::filesystem::path& config_dir, const Settings* expected,
                             bool create_only) const;
};

// settings.json is refused above this size (the defaults take 23 KB, every
// prompt at its longest about 1.4 MB): a file that became huge is never read
// whole, and a save that would write one is refused.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;
inline constexpr const char* kSettingsTooLarge = "settings file is larger than 4 MiB";

// settings.json could not be opened for a passing reason (no descriptor or
// memory to spare, an interrupted call) even after a few quick retries: the
// file itself may be fine, so a reload tries again later instead of
// reporting it invalid. The message is "could not read settings", the cause
// the system's text.
class SettingsReadDeferred : public Error {
public:
    explicit SettingsReadDeferred(int errnum);

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
};

// The 56 documented keys in canonical order.
std::span<const std::string_view> published_keys();

// The generated `_help` object: `_usage` plus one text per documented key.
Json settings_help();

// The key check applied to a parsed settings.json before it is read: an
// object whose keys are underscore members, documented keys or keys of
// earlier versions. Throws kivo::Error otherwise.
void validate_document_keys(const Json& document);

// The text rule of validation: at most `max_bytes`, not blank unless
// `allow_empty`, no NUL, and no control characters unless `multiline`.
// Throws "<label> is invalid".
void validate_text_with_empty(std::string_view label, std::string_view text, std::size_t max_bytes,
                              bool multiline, bool allow_empty);

// Splits language hints on commas, trims each and drops empty pieces; this is
// also the list sent to the speech-to-text service.
std::vector<std::string> soniox_language_hint_list(std::string_view hints);
// At most 20 distinct hints of 2 to 16 bytes of a-z or '-'.
// Throws "Soniox language hints are invalid".
void validate_soniox_language_hints(std::string_view hints);

// Whether `text`, trimmed of white space, has one of `digests` as its SHA-256.
bool matches_prompt_hash(std::string_view text, std::span<const std::string_view> digests);
// The values a document without `stt_backend` / `execution_notes_file` reads as.
std::string_view default_historical_backend();
std::string_view default_legacy_notes_file();

// An exclusive flock on <config dir>/settings.lock, released on destruction.
// Acquiring tries `attempts` times, `delay` apart, while the lock is held
// elsewhere; then throws "settings are being edited; retry after the editor
// releases settings.lock". An open failure (a symbolic link in the lock's
// place among them) throws "could not open settings lock".
class SettingsLock {
public:
    using Retry = FileLock::Options;

    static SettingsLock acquire(const std::filesystem::path& config_dir, const Retry& retry);
    static SettingsLock acquire(const std::filesystem::path& config_dir) { return acquire(config_dir, Retry{}); }

private:
    explicit SettingsLock(FileLock lock) : lock_(std::move(lock)) {}
    FileLock lock_;
};

}  // namespace kivo::config

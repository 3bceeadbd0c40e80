#pragma once
// Loading settings.json into validated settings, with the one-time migration
// of documents from earlier versions (backed up byte for byte first).
//
// The loaders themselves are members of Settings (settings.hpp):
//   Settings::load            missing file -> defaults; migrates and rewrites
//   Settings::load_existing   the same, but a missing file is an error
//   Settings::inspect         read-only: no migration, no backup, no write
//   Settings::from_api_document   a document submitted by the web interface

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/json.hpp"

namespace kivo::config {

// A JSON object holding a key that only documents of earlier versions have
// (`dictionary`, `stt_backend`, `llm_timeout_secs`, …).
bool is_legacy_settings_document(const Json& document);

// Keeps a copy of a legacy document's bytes: in
// settings.json.before-dictionary-migration.bak the first time, later in a
// settings.json.legacy-<secs>-<uuid>.bak unless one already holds them.
void backup_legacy_settings(const std::filesystem::path& config_dir, std::string_view bytes);

// Whether loading `document` would migrate something that a plain save would
// lose: a legacy document (which the loader backs up first), or a missing
// `clipboard_reply_prompt` beside an earlier version's prompts/clipboard-reply.txt
// (which the loader imports). The installer leaves such files to the loader.
bool settings_need_migration_backup(const std::filesystem::path& config_dir, const Json& document);

// The whole file, read as settings.json is (a regular file of at most
// kMaxSettingsFileBytes); nullopt when it does not exist. Throws
// kivo::Error(kSettingsTooLarge) for a longer file and "could not read file"
// on any other failure.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The bytes of a settings.json read as every loader reads them (keys checked,
// legacy keys understood, the forced fields set), without validation,
// migration or any write. Throws "settings file is invalid".
Settings settings_from_file_bytes(const std::string& bytes);

}  // namespace kivo::config

#pragma once
// history.sqlite3: schema creation, the split of a session record into index
// columns, label and details documents, and its reassembly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.hpp"
#include "core/json.hpp"
#include "store/layout.hpp"
#include "store/sqlite.hpp"

namespace kivo::store::database {

inline constexpr const char* kFileName = "history.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

// A connection to a database of schema version 1, created (with the one-time
// legacy import) when new. The file's mode is set to 0600 on every open.
sqlite::Connection open(const config::Paths& paths);

// Inserts or updates the row of `record` (a session record's JSON object).
// With `preserve`, a stored bookmark, comment and finished context status
// survive. Runs inside the caller's transaction.
void put(sqlite::Connection& db, Json record, bool preserve);

std::optional<layout::LabelRecord> label(sqlite::Connection& db, std::string_view id);
bool exists(sqlite::Connection& db, std::string_view id);
std::optional<Json> record(sqlite::Connection& db, std::string_view id);

// The full record from the stored label and details texts.
Json merge(std::string_view label_text, std::string_view details_text);

// Imports the legacy file-based history of `data_dir`; returns the number of
// session files skipped.
std::uint64_t import_files(sqlite::Connection& db, const std::filesystem::path& data_dir);

}  // namespace kivo::store::database

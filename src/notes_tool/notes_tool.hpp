#pragma once
// The note-capture tool's manifest: Kivo's own extension `capture_note`,
// installed once into tools.d of the config directory, then the user's to
// edit, move or delete. The web interface reads it and changes its
// instructions and notes file, always under the tools lock and only when the
// file is still the one the user last saw (its revision).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace kivo::config {
struct Settings;
}

namespace kivo::notes_tool {

inline constexpr const char* kToolName = "capture_note";
inline constexpr const char* kManifestFile = "capture-note.json";
inline constexpr const char* kMarkerFile = ".capture-note-initialized";
inline constexpr const char* kLockFile = "tools.lock";
inline constexpr std::size_t kMaxInstructionsBytes = 4'096;
inline constexpr std::size_t kMaxNotesPathBytes = 4'096;

// What the language model is told about the tool until the user changes it.
extern const std::string_view kDefaultInstructions;

// The manifest that names `capture_note`, as found in tools.d.
struct Definition {
    std::filesystem::path path;
    Json document;
    std::string bytes;
};

// The lower-case hex SHA-256 of a manifest's bytes: its ETag on the web.
std::string revision(std::string_view bytes);

// Reads every tools.d/*.json (only a regular file of at most 64 KiB, a link
// followed; "could not read execution tool manifest" or "execution tool
// manifest is too large") and returns the one whose "name" is "capture_note",
// nullopt when none does or tools.d is missing. A file that is not JSON fails
// with the reader's error, whichever tool it describes; every such failure
// names the file (execution::about_manifest). Two definitions fail with
// "Multiple capture_note definitions; keep only one".
std::optional<Definition> definition(const std::filesystem::path& config_dir);

// The default manifest, pretty-printed with sorted keys and no final newline.
std::string default_manifest(const std::filesystem::path& executable, const std::filesystem::path& notes_file);

// The tools lock: an exclusive flock on `config_dir`/tools.lock, tried 25
// times 1 ms apart ("Tools are being edited; try again").
FileLock lock(const std::filesystem::path& config_dir);

// Installs the default manifest once per config directory: nothing when the
// marker exists; only the marker when a definition exists anywhere in
// tools.d; nothing yet (a warning logged; a later start tries again) when no
// definition was found but some manifest could not be read or parsed;
// otherwise tools.d/capture-note.json ("Default capture-note.json is
// occupied" when that name is taken), then the marker. `executable` is the
// program the manifest runs (nullopt: it could not be found, which fails only
// when a manifest must be written). Any failure leaves no marker.
void initialize(const std::filesystem::path& config_dir, const config::Settings& settings,
                const std::optional<std::filesystem::path>& executable);

// {"installed": false}, or {"definition", "description", "file", "installed":
// true, "revision"} of the definition found.
Json read(const std::filesystem::path& config_dir);

// Replaces the definition's description and, when `notes_file` is given, the
// argument after its "--file", provided `expected_revision` is still its
// revision; returns read() of the result.
Json update(const std::filesystem::path& config_dir, std::string_view expected_revision,
            std::string_view instructions, const std::optional<std::string>& notes_file);

}  // namespace kivo::notes_tool

#pragma once
// Extension manifests: one JSON file per tool in `tools.d` of the config
// directory, read on every catalog load and checked before the tool is
// offered. One bad manifest fails the whole catalog with its sentence and
// the file it is about, so the user knows which one to mend.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "execution/catalog.hpp"

namespace kivo::execution {

inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kMaxDescriptionBytes = 4'096;
inline constexpr std::size_t kMaxArgvEntries = 32;
inline constexpr std::size_t kMaxArgvEntryBytes = 4'096;

// One manifest as read, before its checks.
struct ToolManifest {
    std::optional<std::string> comment;  // "_comment": read, then dropped
    std::string name;
    std::string description;
    std::vector<std::string> argv;
    std::optional<Json> parameters;  // null reads as absent
    bool stdin_json = false;

    // A JSON object of these members, or an array of their values in this
    // order (the last two may be left off); no other member, none twice.
    // Throws kivo::Error "execution tool manifest is invalid".
    static ToolManifest parse(std::string_view text);
};

// `config_dir`/tools.d. A directory that cannot be listed holds no manifests.
std::filesystem::path tools_dir(const std::filesystem::path& config_dir);

// What a listing error of tools.d means: the end of the candidates (the
// catalog), or a failure with the system's text (the note tool's editor,
// which must not take a partial listing for the whole).
enum class ListingErrors { End, Throw };

// `message` about one manifest, naming it: "<message>: tools.d/<file name>"
// (bytes of the name that are not UTF-8 shown as U+FFFD).
std::string about_manifest(std::string_view message, const std::filesystem::path& path);

// The entries of `dir` whose name has the extension exactly "json", in byte
// order of their names. Only the name counts: a directory or FIFO named
// x.json is a candidate and fails when it is read.
std::vector<std::filesystem::path> manifest_candidates(const std::filesystem::path& dir,
                                                       ListingErrors errors = ListingErrors::End);

// The bytes of one candidate: only a regular file (a link followed) of at
// most kMaxManifestBytes, opened without blocking, so that a FIFO in its
// place fails at once. Throws kivo::Error "could not read execution tool
// manifest" or "execution tool manifest is too large".
std::string read_manifest_bytes(const std::filesystem::path& path);

// read_manifest_bytes, parsed; also "execution tool manifest is invalid".
ToolManifest read_manifest(const std::filesystem::path& path);

// Every candidate of `config_dir`/tools.d read, unchecked, in order; the first
// one that cannot be read ends it with its sentence (about_manifest).
std::vector<ToolManifest> discover_extensions(const std::filesystem::path& config_dir);

// Checks a manifest and makes it an extension: its name, not among `taken`
// (earlier manifests) nor a built-in; its description; its argv, whose
// program must be found (its absolute path replaces argv[0]); its schema
// (the default one when absent); stdin_json when the schema has properties.
// Throws kivo::Error with the first failure.
ExtensionEntry check_manifest(const ToolManifest& manifest, const std::set<std::string, std::less<>>& taken);

// Every candidate of `config_dir`/tools.d, read and checked in order; the
// first failure ends the load with its sentence (about_manifest).
std::vector<ExtensionEntry> load_extensions(const std::filesystem::path& config_dir);

// {"additionalProperties": false, "properties": {}, "type": "object"}.
Json default_parameters();

// The subset of JSON Schema that extension parameters may use: an object
// schema with additionalProperties false and properties, each of a plain
// "type" with an optional "enum". Throws kivo::Error naming the fault.
void validate_manifest_schema(const Json& parameters);

}  // namespace kivo::execution

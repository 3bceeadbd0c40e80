#include "notes_tool/notes_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "execution/manifests.hpp"
#include "execution/notes.hpp"

namespace kivo::notes_tool {

namespace fs = std::filesystem;

const std::string_view kDefaultInstructions =
    "Save captured notes, thoughts, reminders, ideas, or tasks to the configured Markdown file when no "
    "configured project matches. Infer capture intent from ordinary language; no special phrase or "
    "confirmation is required when content is present. A reference to the app or place where the user keeps "
    "notes is not a request to change the destination. For a capture about a recognized configured project, "
    "use its backlog tool instead. Write a short, specific heading and preserve the user's own words as text. "
    "Do not perform the described work or schedule notifications. Do not retry an uncertain append.";

namespace {

constexpr const char* kLogTarget = "kivo::notes_tool";

bool present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A path written into a manifest, which is JSON text: bytes that are not
// UTF-8 would come back as another path.
std::string manifest_path(const fs::path& path, const char* what) {
    std::string text = path.string();
    if (!unicode::is_valid_utf8(text)) throw Error(std::string(what) + " is not valid UTF-8");
    return text;
}

Json state(const Definition& found) {
    Json description = nullptr;
    Json file = nullptr;
    if (found.document.is_object()) {
        if (auto it = found.document.find("description"); it != found.document.end()) description = *it;
        if (auto argv = found.document.find("argv"); argv != found.document.end() && argv->is_array()) {
            auto flag = std::find(argv->begin(), argv->end(), Json("--file"));
            if (flag != argv->end() && std::next(flag) != argv->end() && std::next(flag)->is_string())
                file = *std::next(flag);
        }
    }
    return Json{{"definition", found.path.string()},
                {"description", std::move(description)},
                {"file", std::move(file)},
                {"installed", true},
                {"revision", revision(found.bytes)}};
}

void check_instructions(std::string_view instructions) {
    if (instructions.size() > kMaxInstructionsBytes || instructions.find('\0') != std::string_view::npos ||
        unicode::is_blank(instructions))
        throw Error("Instructions must contain 1\u20134096 bytes without NUL");
}

// Points the manifest's "--file" argument at `notes_file`.
void set_notes_file(Json& document, std::string_view notes_file) {
    if (notes_file.size() > kMaxNotesPathBytes || notes_file.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        throw Error("Invalid notes path");
    Json* value = nullptr;
    if (auto argv = document.find("argv"); argv != document.end() && argv->is_array()) {
        auto flag = std::find(argv->begin(), argv->end(), Json("--file"));
        if (flag != argv->end() && std::next(flag) != argv->end() && std::next(flag)->is_string())
            value = &*std::next(flag);
    }
    if (!value) throw Error("This adapter manages its own destination; edit its definition directly");
    *value = manifest_path(execution::notes_path(notes_file), "Notes file path");
}

}  // namespace

std::string revision(std::string_view bytes) { return sha256_hex(bytes); }

namespace {

struct Scan {
    std::optional<Definition> found;
    std::optional<std::string> unreadable;  // the first manifest passed over, and why
};

// Every manifest is read, the user's own tools too: a FIFO or device named
// x.json is refused at once rather than waited on, and a file that is not
// JSON fails the scan, naming the file, as it would fail the catalog - or,
// with `pass_over_unreadable`, is noted and left out.
Scan scan(const fs::path& config_dir, bool pass_over_unreadable) {
    Scan result;
    const fs::path dir = execution::tools_dir(config_dir);
    if (!present(dir)) return result;
    for (const fs::path& path : execution::manifest_candidates(dir, execution::ListingErrors::Throw)) {
        std::string bytes;
        Json document;
        try {
            bytes = execution::read_manifest_bytes(path);
            document = parse_json_checked(bytes, nullptr);
        } catch (const Error& e) {
            auto error = execution::about_manifest(e.message(), path);
            if (!pass_over_unreadable) throw Error(error);
            if (!result.unreadable) result.unreadable = std::move(error);
            continue;
        }
        if (!document.is_object()) continue;
        auto name = document.find("name");
        if (name == document.end() || *name != kToolName) continue;
        if (result.found) throw Error("Multiple capture_note definitions; keep only one");
        result.found = Definition{path, std::move(document), std::move(bytes)};
    }
    return result;
}

}  // namespace

std::optional<Definition> definition(const fs::path& config_dir) { return scan(config_dir, false).found; }

std::string default_manifest(const fs::path& executable, const fs::path& notes_file) {
    const Json text_property = {{"type", "string"}};
    const Json manifest = {
        {"argv", Json::array({manifest_path(executable, "Kivo's executable path"), "capture-note", "--file",
                              manifest_path(notes_file, "Notes file path")})},
        {"description", kDefaultInstructions},
        {"name", kToolName},
        {"parameters",
         {{"additionalProperties", false},
          {"properties", {{"heading", text_property}, {"text", text_property}}},
          {"required", Json::array({"heading", "text"})},
          {"type", "object"}}},
        {"stdin_json", true},
    };
    return dump_pretty(manifest);
}

FileLock lock(const fs::path& config_dir) {
    config::ensure_private_dir(config_dir);
    FileLock::Options options;
    options.mode = 0666;
    return FileLock::acquire(config_dir / kLockFile, {.open_failed = "", .busy = "Tools are being edited; try again"},
                             options);
}

void initialize(const fs::path& config_dir, const config::Settings& settings,
                const std::optional<fs::path>& executable) {
    FileLock held = lock(config_dir);
    const fs::path marker = config_dir / kMarkerFile;
    // Once installed, the manifest is the user's: deleted or moved, it stays so.
    if (present(marker)) return;
    // Another tool's broken manifest is no reason to keep the service from
    // starting; but it may be the user's own definition of this one, half
    // written, so nothing is installed until every manifest reads.
    auto found = scan(config_dir, true);
    if (!found.found && found.unreadable) {
        log::warn(kLogTarget, "capture_note_install_deferred", {{"error", *found.unreadable}});
        return;
    }
    if (!found.found) {
        const fs::path dir = execution::tools_dir(config_dir);
        const fs::path manifest = dir / kManifestFile;
        if (present(manifest)) throw Error("Default capture-note.json is occupied");
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error(ec.message());
        if (!executable) throw Error("could not locate the Kivo executable");
        config::atomic_private_write(manifest,
                                     default_manifest(*executable, execution::notes_path(settings.execution_notes_file)));
    }
    config::atomic_private_write(marker, "1\n");
}

Json read(const fs::path& config_dir) {
    auto found = definition(config_dir);
    if (!found) return Json{{"installed", false}};
    return state(*found);
}

Json update(const fs::path& config_dir, std::string_view expected_revision, std::string_view instructions,
            const std::optional<std::string>& notes_file) {
    FileLock held = lock(config_dir);
    auto found = definition(config_dir);
    if (!found) throw Error("Capture note is not installed");
    if (revision(found->bytes) != expected_revision)
        throw Error("Tool changed externally. Reload before saving; your edits are still shown here.");
    check_instructions(instructions);
    Json document = found->document;
    if (notes_file) set_notes_file(document, *notes_file);
    document["description"] = std::string(instructions);
    std::string bytes = dump_pretty(document);
    config::atomic_private_write(found->path, bytes);
    return state(Definition{found->path, std::move(document), std::move(bytes)});
}

}  // namespace kivo::notes_tool

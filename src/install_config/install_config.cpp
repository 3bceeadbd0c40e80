/*
 * Puts the dictation or correction mode into settings.json and the Soniox and Cerebras API keys
 * into the key file, and reports what is stored. An install goes from parse_request to preflight,
 * which checks the files and builds a Plan; configure runs preflight again under both locks and
 * carries out that second Plan. The keys page uses the same key file through provider_keys and
 * save_provider_keys, tied together by a revision of the file's bytes. Where both locks are
 * needed, settings.lock is taken before keys.lock.
 */
#include "install_config/install_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include "config/settings_load.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"
#include "credentials/dotenv.hpp"
#include "credentials/keys.hpp"

namespace kivo::install_config {
namespace fs = std::filesystem;
using credentials::Keys;

namespace {

constexpr const char* kLockBusy = "settings are being edited; retry after the editor finishes";

// Both spellings stand for one key: either is read, and either is dropped when rewrite_keys
// replaces the key, which then writes only the upper-case one.
bool is_soniox_name(std::string_view n) { return n == "SONIOX_API_KEY" || n == "soniox_key"; }
bool is_cerebras_name(std::string_view n) { return n == "CEREBRAS_API_KEY" || n == "cerebras_key"; }

// No permission bit for group or others may be set: 0600 and 0400 pass, while 0640 leaves 040
// under the mask and fails.
bool is_private_regular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string private_file_message(std::string_view label) {
    return std::string(label) + " must be a private regular file owned by you";
}

// Null means "leave the saved key as it is", whereas an empty string is a value and is later
// written as an empty assignment.
std::optional<std::string> read_key_member(const Json& v, std::string_view name) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Error("invalid type for `" + std::string(name) + "`, expected a string or null");
    return v.get<std::string>();
}

// Replaces the key file, which must be a regular file when it exists: a
// device (/dev/null above all) or a FIFO named by KIVO_KEYS_FILE is never
// renamed over, whatever the checks before found.
void write_key_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused too instead of being replaced. A
    // path that does not exist passes, and the file is created.
    if (credentials::is_dev_null(path) || (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        throw Error(private_file_message("key file"));
    // An empty KIVO_KEYS_FILE, or one ending in a separator, names no file.
    if (path.empty() || !path.has_filename()) throw Error("could not save key file");
    try {
        // KIVO_KEYS_FILE may be a bare name such as "keys", whose parent path is empty; the
        // absolute form has a directory.
        config::atomic_private_write(fs::absolute(path), bytes);
    } catch (const std::exception&) {
        throw Error("could not save key file");
    }
}

bool file_exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- ProviderKeys ----

std::string ProviderKeys::to_json_text() const {
    OrderedJson j;
    j["soniox"] = soniox ? OrderedJson(*soniox) : OrderedJson(nullptr);
    j["cerebras"] = cerebras ? OrderedJson(*cerebras) : OrderedJson(nullptr);
    return dump_compact(j);
}

// Takes an object by member name or an array of exactly two by position, Soniox first. A member
// left out of the object stays unset, like null. The key format is not checked here;
// save_provider_keys does that.
ProviderKeys ProviderKeys::from_json_text(std::string_view text) {
    Json j = parse_json(text, DuplicateKeys::Refuse);
    ProviderKeys out;
    if (j.is_array()) {
        if (j.size() != 2) throw Error("invalid length " + std::to_string(j.size()) + ", expected 2 keys");
        out.soniox = read_key_member(j[0], "soniox");
        out.cerebras = read_key_member(j[1], "cerebras");
        return out;
    }
    if (!j.is_object()) throw Error("provider keys must be an object");
    for (const auto& [name, value] : j.items()) {
        if (name == "soniox")
            out.soniox = read_key_member(value, name);
        else if (name == "cerebras")
            out.cerebras = read_key_member(value, name);
        else
            throw Error("unknown field `" + name + "`, expected `soniox` or `cerebras`");
    }
    return out;
}

// ---- small pieces ----

void check_key_format(std::string_view key) {
    // An empty key passes: parse_request never sends one here, and save_provider_keys uses it to
    // blank a stored key.
    if (key.empty()) return;
    bool ok = key.size() >= 8 && key.size() <= 4096;
    // The allowed set has no space, quote, '#' or line end, so rewrite_keys can write a key
    // unquoted on one line. "abcd-123" passes with its 8 characters; "abcd 123" does not.
    for (char c : key) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
        ok = ok && allowed;
    }
    if (!ok) throw Error("API key format is invalid");
}

// The quotes are part of the revision and must come back with it. The hash covers the whole file,
// so an edited comment changes it as well; a missing key file counts as empty bytes.
std::string key_revision(std::string_view bytes) { return '"' + sha256_hex(bytes) + '"'; }

// False means only that nothing is there; any other lstat failure throws. A symbolic link is not
// followed and so fails as not regular.
bool checked_existing_file(const fs::path& path, std::string_view label) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw Error("could not inspect " + std::string(label));
    }
    if (!is_private_regular(st)) throw Error(private_file_message(label));
    return true;
}

// A missing file reads as empty. Ownership and mode are checked on the path and again on the
// opened file, because the path may be replaced between the two steps.
std::string read_key_file(const fs::path& path) {
    if (!checked_existing_file(path, "key file")) return {};
    auto file = open_user_file(path, FileLinks::Refuse);
    switch (file.status) {
        case UserFileStatus::Ok:
            if (!is_private_regular(file.info)) throw Error(private_file_message("key file"));
            break;
        case UserFileStatus::InspectFailed: throw Error("could not inspect key file");
        case UserFileStatus::NotRegular: throw Error(private_file_message("key file"));
        default: throw Error("could not open key file");
    }
    auto read = read_opened_user_file(file, kMaxKeyFileBytes);
    if (read.status == UserFileStatus::TooLarge) throw Error("key file is too large");
    if (read.status != UserFileStatus::Ok) throw Error("could not read key file");
    return std::move(read.bytes);
}

// ---- locks ----

FileLock lock_file(const fs::path& path) {
    FileLock::Options options;
    // The check looks at the open descriptor, not the path, so it judges the very file that is
    // locked.
    options.check = [](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw Error("could not inspect installer lock");
        if (!is_private_regular(st)) throw Error("installer lock must be private");
    };
    return FileLock::acquire(path, {"could not open installer lock", kLockBusy}, options);
}

// ---- key file rewrite ----

std::string rewrite_keys(std::string_view existing, const ProviderKeys& keys) {
    // Keeps each line byte for byte except assignments of a key being replaced, and appends the
    // new values. With a new Soniox key, "# a\nsoniox_key=old\n" becomes "#
    // a\nSONIOX_API_KEY=new\n". An unset key leaves its lines alone.
    if (!unicode::is_valid_utf8(existing)) throw Error("key file is invalid");
    std::string out;
    std::string_view rest = existing;
    while (!rest.empty()) {
        // Lines end as the reader ends them: LF, CR LF or a lone CR.
        std::size_t end = rest.find_first_of("\r\n");
        std::size_t len = rest.size();
        // For "A=1\r\nB=2", end is 3 and len 5, so CR LF goes as one ending; a lone CR or LF gives
        // 4. Without any line end, the rest is the last line.
        if (end != std::string_view::npos) len = rest.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        std::string_view line = rest.substr(0, len);
        rest.remove_prefix(len);
        std::string_view body = line.substr(0, end == std::string_view::npos ? line.size() : end);

        std::string trimmed = unicode::trim(body);
        if (trimmed.empty() || trimmed[0] == '#') {
            out += line;
            continue;
        }
        std::optional<credentials::DotenvAssignment> a;
        try {
            a = credentials::parse_dotenv_line(body);
        } catch (const credentials::DotenvError&) {
            throw Error("key file is invalid");
        }
        // One line that is neither blank, comment nor assignment stops the whole rewrite, so
        // nothing unreadable is carried over.
        if (!a) throw Error("key file is invalid");
        // Drops every earlier assignment of the key, duplicates included, so that the appended one
        // is the only one left.
        if ((is_soniox_name(a->name) && keys.soniox) || (is_cerebras_name(a->name) && keys.cerebras)) continue;
        out += line;
    }
    // Without this, an unterminated last line would run into the appended assignment.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (keys.soniox) out += "SONIOX_API_KEY=" + *keys.soniox + "\n";
    if (keys.cerebras) out += "CEREBRAS_API_KEY=" + *keys.cerebras + "\n";
    // The same limit read_key_file applies, so that a file written here can be read again.
    if (out.size() > kMaxKeyFileBytes) throw Error("key file would be too large");
    return out;
}

// ---- the installer ----

Request parse_request(std::string_view input) {
    if (input.size() > kMaxInstallerInput) throw Error("installer input is too large");
    if (!unicode::is_valid_utf8(input)) throw Error("installer input is invalid");
    // Only one final newline goes, so "dictation\nKEY\n\n" still yields three parts, the last
    // empty. "dictation\nKEY\n" yields two and is refused: both key lines must be present, even if
    // empty.
    if (!input.empty() && input.back() == '\n') input.remove_suffix(1);
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t nl = input.find('\n');
        parts.push_back(input.substr(0, nl));
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    if (parts.size() != 3) throw Error("installer input is invalid");
    Request r;
    if (parts[0] == "dictation")
        r.mode = Mode::dictation;
    else if (parts[0] == "correction")
        r.mode = Mode::correction;
    else
        throw Error("installer mode is invalid");
    for (int i : {1, 2}) {
        // An empty line leaves the key unset, which keeps the saved one; preflight decides whether
        // one is needed.
        if (parts[i].empty()) continue;
        check_key_format(parts[i]);
        (i == 1 ? r.soniox : r.cerebras) = std::string(parts[i]);
    }
    return r;
}

Plan preflight(const config::Paths& paths, const Request& request) {
    const fs::path settings_path = paths.config_dir / "settings.json";
    bool settings_exist = checked_existing_file(settings_path, "settings file");
    Plan plan{config::Settings::inspect(paths), {}, std::nullopt};

    if (settings_exist) {
        std::string bytes;
        try {
            auto read = config::read_file_if_exists(settings_path);
            if (!read) throw Error("could not read settings");
            bytes = std::move(*read);
        } catch (const std::exception&) {
            throw Error("could not read settings");
        }
        // The file is also parsed directly, to compare with what Settings::inspect returned; a
        // difference stops the installation.
        config::Settings direct;
        Json document;
        try {
            document = parse_json(bytes, DuplicateKeys::KeepLast);
            direct = config::Settings::from_json(document);
        } catch (const std::exception&) {
            throw Error("settings file is invalid");
        }
        // A file the loader would still rewrite with something to keep (a
        // backup of a legacy document, an imported clipboard prompt) is left
        // to the loader whenever the installer is about to rewrite it, so
        // that the installer's save loses nothing.
        bool rewrites = (request.mode == Mode::correction) != plan.current.correction_enabled;
        if (!direct.same_published(plan.current) ||
            (rewrites && config::settings_need_migration_backup(paths.config_dir, document)))
            throw Error("settings require migration before installation");
    }

    // Starting from a copy keeps all other settings; only the mode changes, and the result is
    // validated before configure writes anything.
    plan.next = plan.current;
    plan.next.correction_enabled = request.mode == Mode::correction;
    plan.next.validate();

    const fs::path key_path = Keys::file_path(paths);
    std::string key_bytes = read_key_file(key_path);
    (void)Keys::load(paths);
    credentials::InstallStatus saved = Keys::saved_install_status(paths);

    // A key may come from the request or be saved already. Soniox is needed in both modes,
    // Cerebras only for correction.
    if (!request.soniox && !saved.soniox) throw Error("Soniox API key is required");
    if (request.mode == Mode::correction && !request.cerebras && !saved.cerebras)
        throw Error("Cerebras API key is required for correction");
    // With no new key, key_bytes stays unset and configure leaves the key file untouched.
    if (request.soniox || request.cerebras)
        plan.key_bytes = rewrite_keys(key_bytes, ProviderKeys{request.soniox, request.cerebras});
    return plan;
}

void configure(const config::Paths& paths, std::string_view input) {
    Request request = parse_request(input);
    // A first pass lets a bad request fail before the directory or lock files are created. Its
    // Plan is dropped, since the files may change until the locks are held.
    preflight(paths, request);
    config::ensure_private_dir(paths.config_dir);
    FileLock settings_lock = lock_file(paths.config_dir / "settings.lock");
    FileLock keys_lock = lock_file(paths.config_dir / "keys.lock");
    Plan plan = preflight(paths, request);

    // Keys go first: if saving the settings then fails, the old mode stays with the new keys,
    // rather than correction being switched on without its key.
    if (plan.key_bytes) write_key_file(Keys::file_path(paths), *plan.key_bytes);

    const fs::path settings_path = paths.config_dir / "settings.json";
    bool exists = file_exists_following_links(settings_path);
    // A missing settings file is written even when the mode is unchanged; an existing one only
    // when the mode differs.
    if (!exists || plan.next.correction_enabled != plan.current.correction_enabled) {
        try {
            plan.next.save_with_held_lock(paths.config_dir, exists ? &plan.current : nullptr, false);
        } catch (const std::exception&) {
            throw Error("could not save settings");
        }
    }
    // keys_lock is destroyed before settings_lock: keys.lock goes first.
}

// Gives three lines: mode, Soniox, Cerebras, for example "correction\nconfigured\nmissing\n". It
// takes no lock, and missing files are no error.
std::string inspect(const config::Paths& paths) {
    checked_existing_file(paths.config_dir / "settings.json", "settings file");
    checked_existing_file(Keys::file_path(paths), "key file");
    config::Settings settings = config::Settings::inspect(paths);
    (void)Keys::load(paths);
    credentials::InstallStatus saved = Keys::saved_install_status(paths);
    std::string out = settings.correction_enabled ? "correction\n" : "dictation\n";
    out += saved.soniox ? "configured\n" : "missing\n";
    out += saved.cerebras ? "configured\n" : "missing\n";
    return out;
}

// ---- the keys page ----

StoredKeys provider_keys(const config::Paths& paths) {
    std::string bytes = read_key_file(Keys::file_path(paths));
    std::vector<credentials::DotenvAssignment> assignments;
    try {
        assignments = credentials::parse_dotenv(bytes);
    } catch (const credentials::DotenvError&) {
        throw Error("key file is invalid");
    }
    StoredKeys out;
    // The last assignment wins across both spellings: soniox_key=a followed by SONIOX_API_KEY=b
    // gives b.
    for (auto& a : assignments) {
        if (is_soniox_name(a.name)) out.keys.soniox = a.value;
        if (is_cerebras_name(a.name)) out.keys.cerebras = a.value;
    }
    // Hashes the same bytes that were parsed, so the keys and the revision describe one state of
    // the file.
    out.revision = key_revision(bytes);
    return out;
}

std::string save_provider_keys(const config::Paths& paths, const ProviderKeys& keys,
                               std::string_view expected_revision) {
    if (keys.soniox) check_key_format(*keys.soniox);
    if (keys.cerebras) check_key_format(*keys.cerebras);
    config::ensure_private_dir(paths.config_dir);
    // Held from the read to the write, so that no other holder of keys.lock can change the file
    // after the revision is compared.
    FileLock lock = lock_file(paths.config_dir / "keys.lock");
    const fs::path key_path = Keys::file_path(paths);
    std::string existing = read_key_file(key_path);
    if (key_revision(existing) != expected_revision) throw Error("API keys changed elsewhere. Reload before saving.");
    std::string bytes = rewrite_keys(existing, keys);
    write_key_file(key_path, bytes);
    // The revision of the new bytes lets the caller save again without reloading.
    return key_revision(bytes);
}

// ---- the command ----

void configure_install_command(bool inspect_only, int input_fd, std::ostream& out) {
    config::Paths paths = config::Paths::resolve();
    if (inspect_only) {
        out << inspect(paths);
        out.flush();
        return;
    }
    std::string input;
    try {
        // One byte beyond the limit is read so that parse_request sees oversized input and refuses
        // it, instead of accepting a cut-off request.
        input = read_at_most(input_fd, kMaxInstallerInput + 1);
    } catch (const Error&) {
        throw Error("could not read installer input");
    }
    configure(paths, input);
}

void configure_install_command(bool inspect_only) { configure_install_command(inspect_only, STDIN_FILENO, std::cout); }

}  // namespace kivo::install_config

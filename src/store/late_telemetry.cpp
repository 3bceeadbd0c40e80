/*
 * Appends a record as one JSON line to a file in the data directory. The session id is checked
 * before the file system is touched; then the directory is ensured, the file opened, its mode set
 * and its tail mended, and only after that is the new line built and written. Each step throws on
 * failure, so later ones can rely on it.
 */
#include "store/late_telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/private_file.hpp"
#include "store/store.hpp"

namespace kivo::store {

OrderedJson CorrectionLateTelemetry::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["schema_version"] = schema_version;
    o["session_id"] = session_id;
    o["timestamp"] = timestamp;
    o["ui_timeout_ms"] = ui_timeout_ms;
    o["completed_ms"] = completed_ms;
    o["late_by_ms"] = late_by_ms;
    o["outcome"] = outcome;
    if (http_status) o["http_status"] = *http_status;
    return o;
}

namespace {

// A write may take only part of the bytes, so the rest is tried again; a zero return counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void append_correction_late_telemetry(const config::Paths& paths, const CorrectionLateTelemetry& record) {
    validate_id(record.session_id);
    auto path = paths.data_dir / kLateTelemetryFile;
    if (!path.has_parent_path()) throw Error("invalid telemetry path");
    config::ensure_private_dir(path.parent_path());

    UniqueFd fd = open_private_file(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (!fd) throw Error("could not open correction telemetry");
    // Also covers a file that already existed, whose mode O_CREAT leaves alone.
    if (::fchmod(fd.get(), 0600) != 0) throw Error("could not secure correction telemetry");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error("could not inspect correction telemetry");

    // An earlier append that died mid-line leaves a fragment without its line
    // feed; close it off so the new line stands on its own.
    if (st.st_size > 0) {
        // With a size of 120 the byte at offset 119 is read; if it is '}', a line feed goes in
        // first.
        char last = 0;
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) throw Error("could not repair correction telemetry");
        if (last != '\n' && !write_all(fd.get(), "\n")) throw Error("could not repair correction telemetry");
    }

    std::string line;
    try {
        line = record.to_json().dump();
    } catch (const std::exception&) {
        throw Error("could not serialize correction telemetry");
    }
    line += '\n';
    // A throw here can still leave part or all of the line in the file.
    if (!write_all(fd.get(), line) || ::fdatasync(fd.get()) != 0) throw Error("could not append correction telemetry");
}

}  // namespace kivo::store

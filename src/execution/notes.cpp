/*
 * Turns a heading and a text into one Markdown entry and appends it to the user's notes file.
 * Input flows from a descriptor through the JSON parser into capture_note, whose return value is
 * printed last, so a thrown Error leaves no result on standard output. notes_path serves the
 * configuration side and yields the absolute path that capture_note insists on.
 */
#include "execution/notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "execution/resolution.hpp"

namespace kivo::execution {

namespace fs = std::filesystem;

namespace {

inline constexpr std::size_t kMaxNoteInputBytes = 65'536;

// The limit counts bytes, not characters: a heading of 300 two-byte letters takes 600 bytes and
// exceeds the limit of 500.
bool acceptable(std::string_view value, std::size_t limit) {
    return value.size() <= limit && value.find('\0') == std::string_view::npos && !unicode::is_blank(value);
}

// The returned reference points into `arguments`, which must outlive it.
const std::string& string_member(const Json& arguments, const char* key, const char* missing) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) throw Error(missing);
    return it->get_ref<const std::string&>();
}

[[noreturn]] void fail_with_errno() { throw Error(std::strerror(errno)); }

// Opened for appending without blocking: a FIFO in the file's place fails at
// once (or is refused below when something reads it) instead of hanging the
// voice action, and a device is never written.
UniqueFd open_notes_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd) {
        // stat() may overwrite errno, so the cause from open() is kept for a path that is missing
        // or names a regular file, such as one without write permission.
        const int error = errno;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error("not a regular file");
        errno = error;
        fail_with_errno();
    }
    return fd;
}

}  // namespace

fs::path notes_path(std::string_view text) {
    fs::path path;
    if (text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home) throw Error("Home directory is unavailable");
        path = fs::path(home) / text.substr(2);
    } else {
        path = fs::path(text);
    }
    if (!path.is_absolute()) throw Error("Notes file must be an absolute path");
    return path;
}

Json capture_note(const fs::path& notes_file, const Json& arguments) {
    if (!notes_file.is_absolute()) throw Error("Notes file must be an absolute path");
    if (!arguments.is_object()) throw Error("Expected heading and text");
    ensure_keys(arguments, {"heading", "text"});
    const std::string& heading = string_member(arguments, "heading", "Missing heading");
    const std::string& text = string_member(arguments, "text", "Missing text");
    if (!acceptable(heading, kMaxNoteHeadingBytes)) throw Error("Invalid note heading");
    if (!acceptable(text, kMaxNoteTextBytes)) throw Error("Invalid note text");

    const std::string title = unicode::collapse_white_space(heading);
    std::string entry = "### " + title + "\n\n";
    entry += unicode::trim_view(text);
    entry += '\n';

    UniqueFd fd = open_notes_file(notes_file);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_with_errno();
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    // The size is taken from the open descriptor before writing, so the first entry of an empty
    // file gets no leading separator.
    if (st.st_size > 0) entry.insert(0, kNoteSeparator);

    // One write, so that notes appended by two processes at once stay whole.
    ssize_t written;
    do {
        written = ::write(fd.get(), entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) fail_with_errno();
    // A short write, for example on a nearly full disk, has already put part of the entry in the
    // file. Writing the rest or retrying could mix or repeat text, so the user is told to look
    // first.
    if (static_cast<std::size_t>(written) != entry.size())
        throw Error("Note write incomplete; inspect the file before retrying");
    // close() can report a late write error, so its result is checked. release() gives up
    // ownership first, which keeps the destructor from closing the same descriptor number again.
    if (::close(fd.release()) != 0) fail_with_errno();

    return Json{{"ok", true}, {"feedback", {{"title", title}, {"message", "Saved to " + notes_file.string()}}}};
}

void capture_note_command(const fs::path& notes_file, int input_fd) {
    // Asking for one byte over the limit tells an input of exactly 65,536 bytes, which passes,
    // from a longer one.
    std::string input = read_at_most(input_fd, kMaxNoteInputBytes + 1);
    if (input.size() > kMaxNoteInputBytes) throw Error("Note input too large");
    Json arguments = parse_json_checked(input, nullptr);
    write_stdout(dump_compact(capture_note(notes_file, arguments)) + "\n");
}

}  // namespace kivo::execution

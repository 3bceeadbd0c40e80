// The note writer behind the note-capture tool, and the notes path its
// manifest stores.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/fd.hpp"
#include "execution/notes.hpp"
#include "support/support.hpp"

namespace kivo::execution {
namespace {

namespace fs = std::filesystem;
using test::message_of;

Json note(std::string_view heading, std::string_view text) {
    return Json{{"heading", heading}, {"text", text}};
}

TEST(NotesPath, ResolvesHomeAndRefusesRelativePaths) {
    struct Case {
        std::optional<std::string> home;
        const char* text;
        const char* outcome;  // the path, or the error
    };
    const Case cases[] = {
        {"/home/u", "~/kivo.md", "/home/u/kivo.md"},
        {"/home/u", "~/notes/n.md", "/home/u/notes/n.md"},
        {"/home/u", "/srv/n.md", "/srv/n.md"},
        {"/home/u", "n.md", "Notes file must be an absolute path"},
        {"/home/u", "", "Notes file must be an absolute path"},
        {"/home/u", "~", "Notes file must be an absolute path"},
        {"/home/u", "~u/n.md", "Notes file must be an absolute path"},
        {"home/u", "~/n.md", "Notes file must be an absolute path"},
        {std::nullopt, "~/n.md", "Home directory is unavailable"},
        {std::nullopt, "/srv/n.md", "/srv/n.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::ScopedEnv home("HOME", c.home);
        std::string outcome;
        std::string error = message_of([&] { outcome = notes_path(c.text).string(); });
        EXPECT_EQ(error == "(no error)" ? outcome : error, c.outcome);
    }
}

TEST(CaptureNote, AppendsEntriesWithOneSeparatorBetweenThem) {
    test::TempDir dir;
    const fs::path file = dir.path() / "n.md";
    const mode_t umask = ::umask(077);  // as every kivo process runs

    Json out = capture_note(file, note("  Buy \n more   milk ", "\n oat milk \n"));
    EXPECT_EQ(dump_compact(out),
              R"({"feedback":{"message":"Saved to )" + file.string() + R"(","title":"Buy more milk"},"ok":true})");
    EXPECT_EQ(test::read_file(file), "### Buy more milk\n\noat milk\n");
    EXPECT_EQ(test::file_mode(file), 0600u);
    ::umask(umask);

    capture_note(file, note("Second", "line one\n\n  line two\t"));
    EXPECT_EQ(test::read_file(file),
              "### Buy more milk\n\noat milk\n\n\n---\n\n### Second\n\nline one\n\n  line two\n");

    // An empty file existing already gets no separator either.
    const fs::path empty = dir.path() / "empty.md";
    test::write_file(empty, "");
    capture_note(empty, note("H", "T"));
    EXPECT_EQ(test::read_file(empty), "### H\n\nT\n");
}

TEST(CaptureNote, RefusesBadInputBeforeTouchingTheFile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "n.md";
    test::write_file(file, "kept");
    const std::string h500(500, 'h'), t16000(16'000, 't');
    struct Case {
        fs::path file;
        Json arguments;
        const char* error;
    };
    const Case cases[] = {
        {"n.md", note("a", "b"), "Notes file must be an absolute path"},
        {"n.md", Json::array(), "Notes file must be an absolute path"},
        {file, Json::array(), "Expected heading and text"},
        {file, "heading", "Expected heading and text"},
        {file, Json{{"heading", "a"}, {"text", "b"}, {"tag", "c"}}, "execution tool arguments contained an unknown field"},
        {file, Json{{"heading", 7}, {"text", "b"}}, "Missing heading"},
        {file, Json{{"text", "b"}}, "Missing heading"},
        {file, Json{{"heading", "a"}}, "Missing text"},
        {file, Json{{"heading", "a"}, {"text", nullptr}}, "Missing text"},
        {file, note(" \n\t", "b"), "Invalid note heading"},
        {file, note(h500 + "h", "b"), "Invalid note heading"},
        {file, note(std::string("a\0b", 3), "b"), "Invalid note heading"},
        {file, note("a", "  \n "), "Invalid note text"},
        {file, note("a", t16000 + "t"), "Invalid note text"},
        {file, note("a", std::string("a\0b", 3)), "Invalid note text"},
        {file, note(h500, t16000 + "t"), "Invalid note text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dump_compact(c.arguments).substr(0, 80));
        EXPECT_EQ(message_of([&] { capture_note(c.file, c.arguments); }), c.error);
    }
    EXPECT_EQ(test::read_file(file), "kept");
    EXPECT_FALSE(fs::exists(dir.path() / "n.md.tmp"));

    // Exactly at the limits, measured before trimming.
    capture_note(file, note(h500, t16000));
    EXPECT_EQ(test::read_file(file), "kept\n\n---\n\n### " + h500 + "\n\n" + t16000 + "\n");
}

TEST(CaptureNote, WritesOnlyRegularFiles) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No reader: refused at once instead of waiting for one.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { capture_note(fifo, note("a", "b")); }), "not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    {
        // With a reader: opened, and still refused.
        UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(reader);
        EXPECT_EQ(message_of([&] { capture_note(fifo, note("a", "b")); }), "not a regular file");
    }

    EXPECT_EQ(message_of([&] { capture_note("/dev/null", note("a", "b")); }), "not a regular file");
    EXPECT_EQ(message_of([&] { capture_note(dir.path(), note("a", "b")); }), "not a regular file");
    EXPECT_EQ(message_of([&] { capture_note(dir.path() / "missing" / "n.md", note("a", "b")); }),
              "No such file or directory");
}

}  // namespace
}  // namespace kivo::execution

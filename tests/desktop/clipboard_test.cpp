#include "desktop/clipboard.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/process.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::error_of;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The Omarchy clipboard history of a temporary home.
class History {
public:
    // Reads the environment at each call, so the variable must be set. The test that unsets it
    // writes its file by the full path instead.
    fs::path base() const { return fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy"; }
    fs::path images() const { return base() / "clipboard-images"; }
    void write(std::string_view json) const { test::write_file(base() / "clipboard-history.json", json); }
    // The content goes into the JSON unescaped, so it must hold no quote, backslash or control
    // character.
    void text(std::string_view content) const { write(R"([{"type": "text", "text": ")" + std::string(content) + "\"}]"); }
    void image(std::string_view mime, const fs::path& path) const {
        write(R"([{"type": "image", "mime": ")" + std::string(mime) + R"(", "path": ")" + path.string() + "\"}]");
    }
};

TEST(ClipboardHistory, OnlyAUsableFirstEntryIsRestored) {
    test::TempHome home;
    History history;
    fs::create_directories(history.images());
    // The length is given so that the NUL at the end counts; the bytes are compared in full
    // further down.
    test::write_file(history.images() / "shot.png", std::string("\x89PNG\0", 5));
    test::write_file(home.home() / "outside.png", "secret");
    fs::create_symlink(home.home() / "outside.png", history.images() / "link.png");

    EXPECT_EQ(block_on(clipboard_history_item()), std::nullopt) << "no history file";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> mime;
    };
    // Each case replaces the history file. Just the first entry is considered: an unknown type
    // there gives nothing, though a good text entry follows it. An image path must lead to a file
    // inside the images directory, both as written and after symlinks.
    const Case cases[] = {
        {"text", [&] { history.text("before"); }, "text/plain;charset=utf-8"},
        {"image", [&] { history.image("image/png", history.images() / "shot.png"); }, "image/png"},
        {"not JSON", [&] { history.write("[{"); }, std::nullopt},
        {"an object", [&] { history.write(R"({"type": "text", "text": "x"})"); }, std::nullopt},
        {"empty", [&] { history.write("[]"); }, std::nullopt},
        {"unknown type first",
         [&] { history.write(R"([{"type": "file", "text": "x"}, {"type": "text", "text": "y"}])"); }, std::nullopt},
        {"text not a string", [&] { history.write(R"([{"type": "text", "text": 5}])"); }, std::nullopt},
        {"svg", [&] { history.image("image/svg+xml", history.images() / "shot.png"); }, std::nullopt},
        {"climbs out", [&] { history.image("image/png", history.images() / ".." / ".." / ".." / "outside.png"); },
         std::nullopt},
        {"links out", [&] { history.image("image/png", history.images() / "link.png"); }, std::nullopt},
        {"missing image", [&] { history.image("image/png", history.images() / "gone.png"); }, std::nullopt},
        {"too large",
         [&] {
             history.text("x");
             // Growing the file to one byte over the limit is enough to have it refused, whatever
             // its start says.
             fs::resize_file(history.base() / "clipboard-history.json", kClipboardLimit + 1);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        c.setup();
        auto item = block_on(clipboard_history_item());
        EXPECT_EQ(item ? std::optional(item->mime_type) : std::nullopt, c.mime) << c.name;
    }
    history.image("image/png", history.images() / "." / "shot.png");
    EXPECT_EQ(block_on(clipboard_history_item())->bytes, std::string("\x89PNG\0", 5));

    // Without XDG_STATE_HOME the history lives under HOME.
    test::ScopedEnv no_state("XDG_STATE_HOME", std::nullopt);
    test::write_file(home.home() / ".local/state/omarchy/clipboard-history.json", R"([{"type": "text", "text": "h"}])");
    EXPECT_EQ(block_on(clipboard_history_item())->bytes, "h");
}

// A file of exactly the limit is read whole, and one byte more gives nullopt, not a shortened
// text: ten bytes pass with 10 and fail with 9.
TEST(ClipboardHistory, BoundedReadsTakeOnlyWholeRegularFiles) {
    test::TempDir dir;
    test::write_file(dir.path() / "ten", "0123456789");
    EXPECT_EQ(read_bounded_file(dir.path() / "ten", 10), "0123456789");
    EXPECT_EQ(read_bounded_file(dir.path() / "ten", 9), std::nullopt);
    EXPECT_EQ(read_bounded_file(dir.path(), 100), std::nullopt);
    EXPECT_EQ(read_bounded_file(dir.path() / "missing", 100), std::nullopt);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_bounded_file(dir.path() / "fifo", 100), std::nullopt) << "returns at once, not waiting for a writer";
}

TEST(ClipboardWrite, FailuresHaveTheirOwnTexts) {
    // Nothing from the system on PATH: a real wl-copy must not stand in for a missing one.
    test::StandIns desktop({"wl-copy"}, "");
    block_on(write_clipboard_bytes(std::string(1 << 20, 'b'), "application/octet-stream", false));
    EXPECT_EQ(desktop.clipboard().size(), 1u << 20) << "input larger than a pipe";
    EXPECT_EQ(desktop.clipboard_types(), Args{"application/octet-stream"});

    block_on(copy("plain"));
    EXPECT_EQ(desktop.calls_of("wl-copy").back(), (Args{"--type", "text/plain;charset=utf-8"})) << "never sensitive";

    desktop.fixture("wl-copy.mode", "no-sensitive");
    EXPECT_EQ(error_of(write_clipboard("private", true)),
              "Private dictation copy failed; wl-copy must support --sensitive");
    desktop.fixture("wl-copy.mode", "fail");
    EXPECT_EQ(error_of(write_clipboard("x", false)), "wl-copy failed");
    desktop.remove("wl-copy");
    try {
        block_on(copy("x"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not start wl-copy");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
    }
}

TEST(ClipboardWrite, TextLosesItsControlCharactersBytesKeepThem) {
    test::StandIns desktop({"wl-copy"}, "");
    // A transcript that would end a terminal's bracketed paste and run the rest.
    block_on(write_clipboard("ok\x1b[201~ echo pwned\r\n\tnext\x07\xc2\x9b", false));
    // ESC goes and leaves its printable rest "[201~"; CR LF becomes a bare newline; the tab stays;
    // BEL and U+009B, the two bytes c2 9b, go.
    EXPECT_EQ(desktop.clipboard(), "ok[201~ echo pwned\n\tnext");
    block_on(copy(std::string("a\0b\r\n", 5)));
    EXPECT_EQ(desktop.clipboard(), "ab\n");
    // An override or isolate would make the text read otherwise in the window
    // than it runs there; the right-to-left mark stays.
    block_on(write_clipboard("ls \u202Ehs.gnp\u202C \u2067\u05E9\u200F\u2069", false));
    // U+202E, U+2067 and the characters that close them are gone; the Hebrew letter and U+200F are
    // left.
    EXPECT_EQ(desktop.clipboard(), "ls hs.gnp \u05E9\u200F");
    // Bytes of another type (a restored image) go as they are.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    block_on(write_clipboard_bytes(png, "image/png", false));
    EXPECT_EQ(desktop.clipboard(), png);
}

TEST(ClipboardWrite, AClipboardThatTakesNoInputTimesOutWithoutBeingKilled) {
    test::StandIns desktop({"wl-copy"});
    desktop.fixture("wl-copy.mode", "hang");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(copy(std::string(1 << 20, 'x'))), "wl-copy timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(testing::children_running("wl-copy"), 1) << "left to finish";
    // The daemon's stop ends it with its process group; it is reaped.
    EXPECT_EQ(end_all_children(), 1u);
    EXPECT_TRUE(test::eventually([] { return testing::child_processes() == 0 && running_children() == 0; }, 10s));
}

// The restore task end to end, against the clipboard stand-ins.
class Restore : public ::testing::Test {
protected:
    // Declared first, so it is built before the other members and taken down after them; history
    // looks up its paths through the environment at each call.
    test::TempHome home;
    test::StandIns desktop{{"wl-copy", "wl-paste"}, ""};
    History history;
    test::LogCapture log;

    // The clipboard just after a private paste of `text`.
    void pasted(const std::string& text) const {
        // The third type is the mark of a private copy. The restore looks for it as well as for
        // the text.
        desktop.set_clipboard(text, {"text/plain;charset=utf-8", "text/plain", "x-kde-passwordManagerHint"});
    }
    std::vector<std::string> outcome() const {
        std::vector<std::string> out;
        for (const auto& name : log.names())
            if (name.starts_with("clipboard_")) out.push_back(name);
        return out;
    }
};

TEST_F(Restore, PutsTheHistoryBackOnlyOverThePrivateText) {
    history.text("from before");
    pasted("dictated");
    auto start = std::chrono::steady_clock::now();
    // The generation is read after the paste, so no copy counts as newer and the restore may go
    // on.
    block_on(restore_clipboard("dictated", clipboard_generation()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    EXPECT_EQ(outcome(), std::vector<std::string>{"clipboard_restored"});
    EXPECT_EQ(log.events("clipboard_restored")[0]["fields"]["mime_type"], "text/plain;charset=utf-8");
    EXPECT_EQ(desktop.clipboard(), "from before");
    // The types are listed first, for the hint, and then the text is read. Without --no-newline
    // wl-paste could add a newline, and the exact comparison would fail.
    EXPECT_EQ(desktop.calls_of("wl-paste"),
              (std::vector<Args>{{"--list-types"}, {"--type", "text/plain;charset=utf-8", "--no-newline"}}));
    EXPECT_EQ(desktop.calls_of("wl-copy"), (std::vector<Args>{{"--type", "text/plain;charset=utf-8", "--sensitive"}}));
}

TEST_F(Restore, SkipsWithoutHistoryBeforeLookingAtTheClipboard) {
    pasted("dictated");
    block_on(restore_clipboard("dictated", clipboard_generation()));
    history.write("{}");
    block_on(restore_clipboard("dictated", clipboard_generation()));
    EXPECT_EQ(outcome(), (std::vector<std::string>{"clipboard_restore_skipped_no_history",
                                                   "clipboard_restore_skipped_no_history"}));
    EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(Restore, LeavesANewerSelectionAlone) {
    history.text("from before");
    struct Case {
        const char* name;
        std::function<void()> clipboard;
    };
    // The text must match exactly, case included, and the hint must be there. A clipboard that
    // cannot be read counts as newer as well: with wl-paste failing the private text is still
    // there, yet nothing is written.
    const Case cases[] = {
        {"other text", [&] { pasted("copied since"); }},
        {"a newline added", [&] { pasted("dictated\n"); }},
        {"other case", [&] { pasted("Dictated"); }},
        {"no hint", [&] { desktop.set_clipboard("dictated", {"text/plain;charset=utf-8"}); }},
        {"wl-paste failing", [&] {
             pasted("dictated");
             desktop.fixture("wl-paste.mode", "fail");
         }},
        {"wl-paste missing", [&] { desktop.remove("wl-paste"); }},
    };
    for (const auto& c : cases) {
        c.clipboard();
        block_on(restore_clipboard("dictated", clipboard_generation()));
    }
    EXPECT_EQ(outcome(), std::vector<std::string>(std::size(cases), "clipboard_restore_skipped_newer_selection"));
    EXPECT_TRUE(desktop.calls_of("wl-copy").empty());
}

// A copy Kivo makes after a private paste, by any of its ways, outlives the
// restore that the paste scheduled: made while the restore waits, the
// restore skips; made once the restore has looked at the clipboard, it waits
// for the restore's wl-copy and lands after it.
TEST_F(Restore, NeverOverwritesACopyOfKivosOwn) {
    // More than wl-copy reads at once: the restore's wl-copy can be held while
    // it reads (wl-copy.input-until), after the restore's last look and before
    // it takes the clipboard; Kivo's own short writes go through.
    const std::string before(100 << 10, 'b');
    // 102400 bytes, over the 64 KiB that restore_holds looks for; "dictated" and the other short
    // inputs cannot reach that.
    history.text(before);
    const fs::path go = home.home() / "go";
    auto restore_holds = [&] {
        for (const auto& entry : fs::directory_iterator(desktop.dir()))
            if (entry.path().filename().string().starts_with("input.wl-copy.") && entry.file_size() >= 64 << 10)
                return true;
        return false;
    };
    struct Case {
        const char* name;
        bool while_restore_waits;  // else: while its wl-copy reads its input
        std::function<void()> copy;
        const char* left;
        const char* outcome;
    };
    const Case cases[] = {
        {"a copy while the restore waits", true, [] { block_on(copy("copied")); }, "copied",
         "clipboard_restore_skipped_newer_selection"},
        {"a copy", false, [] { block_on(copy("copied")); }, "copied", "clipboard_restored"},
        {"a paste's write", false, [] { block_on(write_clipboard("pasted", false)); }, "pasted",
         "clipboard_restored"},
        {"the page's copy", false,
         [] {
             // The announcement has to come first and be finished, since the wl-copy after it is
             // started directly and does no waiting of its own.
             block_on(announce_copy());
             test::run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "page"});
         },
         "page", "clipboard_restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last round left: an old input file would make restore_holds true at
        // once, and an old go file would let the restore's wl-copy through without a hold.
        desktop.remove_fixture("wl-copy.input-until");
        for (const auto& entry : fs::directory_iterator(desktop.dir()))
            if (entry.path().filename().string().starts_with("input.")) fs::remove(entry.path());
        fs::remove(go);
        const auto written = block_on(write_clipboard("dictated", true)).generation;
        desktop.fixture("wl-copy.input-until", go.string());
        const auto outcomes = outcome().size();
        std::thread restore([&] { block_on(restore_clipboard("dictated", written)); });
        // In the first case the copier starts at once, inside the restore's opening wait of 350 ms
        // or more. In the others it starts when the restore's wl-copy is seen to be held.
        if (!c.while_restore_waits) {
            EXPECT_TRUE(test::eventually(restore_holds));
        }
        std::thread copier(c.copy);
        // Long enough for a copy that did not wait to be on the clipboard.
        std::this_thread::sleep_for(300ms);
        // Lets the held wl-copy finish. The restore can then end, and a copy that waited for it
        // goes last.
        test::write_file(go, "");
        copier.join();
        restore.join();
        const auto now = desktop.clipboard();
        EXPECT_TRUE(now == c.left) << (now == before ? "the restored history" : now);
        ASSERT_EQ(outcome().size(), outcomes + 1);
        EXPECT_EQ(outcome().back(), c.outcome);
    }
}

// The daemon's stop: a restore under way may finish within 1 s; one that
// cannot is ended, and the stop goes on within its bound.
TEST_F(Restore, TheDaemonsStopLetsItFinishThenEndsIt) {
    history.text("from before");
    struct Case {
        const char* name;
        const char* wl_paste_mode;
        const char* outcome;  // nullptr: none, it was ended
    };
    const Case cases[] = {
        {"a restore that finishes", nullptr, "clipboard_restored"},
        {"a restore whose wl-paste hangs", "hang", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wl_paste_mode) desktop.fixture("wl-paste.mode", c.wl_paste_mode);
        const auto written = block_on(write_clipboard("dictated", true)).generation;
        const auto outcomes = outcome().size();
        auto executor = testing::test_runtime().executor();
        schedule_clipboard_restore(executor, "dictated", written);
        const auto start = std::chrono::steady_clock::now();
        // The first restore has an opening wait of at least 350 ms, which fits in the 1 s it is
        // given. The hanging one uses up that second and is ended, so it logs no outcome; 4 s
        // bounds the whole stop.
        block_on(finish_clipboard_work(executor));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        if (c.outcome) {
            ASSERT_EQ(outcome().size(), outcomes + 1);
            EXPECT_EQ(outcome().back(), c.outcome);
        } else {
            EXPECT_EQ(outcome().size(), outcomes);
        }
        desktop.remove_fixture("wl-paste.mode");
    }
    EXPECT_TRUE(test::eventually([] { return testing::child_processes() == 0; }, 10s)) << "the hanging wl-paste is ended";
}

TEST_F(Restore, ReportsAClipboardThatRefusesSensitiveWrites) {
    history.image("image/png", history.images() / "shot.png");
    fs::create_directories(history.images());
    test::write_file(history.images() / "shot.png", "png bytes");
    pasted("dictated");
    desktop.fixture("wl-copy.mode", "no-sensitive");
    block_on(restore_clipboard("dictated", clipboard_generation()));
    ASSERT_EQ(outcome(), std::vector<std::string>{"clipboard_restore_failed"});
    EXPECT_EQ(log.events("clipboard_restore_failed")[0]["fields"]["error"],
              "Private dictation copy failed; wl-copy must support --sensitive");
    EXPECT_EQ(log.events("clipboard_restore_failed")[0]["level"], "WARN");

    desktop.remove_fixture("wl-copy.mode");
    // The failed try left the private text and its hint in place, so the same restore works once
    // the mode is gone.
    block_on(restore_clipboard("dictated", clipboard_generation()));
    EXPECT_EQ(desktop.clipboard(), "png bytes") << ::testing::PrintToString(log.lines());
    // An image put back from the history is marked private just as text is.
    EXPECT_EQ(desktop.clipboard_types(), (Args{"image/png", "x-kde-passwordManagerHint"}));
}

}  // namespace
}  // namespace kivo::desktop

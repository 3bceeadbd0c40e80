// The note-capture tool's manifest: installed once, found wherever the user
// moved it, read and changed for the web interface under the tools lock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/file_lock.hpp"
#include "notes_tool/notes_tool.hpp"
#include "support/support.hpp"

namespace kivo::notes_tool {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using test::read_file;
using test::write_file;

constexpr const char* kExecutable = "/opt/kivo/bin/kivo";

struct Home {
    test::TempHome home;
    fs::path config() const { return home.config_dir(); }
    fs::path tools() const { return config() / "tools.d"; }
    fs::path manifest() const { return tools() / "capture-note.json"; }
    fs::path marker() const { return config() / ".capture-note-initialized"; }

    void initialize(const config::Settings& settings = {}) const {
        notes_tool::initialize(config(), settings, fs::path(kExecutable));
    }
    Json state() const { return notes_tool::read(config()); }
    std::string revision() const { return state().at("revision").get<std::string>(); }
};

std::string expected_manifest(const std::string& notes_file) {
    return "{\n"
           "  \"argv\": [\n"
           "    \"/opt/kivo/bin/kivo\",\n"
           "    \"capture-note\",\n"
           "    \"--file\",\n"
           "    \"" + notes_file + "\"\n"
           "  ],\n"
           "  \"description\": \"" + std::string(kDefaultInstructions) + "\",\n"
           "  \"name\": \"capture_note\",\n"
           "  \"parameters\": {\n"
           "    \"additionalProperties\": false,\n"
           "    \"properties\": {\n"
           "      \"heading\": {\n"
           "        \"type\": \"string\"\n"
           "      },\n"
           "      \"text\": {\n"
           "        \"type\": \"string\"\n"
           "      }\n"
           "    },\n"
           "    \"required\": [\n"
           "      \"heading\",\n"
           "      \"text\"\n"
           "    ],\n"
           "    \"type\": \"object\"\n"
           "  },\n"
           "  \"stdin_json\": true\n"
           "}";
}

TEST(NotesTool, InstallsTheDefaultManifestOnce) {
    Home h;
    EXPECT_EQ(kDefaultInstructions.size(), 597u);
    EXPECT_EQ(h.state(), Json({{"installed", false}}));
    h.initialize();

    const std::string bytes = read_file(h.manifest());
    EXPECT_EQ(bytes, expected_manifest((h.home.home() / "kivo.md").string()));
    EXPECT_EQ(test::file_mode(h.tools()), 0700u);
    EXPECT_EQ(test::file_mode(h.manifest()), 0600u);
    EXPECT_EQ(read_file(h.marker()), "1\n");
    EXPECT_EQ(h.state(), Json({{"definition", h.manifest().string()},
                               {"description", kDefaultInstructions},
                               {"file", (h.home.home() / "kivo.md").string()},
                               {"installed", true},
                               {"revision", sha256_hex(bytes)}}));

    // From now on the manifest is the user's: changed or deleted, it stays so.
    write_file(h.manifest(), R"({"name":"capture_note","argv":["x"]})");
    h.initialize();
    EXPECT_EQ(read_file(h.manifest()), R"({"name":"capture_note","argv":["x"]})");
    fs::remove(h.manifest());
    h.initialize();
    EXPECT_FALSE(fs::exists(h.manifest()));
    EXPECT_EQ(h.state(), Json({{"installed", false}}));
    EXPECT_EQ(message_of([&] { update(h.config(), "", "Take notes.", std::nullopt); }), "Capture note is not installed");
}

TEST(NotesTool, TheSettingNamesTheNotesFile) {
    Home h;
    config::Settings settings;
    settings.execution_notes_file = "/srv/notes/inbox.md";
    h.initialize(settings);
    EXPECT_EQ(h.state().at("file"), "/srv/notes/inbox.md");
}

TEST(NotesTool, FirstStartWithManifestsAlreadyThere) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // in tools.d
        const char* error;                                      // nullptr: succeeds
        bool default_written;
        bool settled = true;  // the marker written: no later start looks again
    };
    const std::string mine = R"({"name":"capture_note","argv":["/bin/true"],"description":"mine"})";
    const std::string other = R"({"name":"other","argv":["/bin/true"]})";
    const std::vector<Case> cases = {
        {{}, nullptr, true},
        {{{"mine.json", mine}}, nullptr, false},
        {{{"other.json", other}, {"notes.txt", "{"}, {"A.JSON", "{"}, {".json", "{"}}, nullptr, true},
        {{{"capture-note.json", other}}, "Default capture-note.json is occupied", false},
        // Another file that does not read holds the installation back (it may
        // be the user's own definition, half written) without failing it.
        {{{"x.json", "{"}}, nullptr, false, false},
        {{{"capture-note.json", "{"}}, nullptr, false, false},
        {{{"x.json", "[1,2]"}}, nullptr, true},
        {{{"a.json", mine}, {"b.json", mine}}, "Multiple capture_note definitions; keep only one", false},
        {{{"big.json", std::string(65'537, ' ')}}, nullptr, false, false},
        {{{"mine.json", mine}, {"x.json", "{"}}, nullptr, false},
        {{{"edge.json", other + std::string(65'536 - other.size(), ' ')}}, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.empty() ? "empty" : c.files[0].first);
        Home h;
        fs::create_directories(h.tools());
        for (const auto& [name, bytes] : c.files) write_file(h.tools() / name, bytes);
        EXPECT_EQ(message_of([&] { h.initialize(); }), c.error ? c.error : "(no error)");
        EXPECT_EQ(fs::exists(h.marker()), c.error == nullptr && c.settled);
        const bool written = fs::exists(h.manifest()) &&
                             read_file(h.manifest()) == expected_manifest((h.home.home() / "kivo.md").string());
        EXPECT_EQ(written, c.default_written);
    }
}

TEST(NotesTool, OnlyRegularManifestsAreRead) {
    Home h;
    fs::create_directories(h.tools());
    ASSERT_EQ(::mkfifo((h.tools() / "x.json").c_str(), 0600), 0);
    // Refused at once: a FIFO would otherwise hold up every start. The
    // refusal names the file; the start goes on without installing.
    {
        test::LogCapture logs;
        EXPECT_EQ(message_of([&] { h.initialize(); }), "(no error)");
        auto deferred = logs.events("capture_note_install_deferred");
        ASSERT_EQ(deferred.size(), 1u);
        EXPECT_EQ(deferred[0]["fields"]["error"], "could not read execution tool manifest: tools.d/x.json");
    }
    EXPECT_EQ(message_of([&] { h.state(); }), "could not read execution tool manifest: tools.d/x.json");
    EXPECT_FALSE(fs::exists(h.marker()));
    fs::remove(h.tools() / "x.json");

    fs::create_directories(h.tools() / "dir.json");
    EXPECT_EQ(message_of([&] { h.state(); }), "could not read execution tool manifest: tools.d/dir.json");
    write_file(h.tools() / "a.json", "{");
    EXPECT_EQ(message_of([&] { h.state(); }).rfind("invalid JSON", 0), 0u);
    EXPECT_TRUE(message_of([&] { h.state(); }).ends_with(": tools.d/a.json")) << message_of([&] { h.state(); });
    fs::remove(h.tools() / "a.json");
    fs::remove(h.tools() / "dir.json");

    // A link is followed.
    test::write_file(h.home.home() / "elsewhere.json", R"({"name":"capture_note","argv":[]})");
    fs::create_symlink(h.home.home() / "elsewhere.json", h.tools() / "linked.json");
    EXPECT_EQ(h.state().at("definition"), (h.tools() / "linked.json").string());
}

TEST(NotesTool, ReadReportsWhatTheManifestHolds) {
    struct Case {
        const char* manifest;
        Json description;
        Json file;
    };
    const Case cases[] = {
        {R"({"name":"capture_note","argv":["k","--file","/a.md","--file","/b.md"],"description":"d"})", "d", "/a.md"},
        {R"({"name":"capture_note","argv":["k","--file"],"description":7})", 7, nullptr},
        {R"({"name":"capture_note","argv":["k","--file",3]})", nullptr, nullptr},
        {R"({"name":"capture_note","argv":"k --file /a.md"})", nullptr, nullptr},
        {R"({"name":"capture_note"})", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        Home h;
        write_file(h.tools() / "t.json", c.manifest);
        Json state = h.state();
        EXPECT_EQ(state.at("description"), c.description);
        EXPECT_EQ(state.at("file"), c.file);
        EXPECT_EQ(state.at("installed"), true);
        EXPECT_EQ(state.at("revision"), sha256_hex(c.manifest));
    }
}

TEST(NotesTool, UpdateChangesInstructionsAndNotesFile) {
    Home h;
    h.initialize();
    const std::string first = h.revision();

    Json state = update(h.config(), first, "Take notes.", std::nullopt);
    EXPECT_EQ(state.at("description"), "Take notes.");
    EXPECT_EQ(state.at("file"), (h.home.home() / "kivo.md").string());
    EXPECT_NE(state.at("revision"), first);
    EXPECT_EQ(state, h.state());
    Json document = parse_json(read_file(h.manifest()), DuplicateKeys::Refuse);
    EXPECT_EQ(document.at("name"), "capture_note");
    EXPECT_EQ(document.at("stdin_json"), true);
    EXPECT_EQ(document.at("argv").size(), 4u);
    EXPECT_EQ(test::file_mode(h.manifest()), 0600u);

    // The revision the editor saw is gone.
    EXPECT_EQ(message_of([&] { update(h.config(), first, "Again.", std::nullopt); }),
              "Tool changed externally. Reload before saving; your edits are still shown here.");

    state = update(h.config(), h.revision(), "  Take notes.  ", std::string("~/n.md"));
    EXPECT_EQ(state.at("description"), "  Take notes.  ");
    EXPECT_EQ(state.at("file"), (h.home.home() / "n.md").string());
    state = update(h.config(), h.revision(), "x", std::string("/srv/n.md"));
    EXPECT_EQ(state.at("file"), "/srv/n.md");
}

TEST(NotesTool, UpdateRefusals) {
    Home h;
    h.initialize();
    const std::string initial = read_file(h.manifest());
    const std::string four_k(4'096, 'i');
    struct Case {
        std::string instructions;
        std::optional<std::string> notes_file;
        const char* error;
    };
    const std::vector<Case> cases = {
        {four_k + "i", std::nullopt, "Instructions must contain 1\u20134096 bytes without NUL"},
        {"  \n\t", std::nullopt, "Instructions must contain 1\u20134096 bytes without NUL"},
        {"", std::nullopt, "Instructions must contain 1\u20134096 bytes without NUL"},
        {std::string("a\0b", 3), std::nullopt, "Instructions must contain 1\u20134096 bytes without NUL"},
        {"ok", std::string("n.md"), "Notes file must be an absolute path"},
        {"ok", std::string("~"), "Notes file must be an absolute path"},
        {"ok", std::string(""), "Notes file must be an absolute path"},
        {"ok", std::string("/a\nb"), "Invalid notes path"},
        {"ok", std::string("/a\rb"), "Invalid notes path"},
        {"ok", std::string("/a\0b", 4), "Invalid notes path"},
        {"ok", "/" + std::string(4'096, 'n'), "Invalid notes path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instructions.substr(0, 20) + " " + c.notes_file.value_or("(none)"));
        EXPECT_EQ(message_of([&] { update(h.config(), h.revision(), c.instructions, c.notes_file); }), c.error);
    }
    {
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(message_of([&] { update(h.config(), h.revision(), "ok", std::string("~/n.md")); }),
                  "Home directory is unavailable");
    }
    EXPECT_EQ(read_file(h.manifest()), initial);

    // Exactly 4,096 bytes pass.
    EXPECT_EQ(update(h.config(), h.revision(), four_k, std::nullopt).at("description"), four_k);
}

TEST(NotesTool, AnAdapterWithoutFileKeepsItsArgv) {
    Home h;
    write_file(h.tools() / "custom.json", R"({"argv":["/usr/bin/my-notes"],"name":"capture_note"})");
    EXPECT_EQ(message_of([&] { update(h.config(), h.revision(), "Take notes.", std::string("/n.md")); }),
              "This adapter manages its own destination; edit its definition directly");
    Json state = update(h.config(), h.revision(), "Take notes.", std::nullopt);
    EXPECT_EQ(state.at("file"), nullptr);
    EXPECT_EQ(read_file(h.tools() / "custom.json"),
              "{\n  \"argv\": [\n    \"/usr/bin/my-notes\"\n  ],\n  \"description\": \"Take notes.\",\n"
              "  \"name\": \"capture_note\"\n}");
}

TEST(NotesTool, ChangesWaitForNoOneHoldingTheToolsLock) {
    Home h;
    h.initialize();
    fs::remove(h.marker());
    const std::string before = read_file(h.manifest());
    {
        auto held = FileLock::acquire(h.config() / "tools.lock", {.open_failed = "", .busy = "held"});
        EXPECT_EQ(message_of([&] { update(h.config(), h.revision(), "Take notes.", std::nullopt); }),
                  "Tools are being edited; try again");
        EXPECT_EQ(message_of([&] { h.initialize(); }), "Tools are being edited; try again");
        // Reading takes no lock.
        EXPECT_EQ(h.state().at("installed"), true);
    }
    EXPECT_EQ(read_file(h.manifest()), before);
    EXPECT_FALSE(fs::exists(h.marker()));
    update(h.config(), h.revision(), "Take notes.", std::nullopt);
}

}  // namespace
}  // namespace kivo::notes_tool

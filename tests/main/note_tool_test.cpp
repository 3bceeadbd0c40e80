// The note-capture tool from the outside: the daemon installing its manifest,
// `kivo capture-note` run as the manifest runs it, and `kivo vocabulary-gym`.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::run_kivo;

test::RunOptions input(std::string bytes) {
    test::RunOptions options;
    options.stdin_data = std::move(bytes);
    return options;
}

void expect_failure(const test::RunResult& r, const std::string& error) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + error) << r.err;
}

TEST(CaptureNoteCommand, AppendsNotesAndPrintsTheToolOutput) {
    test::TempDir dir;
    const fs::path file = dir.path() / "h" / "n.md";
    fs::create_directories(file.parent_path());
    auto r = run_kivo({"capture-note", "--file", file.string()},
                      input(R"({"heading":"  Buy \n more   milk ","text":"\n oat milk \n"})"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"feedback":{"message":"Saved to )" + file.string() + R"(","title":"Buy more milk"},"ok":true})"
                     "\n");
    EXPECT_EQ(test::read_file(file), "### Buy more milk\n\noat milk\n");
    EXPECT_EQ(test::file_mode(file), 0600u);

    // Exactly 65,536 bytes of input pass the size rule.
    std::string note = R"({"heading":"Two","text":"second"})";
    r = run_kivo({"capture-note", "--file", file.string()}, input(note + std::string(65'536 - note.size(), ' ')));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(file), "### Buy more milk\n\noat milk\n\n\n---\n\n### Two\n\nsecond\n");
}

TEST(CaptureNoteCommand, RefusesBeforeWriting) {
    test::TempDir dir;
    const fs::path file = dir.path() / "n.md";
    test::write_file(file, "kept");
    struct Case {
        std::string stdin_data;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({"heading":"a","text":"b"})" + std::string(65'537 - 26, ' '), "Note input too large"},
        {"{", "invalid JSON"},
        {"", "invalid JSON"},
        {"[]", "Expected heading and text"},
        {R"({"heading":"a","text":"b","x":1})", "execution tool arguments contained an unknown field"},
        {R"({"heading":7,"text":"b"})", "Missing heading"},
        {R"({"heading":"a"})", "Missing text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdin_data.substr(0, 40));
        expect_failure(run_kivo({"capture-note", "--file", file.string()}, input(c.stdin_data)), c.error);
    }
    EXPECT_EQ(test::read_file(file), "kept");

    const fs::path relative = "kivo-capture-note-relative.md";
    expect_failure(run_kivo({"capture-note", "--file", relative.string()}, input(R"({"heading":"a","text":"b"})")),
                   "Notes file must be an absolute path");
    EXPECT_FALSE(fs::exists(relative));

    const fs::path fifo = dir.path() / "fifo.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_failure(run_kivo({"capture-note", "--file", fifo.string()}, input(R"({"heading":"a","text":"b"})")),
                   "not a regular file");
}

TEST(NotesToolDaemon, FirstStartInstallsTheManifestForTheLauncher) {
    test::TempHome home;
    const fs::path err = home.home() / "daemon.err";
    {
        test::BackgroundProcess daemon({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
        EXPECT_EQ(daemon.terminate(), 0);
    }
    const fs::path manifest = home.config_dir() / "tools.d" / "capture-note.json";
    Json document = parse_json(test::read_file(manifest), DuplicateKeys::Refuse);
    EXPECT_EQ(document.at("argv"), Json::array({fs::canonical(test::kivo_exe()).string(), "capture-note", "--file",
                                                (home.home() / "kivo.md").string()}));
    EXPECT_EQ(test::read_file(home.config_dir() / ".capture-note-initialized"), "1\n");

    // The manifest runs: the note lands in the file it names.
    std::vector<std::string> argv = document.at("argv");
    test::RunOptions options = input(R"({"heading":"From the manifest","text":"ok"})");
    auto r = test::run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(home.home() / "kivo.md"), "### From the manifest\n\nok\n");
}

TEST(NotesToolDaemon, AnOccupiedDefaultNameEndsTheStart) {
    test::TempHome home;
    test::write_file(home.config_dir() / "tools.d" / "capture-note.json", R"({"name":"other"})");
    const fs::path err = home.home() / "daemon.err";
    test::BackgroundProcess daemon({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err);
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(test::read_file(err).find("Default capture-note.json is occupied"), std::string::npos)
        << test::read_file(err);
    EXPECT_FALSE(fs::exists(home.config_dir() / ".capture-note-initialized"));
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "port"));
}

TEST(NotesToolDaemon, AnotherToolsBrokenManifestNeitherEndsTheStartNorHidesItsFile) {
    test::TempHome home;
    test::write_file(home.config_dir() / "tools.d" / "broken.json", R"({"name": "zentctl",)");
    const fs::path err = home.home() / "daemon.err";
    {
        test::BackgroundProcess daemon({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
        EXPECT_EQ(daemon.terminate(), 0);
    }
    EXPECT_NE(test::read_file(err).find("tools.d/broken.json"), std::string::npos) << test::read_file(err);
    // Not installed beside what may be the user's own definition; a later
    // start, with the file mended, installs it.
    EXPECT_FALSE(fs::exists(home.config_dir() / ".capture-note-initialized"));
    auto catalog = run_kivo({"execution-catalog"});
    EXPECT_EQ(catalog.status, 1);
    EXPECT_NE(catalog.err.find("execution tool manifest is invalid: tools.d/broken.json"), std::string::npos)
        << catalog.err;
}

TEST(VocabularyGymCommand, PrintsOneSortedLine) {
    test::TempHome home;
    auto r = run_kivo({"vocabulary-gym"},
                      input(R"( {"op":"validate","ocr_lines":["see Nova Lex today"],"candidate_terms":["Quorvane"],)"
                            R"("response":{"choices":[{"message":{"content":"[\"Quorvane\",\"Nova Lex\",7]"}}]}} )"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"accepted":["Quorvane","Nova Lex"],"raw_terms":["Quorvane","Nova Lex",7],)"
                     R"("rejected":[{"reason":"invalid","term":7}]})"
                     "\n");

    // hunspell runs on the command's own runtime. Its stand-in here: the
    // real one, whose dictionaries take much of its half-second limit to
    // load on a loaded machine, has tests of its own (vocabulary_gym).
    {
        test::StandIns desktop({"hunspell"});
        desktop.fixture("hunspell.out", "Vantrel\n");
        r = run_kivo({"vocabulary-gym"}, input(R"({"op":"prepare_edited","ocr_text":"Deploy Vantrel today"})"));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"candidate_terms":["Vantrel"],"dictionary_status":"ok","ocr_lines":["Deploy Vantrel today"]})"
                     "\n");

    expect_failure(run_kivo({"vocabulary-gym"}, input(R"({"op":"Request"})")), "unknown vocabulary gym operation");
    expect_failure(run_kivo({"vocabulary-gym"}, input(R"({"op":"validate"} {})")), "invalid JSON");
    expect_failure(run_kivo({"vocabulary-gym"}, input("{\"op\":\"val\xff\"}")), "standard input is not valid UTF-8");

    // Only the first MiB is read: a request one byte longer is cut short.
    std::string request = R"({"op":"validate","response":null,"candidate_terms":[],"ocr_lines":[]})";
    std::string padded = request + std::string(1'048'576 - request.size(), ' ');
    expect_failure(run_kivo({"vocabulary-gym"}, input(padded)), "vocabulary selection response had no text");
    padded = "[" + request + std::string(1'048'576 - request.size() - 1, ' ') + "]";
    expect_failure(run_kivo({"vocabulary-gym"}, input(padded)), "invalid JSON");
}

}  // namespace
}  // namespace kivo

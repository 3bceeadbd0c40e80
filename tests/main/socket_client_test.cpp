// The socket commands run as the key bindings run them: the built executable
// against a stand-in daemon listening on the runtime directory's kivo.sock.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/unix_socket.hpp"
#include "main/socket_client.hpp"
#include "support/stand_in_daemon.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_kivo;
using test::TempHome;

using test::StandInDaemon;
using Answer = StandInDaemon::Answer;

// GoogleTest builds a fresh fixture for each test, so every test has a home and a socket path of
// its own. Tests that start several daemons reuse that one path and remove the socket file in
// between.
class SocketCommand : public ::testing::Test {
protected:
    fs::path socket_path() const { return home_.runtime_dir() / "kivo.sock"; }
    TempHome home_;
};

TEST_F(SocketCommand, RequestLinesCarryAllThreeKeysInOrder) {
    StandInDaemon daemon(socket_path());
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    // Expected requests are compared as raw text, not as parsed JSON, so key order and the
    // difference between null and "" count. An argument given as an empty string stays "". The
    // "--" lets an argument that begins with a dash through; its quote, backslash and line feed
    // must come out as two-character escapes, which keeps the request on a single line.
    const std::vector<Case> cases = {
        {{"press"}, R"({"action":"press","path":null,"session_id":null})"},
        {{"super-release"}, R"({"action":"super-release","path":null,"session_id":null})"},
        {{"copy-last-transcription"}, R"({"action":"copy-last-transcription","path":null,"session_id":null})"},
        {{"dictionary-accept", "3f2a-b"}, R"({"action":"dictionary-accept","path":null,"session_id":"3f2a-b"})"},
        {{"copy-dictation", ""}, R"({"action":"copy-dictation","path":null,"session_id":""})"},
        {{"copy-dictation", "--", "-x\"\\\n"}, R"({"action":"copy-dictation","path":null,"session_id":"-x\"\\\n"})"},
    };
    // One daemon takes all the commands. Each has exited before the next starts, so the recorded
    // requests line up with the cases by index.
    for (const auto& c : cases) {
        auto result = run_kivo(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
        EXPECT_EQ(result.out, "{\"ok\":true}\n");
        EXPECT_EQ(result.err, "");
    }
    auto requests = daemon.requests();
    // Stops the test on a count mismatch, since the loop below indexes requests by case number.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i], cases[i].request + "\n");
}

TEST_F(SocketCommand, RepliesBecomeOutputOrTheDaemonsError) {
    struct Case {
        std::string reply;
        int status;
        std::string out;
        std::string err;
    };
    const std::string status_object = R"({"elapsed_ms":0,"phase":"idle","session_id":null})";
    // A reply fails the command only if it is an object whose "ok" is the boolean false: the
    // string "false", an array, or an object without "ok" is printed with status 0. Output is the
    // reply's own text with the surrounding blanks cut, so "b" stays ahead of "a". An "error" that
    // is missing, null or a number falls back to "Action failed".
    const std::vector<Case> cases = {
        {status_object + "\n", 0, status_object + "\n", ""},
        {"  \t{\"ok\":true,\"b\":1,\"a\":2}  \r\n", 0, "{\"ok\":true,\"b\":1,\"a\":2}\n", ""},
        {"{\"ok\":\"false\"}\n", 0, "{\"ok\":\"false\"}\n", ""},
        {"[false]\n", 0, "[false]\n", ""},
        {"{\"ok\":false}\n", 1, "", "Error: Action failed\n"},
        {"{\"ok\":false,\"error\":null}\n", 1, "", "Error: Action failed\n"},
        {"{\"ok\":false,\"error\":7}\n", 1, "", "Error: Action failed\n"},
        {"{\"error\":\"Service busy or stopped; inspect status before retrying\",\"ok\":false}\n", 1, "",
         "Error: Service busy or stopped; inspect status before retrying\n"},
        // Only the first line counts; a reply without a line feed ends at the hang-up.
        {"{\"ok\":true}\n{\"ok\":false}\n", 0, "{\"ok\":true}\n", ""},
        {"{\"ok\":true}", 0, "{\"ok\":true}\n", ""},
    };
    for (const auto& c : cases) {
        StandInDaemon daemon(socket_path(), StandInDaemon::always({Answer::Kind::Reply, c.reply}));
        auto result = run_kivo({"status"});
        EXPECT_EQ(result.status, c.status) << c.reply;
        EXPECT_EQ(result.out, c.out) << c.reply;
        EXPECT_EQ(result.err, c.err) << c.reply;
        // Clears the path for the next iteration's daemon, which listens on the same one.
        fs::remove(socket_path());
    }
}

TEST_F(SocketCommand, ReplyThatIsNotJsonFailsWithTheReadersError) {
    for (auto kind : {Answer::Kind::HangUp, Answer::Kind::Reply}) {
        StandInDaemon daemon(socket_path(), StandInDaemon::always({kind, "not json\n"}));
        auto result = run_kivo({"toggle"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test. The column
        // is left open because the two kinds of answer need not fail at the same one.
        EXPECT_EQ(result.err.rfind("Error: parse error at line 1, column ", 0), 0u) << result.err;
        fs::remove(socket_path());
    }
}

TEST_F(SocketCommand, SilentDaemonTimesOutExceptForPrepareRestart) {
    test::RunOptions short_wait;
    short_wait.env[cli::kReplyTimeoutVariable] = "200";
    {
        // The block ends this daemon's life before the second one listens on the same path.
        StandInDaemon daemon(socket_path(), StandInDaemon::always({Answer::Kind::Silent}));
        auto result = run_kivo({"release"}, short_wait);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: deadline has elapsed\n");
        fs::remove(socket_path());
    }
    {
        // Answers well after the time-out that every other command obeys.
        StandInDaemon daemon(socket_path(), StandInDaemon::always({Answer::Kind::Reply, "{\"ok\":true}\n", 800ms}));
        // Runs with the same short limit that made release fail above, so status 0 after an 800 ms
        // delay shows that this command doesn't apply it.
        auto result = run_kivo({"prepare-restart"}, short_wait);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "{\"ok\":true}\n");
        EXPECT_EQ(daemon.requests().at(0), "{\"action\":\"prepare-restart\",\"path\":null,\"session_id\":null}\n");
    }
}

TEST_F(SocketCommand, ReplaySendsTheCanonicalAbsolutePath) {
    StandInDaemon daemon(socket_path());
    fs::path dir = home_.home() / "takes";
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "sub");
    test::write_file(dir / "real" / "take one.wav", "RIFF");
    fs::create_symlink(dir / "real" / "take one.wav", dir / "x.wav");

    // The word "sh" after the script becomes $0, so the directory is $1 and the executable $2. The
    // cd makes the argument relative to that directory: ./sub/../x.wav leads to x.wav, and the
    // link from there to real/take one.wav.
    auto result = test::run({"sh", "-c", "cd \"$1\" && exec \"$2\" replay ./sub/../x.wav", "sh", dir.string(),
                             test::kivo_exe()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The expected path is canonicalised as well, since the temporary home may itself lie behind a
    // symbolic link.
    std::string expected = fs::canonical(dir / "real" / "take one.wav").string();
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0], "{\"action\":\"replay\",\"path\":\"" + expected + "\",\"session_id\":null}\n");
}

TEST_F(SocketCommand, ReplayOfAMissingFileFailsBeforeConnecting) {
    StandInDaemon daemon(socket_path());
    auto result = run_kivo({"replay", (home_.home() / "missing.wav").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: No such file or directory\n");
    // A daemon is listening here, so the failure comes from the file alone and no request may have
    // reached the socket.
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(SocketCommand, ReplayPathThatIsNotUtf8IsRefused) {
    StandInDaemon daemon(socket_path());
    // The byte 0xff occurs nowhere in UTF-8 but is allowed in a Linux file name. The file exists,
    // so the command gets past the missing-file error to the encoding check.
    fs::path file = home_.home() / "take\xff.wav";
    test::write_file(file, "RIFF");
    auto result = run_kivo({"replay", file.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: path contains invalid UTF-8 characters\n");
    // Passes when nothing was recorded, and also when a connection was recorded without any data;
    // what must not appear is part of a request.
    for (const auto& request : daemon.requests()) EXPECT_EQ(request, "");
}

TEST(RequestLine, PathMustBeStrictUtf8) {
    // The valid path mixes sequences of two, three and four bytes. Among the others, c0 af and e0
    // 80 af both decode to 2F, ed a0 80 to U+D800, and f4 90 80 80 to U+110000, one past the last
    // code point.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"/t/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99.wav", true},
        {"/t/\xc3", false},               // truncated
        {"/t/\xc0\xaf", false},          // overlong "/"
        {"/t/\xe0\x80\xaf", false},      // overlong, three bytes
        {"/t/\xed\xa0\x80", false},      // surrogate
        {"/t/\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"/t/\x80", false},               // stray continuation byte
    };
    for (const auto& [path, valid] : paths) {
        if (valid) {
            EXPECT_EQ(cli::encode_request_line("replay", path, std::nullopt),
                      "{\"action\":\"replay\",\"path\":\"" + path + "\",\"session_id\":null}\n");
        } else {
            EXPECT_THROW(cli::encode_request_line("replay", path, std::nullopt), Error) << path;
        }
    }
}

TEST_F(SocketCommand, WithoutDaemonFailsWithCauseAndLeavesPrivateDirectories) {
    test::RunOptions noisy;
    noisy.env["KIVO_LOG"] = "debug";  // short commands log nothing whatever the filter says
    for (const char* command : {"press", "status", "prepare-restart"}) {
        auto result = run_kivo({command}, noisy);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Standard error is compared whole, so a single log line would fail the test. The cause is
        // the system's text for ENOENT, as no socket file exists.
        EXPECT_EQ(result.err,
                  "Error: Kivo is not running. Start it with systemctl --user start kivo\n\n"
                  "Caused by:\n    No such file or directory\n");
    }
    // The directories must be there, open to their owner only, even though every command failed.
    for (const auto& dir : {home_.config_dir(), home_.data_dir(), home_.runtime_dir()}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(test::file_mode(dir), 0700u) << dir;
    }
}

// A stuck daemon: it listens but never takes a connection, and its backlog is
// full. A key binding's command must give up within its limit, not hang.
TEST_F(SocketCommand, StuckDaemonWithAFullBacklogFailsWithinTheLimit) {
    fs::create_directories(home_.runtime_dir());
    auto listener = unix_socket::listen(socket_path());
    // Calling listen again on a listening socket changes its backlog; 0 leaves the smallest queue
    // to fill.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<UniqueFd> queued;
    // Connects without waiting until the queue refuses one, and holds on to the accepted
    // descriptors. The bound of 64 keeps the loop finite should no connect ever fail.
    while (queued.size() < 64) {
        try {
            queued.push_back(unix_socket::connect(socket_path(), 0ms));
        } catch (const Error&) {
            break;
        }
    }
    test::RunOptions short_wait;
    short_wait.env[cli::kReplyTimeoutVariable] = "500";
    auto start = std::chrono::steady_clock::now();
    auto result = run_kivo({"status"}, short_wait);
    // Far above the configured limit, so a slow process start on a loaded machine passes while a
    // hang doesn't.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The headline is the same as with no daemon at all; only the cause tells a full queue from a
    // missing socket.
    EXPECT_EQ(result.err,
              "Error: Kivo is not running. Start it with systemctl --user start kivo\n\n"
              "Caused by:\n    " + std::string(std::strerror(ETIMEDOUT)) + "\n");
}

TEST_F(SocketCommand, WithoutHomeFailsBeforeContactingAnything) {
    StandInDaemon daemon(socket_path());
    test::RunOptions no_home;
    no_home.env["HOME"] = std::nullopt;
    auto result = run_kivo({"status"}, no_home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: home directory is unavailable\n");
    EXPECT_TRUE(daemon.requests().empty());

    // build-info needs no home directory, so it succeeds in the environment that stopped status.
    auto build_info = run_kivo({"build-info"}, no_home);
    EXPECT_EQ(build_info.status, 0);
    EXPECT_EQ(build_info.out, "{\"build\":\"cdb589045c3a\",\"profile\":\"release\",\"version\":\"0.2.276\"}\n");
}

}  // namespace
}  // namespace kivo

/*
 * Runs real programs both by ordinary spawning and from kept spare processes, and compares their
 * output, exit status and error text. The spares are shared by the whole test process, so a test
 * asks next_spare for one before it relies on run_from or Child::spawn taking it. Tests that look
 * at pids, groups or pipes use Child directly. The later tests check which descriptors reach a
 * child, that a request's bytes decode strictly, and that the children of a daemon end when it
 * does.
 */
#include "desktop/spare.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/process.hpp"
#include "helpers.hpp"
#include "spare/request.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

extern char** environ;

namespace kivo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test binary is not beside kivo-spare.
[[maybe_unused]] const bool kSpareProgramSet = [] {
    // Done in a static initialiser, so the path is in place before a test body asks for a spare.
    spare::set_program(KIVO_SPARE_PROGRAM);
    return true;
}();

// The options come by value, so setting from_spare here changes a copy and one set of options can
// serve both ways of running.
RunResult run_from(bool from_spare, std::vector<std::string> argv, RunOptions options = {}) {
    options.from_spare = from_spare;
    return run_blocking(argv, options);
}

// Makes sure spares are kept (they are made on a thread of their own after
// the first request), and returns the one the next run will take.
pid_t next_spare() {
    // With no spare kept, a throwaway run is the first request that gets them made. The loop then
    // polls for up to five seconds, and -1 means none came, which callers must check before using
    // the pid.
    if (spare::kept_spares().empty()) (void)run_from(true, {"true"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (spare::kept_spares().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    auto kept = spare::kept_spares();
    return kept.empty() ? -1 : kept.front();
}

// Looks in a snapshot of the kept spares, so false means the spare was taken or is gone.
bool kept(pid_t pid) {
    auto spares = spare::kept_spares();
    return std::find(spares.begin(), spares.end(), pid) != spares.end();
}

TEST(SpareProcess, AProgramRunsFromASpareAsItWouldFromPosixSpawn) {
    // Each case runs both ways; the program sees the same thing.
    struct Case {
        std::vector<std::string> argv;
        RunOptions options;
    };
    RunOptions with_input;
    with_input.stdin_data = "typed text\n";
    RunOptions with_env;
    // The case that uses these echoes both variables with a fallback word, so a variable that is
    // set one way and missing the other shows up as different output.
    with_env.env = {{"KIVO_SPARE_PROBE", "set"}, {"HOME", std::nullopt}};
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}},
        {{"cat"}, with_input},
        {{"sh", "-c", "echo ${KIVO_SPARE_PROBE:-unset} ${HOME:-no-home}"}, with_env},
        {{"sh", "-c", "grep -E '^SigBlk' /proc/self/status"}, {}},
        {{"sh", "-c", "readlink /proc/self/fd/0"}, {}},
        // Our working directory at the request, not the spare's at its making.
        {{"sh", "-c", "pwd"}, {}},
    };
    test::TempDir dir;
    const fs::path before = fs::current_path();
    for (const auto& c : cases) {
        fs::current_path(before);
        pid_t spare = next_spare();
        ASSERT_GT(spare, 0);
        // The directory changes between getting the spare and running from it. A program that ran
        // in the spare's older directory would print another path in the pwd case.
        fs::current_path(dir.path());
        RunResult usual = run_from(false, c.argv, c.options);
        RunResult spared = run_from(true, c.argv, c.options);
        // Equal results alone would not show that a spare was used, since a run that never touched
        // it could give them too.
        EXPECT_FALSE(kept(spare)) << "the run took the spare";
        EXPECT_EQ(spared.status.code, usual.status.code) << c.argv.back();
        EXPECT_EQ(spared.status.signal, usual.status.signal) << c.argv.back();
        EXPECT_EQ(spared.out, usual.out) << c.argv.back();
        EXPECT_EQ(spared.err, usual.err) << c.argv.back();
    }
    // The working directory belongs to the whole process, so later tests would otherwise start in
    // the temporary one.
    fs::current_path(before);
}

TEST(SpareProcess, TheProgramGetsNoSignalIgnoredNorADescriptorOfOurs) {
    // posix_spawn leaves the C library's own two signals ignored; a spare
    // does not, and passes no descriptor of ours (nor its socket).
    ASSERT_GT(next_spare(), 0);
    // $$ is the shell's own pid, so the listing shows the descriptors of the process that was
    // started.
    RunResult r = run_from(true, {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd"});
    // The masks are hexadecimal with one bit per signal, signal 1 lowest. Were signals 32 and 33
    // ignored, SigIgn would read 0000000180000000.
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n");
}

TEST(SpareProcess, TheProgramLeadsAGroupOfItsOwnAndIsOurChild) {
    const pid_t spare = next_spare();
    ASSERT_GT(spare, 0);
    Child::Options options;
    options.stdout_mode = Child::Stream::Pipe;
    options.from_spare = true;
    // Field 5 of the stat line is the process group. Cutting at spaces works because the command
    // name, "(sh)", has none. A group equal to the pid means the process leads it.
    Child child = Child::spawn({"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; exit 4"}, options);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(child.stdout_fd().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child.pid(), spare) << "the program runs in the spare itself";
    EXPECT_EQ(out, std::to_string(child.pid()) + "\n");
    // The end of the output has been read by now, yet the child counts as running until wait
    // collects it.
    EXPECT_EQ(running_children(), 1u);
    EXPECT_EQ(child.wait().code, 4);
    EXPECT_EQ(running_children(), 0u);
}

TEST(SpareProcess, AProgramThatCannotRunFailsAsFromPosixSpawn) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "not-a-program";
    test::write_file(plain, "#!/bin/sh\necho ran\n");  // no execute bit: refused even to root
    const std::vector<std::vector<std::string>> cases = {
        {plain.string()},
        {dir.path().string()},                             // a directory
        {"kivo-no-such-program-anywhere"},                 // not on PATH: posix_spawnp says so
        {(dir.path() / "missing").string()},
    };
    for (const auto& argv : cases) {
        std::string usual, spared;
        try {
            run_from(false, argv);
        } catch (const SpawnError& e) {
            usual = e.what();
        }
        // Makes sure a spare is there for this argv, so the second attempt tests the spare's own
        // way of failing.
        ASSERT_GT(next_spare(), 0);
        try {
            run_from(true, argv);
        } catch (const SpawnError& e) {
            spared = e.what();
        }
        // Both strings start empty and stay so if nothing is thrown, so without this check two
        // runs that wrongly succeeded would compare as equal.
        EXPECT_FALSE(usual.empty()) << argv[0];
        EXPECT_EQ(spared, usual) << argv[0];
    }
    EXPECT_EQ(testing::child_processes(), 0) << "a spare whose exec failed is reaped";
}

TEST(SpareProcess, KeptSparesHoldNoPipeOfAnotherChild) {
    // A child's reader sees the end of its output once the child is gone,
    // though spares were made while the pipe was open.
    Child::Options options;
    // The pipe has to be open before the spares are killed below, so that their replacements are
    // made while there is a descriptor they could inherit.
    options.stdout_mode = Child::Stream::Pipe;
    Child child = Child::spawn({"sh", "-c", "sleep 0.3; echo done"}, options);
    for (pid_t pid : spare::kept_spares()) ::kill(pid, SIGKILL);  // replaced now, beside the pipe
    (void)run_from(true, {"true"});
    (void)run_from(true, {"true"});
    // With no spare alive, the end of the output would prove nothing about what spares hold.
    ASSERT_FALSE(spare::kept_spares().empty());
    std::string out;
    char buf[64];
    pollfd ready{child.stdout_fd().get(), POLLIN, 0};
    // A plain read would block for good if a spare held the writing end. The five-second limit on
    // poll turns that into a failed check.
    while (::poll(&ready, 1, 5000) == 1) {
        ssize_t n = ::read(child.stdout_fd().get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, "done\n");
    // At the end of the output poll reports the descriptor at once, so this gives 1. Had the loop
    // stopped on its time limit, it would give 0.
    EXPECT_EQ(::poll(&ready, 1, 0), 1) << "the end of the output came";
    EXPECT_TRUE(child.wait().success());
}

TEST(SpareProcess, AKilledSpareIsReplacedAndTheProgramStillRuns) {
    pid_t spare = next_spare();
    // A pid of -1 passed to kill would signal every process we may signal, so the test must stop
    // here if there is no spare.
    ASSERT_GT(spare, 0);
    ::kill(spare, SIGKILL);
    // Nothing waits for the kill to take effect, so this run may meet the spare dying or already
    // dead, and must still print its line.
    RunResult r = run_from(true, {"sh", "-c", "echo fine"});
    EXPECT_EQ(r.out, "fine\n");
    pid_t next = next_spare();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, spare);
    r = run_from(true, {"sh", "-c", "echo again"});
    EXPECT_EQ(r.out, "again\n");
    EXPECT_FALSE(kept(next)) << "spares are still used after one was killed";
    EXPECT_EQ(testing::child_processes(), 0);
}

}  // namespace
}  // namespace kivo::desktop

namespace kivo::desktop {
namespace {

// Descriptors as a library leaves them: inheritable.
struct OpenConnections {
    UniqueFd listener, client, served;  // a web client's connection, both ends
    UniqueFd provider[2];               // a connection to a provider
    UniqueFd pipe[2];

    // Failures are thrown because gtest's fatal assertions cannot be used in a constructor.
    OpenConnections() {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port is left at zero, so the kernel picks a free one. getsockname then writes it
        // into address, which the connect below needs.
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback listener");
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        // The kernel completes the connection into the listener's queue, so connect returns before
        // accept is called and one thread can play both ends.
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
            throw std::runtime_error("no loopback connection");
        served = UniqueFd(::accept(listener.get(), nullptr, nullptr));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("no socket pair");
        provider[0] = UniqueFd(pair[0]);
        provider[1] = UniqueFd(pair[1]);
        // pair can be reused because the UniqueFds above already own the two sockets.
        if (::pipe(pair) != 0) throw std::runtime_error("no pipe");
        pipe[0] = UniqueFd(pair[0]);
        pipe[1] = UniqueFd(pair[1]);
    }
    std::vector<int> fds() const {
        return {listener.get(), client.get(), served.get(), provider[0].get(), provider[1].get(), pipe[0].get(),
                pipe[1].get()};
    }
};

TEST(ChildDescriptors, EveryChildStartsWithOnlyItsThreeStreams) {
    OpenConnections open;
    for (int fd : open.fds()) {
        ASSERT_GE(fd, 0);
        // The test rests on this: a descriptor marked close-on-exec would vanish in the child by
        // itself and hide a leak.
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "held as a library holds it";
    }
    struct Case {
        const char* name;
        bool from_spare;
        bool new_process_group;
        bool with_input;
    };
    const Case cases[] = {
        {"plain", false, false, false},         {"plain, own group", false, true, false},
        {"plain, with input", false, true, true}, {"spare", true, false, false},
        {"spare, own group", true, true, false},  {"spare, with input", true, true, true},
    };
    for (const auto& c : cases) {
        if (c.from_spare) {
            ASSERT_GT(next_spare(), 0);
        }
        Child::Options options;
        options.stdin_mode = c.with_input ? Child::Stream::Pipe : Child::Stream::Null;
        options.stdout_mode = Child::Stream::Pipe;
        options.new_process_group = c.new_process_group;
        options.from_spare = c.from_spare;
        Child child = Child::spawn({"sh", "-c", "ls /proc/$$/fd"}, options);
        // For the cases with input this closes our writing end of the child's standard input.
        child.stdin_fd().reset();
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(child.stdout_fd().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        EXPECT_TRUE(child.wait().success()) << c.name;
        EXPECT_EQ(out, "0\n1\n2\n") << c.name;
    }
}

TEST(SpareRequest, DecodesWhatWasEncodedAndRefusesAnythingElse) {
    // The empty last argument and the space in HOME must come through unchanged, so neither can
    // act as a separator or an end.
    const std::vector<std::string> argv = {"wl-copy", "--type", "text/plain", ""};
    const std::vector<std::string> env = {"HOME=/home/a b", "EMPTY="};
    std::string bytes = kivo::spare::encode({"/usr/bin/wl-copy", argv, env, true, false});
    auto program = kivo::spare::decode(std::span<char>(bytes.data(), bytes.size()));
    ASSERT_TRUE(program);
    EXPECT_STREQ(program->path, "/usr/bin/wl-copy");
    // One longer than what was sent, because exec needs a null pointer to close the list; the
    // environment gets the same.
    ASSERT_EQ(program->argv.size(), argv.size() + 1);
    for (std::size_t i = 0; i < argv.size(); ++i) EXPECT_EQ(program->argv[i], argv[i]);
    EXPECT_EQ(program->argv.back(), nullptr);
    ASSERT_EQ(program->env.size(), env.size() + 1);
    EXPECT_EQ(std::string(program->env[0]), env[0]);
    EXPECT_EQ(program->env.back(), nullptr);
    EXPECT_TRUE(program->new_process_group);
    EXPECT_FALSE(program->end_with_parent);

    // Overwrites a four-byte count in a copy of the good request: the argument count at offset 5,
    // the variable count at 9. memcpy is used because neither offset is aligned.
    auto with_count = [&](std::size_t at, std::uint32_t n) {
        std::string b = bytes;
        std::memcpy(b.data() + at, &n, sizeof n);
        return b;
    };
    const std::string no_argv = kivo::spare::encode({"/bin/true", {}, {}, false, false});
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first 13 bytes are four of version, one of flags and two counts of four. "One argument
    // more than sent" claims 4 + 2 + 1 = 7 arguments, so even taking the two variables as
    // arguments leaves it one short.
    const Case refused[] = {
        {"empty", ""},
        {"header only", bytes.substr(0, 13)},
        {"cut in the environment", bytes.substr(0, bytes.size() - 1)},
        {"a byte more", bytes + "x"},
        {"another version", "KSP2" + bytes.substr(4)},
        {"unknown flag", bytes.substr(0, 4) + '\x04' + bytes.substr(5)},
        {"more arguments than bytes", with_count(5, 0xffffffffu)},
        {"more variables than bytes", with_count(9, 0x7fffffffu)},
        {"one argument more than sent", with_count(5, static_cast<std::uint32_t>(argv.size() + env.size() + 1))},
        {"no arguments", no_argv},
        {"an empty path", kivo::spare::encode({"", argv, env, false, false})},
    };
    for (const auto& c : refused) {
        // decode takes writable bytes and the cases are const, so it is given a copy.
        std::string b = c.bytes;
        EXPECT_FALSE(kivo::spare::decode(std::span<char>(b.data(), b.size()))) << c.name;
    }
}

// The state of a process, 'Z' for a zombie; 0 once it is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name may itself hold spaces or brackets, so the search is for the last ')'. In
    // "42 (a b) S 1" that is index 7, and the state is two further on, at 9.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments with null bytes, which would be awkward in a failure
    // message. A zombie's command line reads as empty.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

TEST(SpareProcess, NothingTheDaemonStartedOutlivesIt) {
    // A stand-in daemon keeps spares and starts a paste's early wl-copy,
    // which waits for its input; then it dies. Started without standard
    // input, the socket pairs it makes may take descriptor 0.
    struct Case {
        const char* name;
        bool stdin_closed;
        const char* end;
    };
    const Case cases[] = {
        {"killed", false, "wait"},
        {"killed, started without standard input", true, "wait"},
        {"exited, started without standard input", true, "exit"},
    };
    for (const auto& c : cases) {
        test::StandIns desktop({"wl-copy"});
        desktop.set_clipboard("before", {"text/plain"});
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        UniqueFd read_end(out[0]), write_end(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (c.stdin_closed) posix_spawn_file_actions_addclose(&actions, 0);
        // The actions run in the order added. The pipe itself is close-on-exec, but the copy dup2
        // makes at descriptor 1 is not, so it is the one the daemon keeps.
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
        std::string spare_program = KIVO_SPARE_PROGRAM;
        std::string end = c.end;
        // These become the first two arguments, so the command line begins "kivo daemon", the text
        // pgrep looks for below.
        std::string name = "kivo", role = "daemon";
        char* argv[] = {name.data(), role.data(), spare_program.data(), end.data(), nullptr};
        pid_t daemon = -1;
        ASSERT_EQ(::posix_spawn(&daemon, KIVO_SPARE_DAEMON, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // While we held this end the pipe could not reach its end, and a daemon that died before
        // saying "ready" would leave the loop below blocked.
        write_end.reset();

        std::string said;
        char buf[256];
        ssize_t n;
        // Stops at "ready" and not at the end of the output, because a daemon told to wait keeps
        // its output open.
        while (said.find("ready\n") == std::string::npos && (n = ::read(read_end.get(), buf, sizeof buf)) > 0)
            said.append(buf, static_cast<std::size_t>(n));
        EXPECT_NE(said.find("spares 6, ran\n"), std::string::npos) << c.name << ": " << said;
        std::vector<pid_t> started;
        {
            // If "children" was not printed, find gives npos, and min turns it into the string's
            // length: substr then yields an empty string where npos would throw. The pids are read
            // until the first word that is not a number.
            std::istringstream line(said.substr(std::min(said.find("children"), said.size())));
            std::string word;
            line >> word;
            for (pid_t pid; line >> pid;) started.push_back(pid);
        }
        EXPECT_NE(said.find("wl-copy started\n"), std::string::npos) << c.name << ": " << said;
        EXPECT_GE(started.size(), 6u) << c.name << ": spares and wl-copy: " << said;

        if (std::string(c.end) == "wait") {
            // Only the daemon is one (other daemons may run on this machine).
            RunResult found = run_blocking({"pgrep", "-f", "kivo daemon"});
            std::vector<pid_t> daemons;
            std::istringstream pids(found.out);
            for (pid_t pid; pids >> pid;) daemons.push_back(pid);
            EXPECT_NE(std::find(daemons.begin(), daemons.end(), daemon), daemons.end()) << c.name;
            for (pid_t pid : started) {
                // A spare or wl-copy whose command line matched would be counted as a second
                // daemon.
                EXPECT_EQ(std::find(daemons.begin(), daemons.end(), pid), daemons.end())
                    << c.name << ": " << command_line(pid);
            }
            ::kill(daemon, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
        // The children learn of the daemon's death on their own, so they get a second to end.
        std::this_thread::sleep_for(1s);
        for (pid_t pid : started) {
            char state = process_state(pid);
            // A zombie has ended too; it stays listed until the process that adopted it collects
            // it.
            EXPECT_TRUE(state == 0 || state == 'Z') << c.name << ": still there: " << command_line(pid);
            if (state != 0 && state != 'Z') ::kill(pid, SIGKILL);
        }
        // The daemon's death also closes the input wl-copy was waiting for, and it must not take
        // that for an empty text to copy.
        EXPECT_EQ(desktop.clipboard(), "before") << c.name << ": the clipboard was taken";
    }
}

}  // namespace
}  // namespace kivo::desktop

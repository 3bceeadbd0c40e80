/*
 * Drives program lookup, child processes and descriptor limits with real shell commands and
 * temporary files, and checks what the children print and how they end. Most tests go through
 * run_blocking, which takes RunOptions and hands back output and status together; others hold a
 * Child themselves, read its pipe to the end and then wait for it. The working directory, the
 * environment and the child descriptor limit belong to the whole test process, so scoped guards
 * change them and undo the change when the scope ends. Several tests prove that nothing was waited
 * for by leaving a descendant asleep for longer than the elapsed time they accept.
 */
#include "desktop/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The mode is set by a separate chmod because chmod is not filtered by the umask, so a mode such
// as 0610 arrives exactly as given.
void make_file(const fs::path& path, unsigned mode) {
    test::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

// The working directory is shared by all threads and inherited by children. Declare this guard
// after the TempDir it enters: locals are destroyed in reverse order, so the old directory is
// current again before the temporary one goes.
class ScopedCwd {
public:
    // old_ is initialised before the body runs, so it holds the directory from before the change.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(FindProgram, ExecutableRegularFilesOnlyFirstEntryWins) {
    test::TempDir dir;
    const auto a = dir.path() / "a", b = dir.path() / "b", elsewhere = dir.path() / "elsewhere";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(elsewhere);
    make_file(elsewhere / "real-tool", 0700);
    // The expected result is the path of the link inside a, not the resolved target in elsewhere.
    fs::create_symlink(elsewhere / "real-tool", a / "linked");       // link to an executable
    // The same name is executable in b, so a candidate without an execute bit must be passed over
    // and the search must go on, rather than end at the first name that matches.
    make_file(a / "plain", 0644);                                     // no execute bit
    make_file(b / "plain", 0744);
    // With 0610 the owner may read and write but not execute, and the file is still expected to be
    // found: the check is on the mode bits, not on whether this user could run it.
    make_file(a / "group-only", 0610);                                // any execute bit counts
    fs::create_directories(a / "dir-tool");                           // a directory
    fs::create_symlink(elsewhere / "missing", a / "broken");          // broken link
    make_file(b / "twice", 0755);
    make_file(elsewhere / "twice", 0755);

    const std::string path = a.string() + ":" + b.string() + ":" + elsewhere.string();
    EXPECT_EQ(find_program("linked", path), a / "linked");
    EXPECT_EQ(find_program("plain", path), b / "plain");
    EXPECT_EQ(find_program("group-only", path), a / "group-only");
    EXPECT_EQ(find_program("dir-tool", path), std::nullopt);
    EXPECT_EQ(find_program("broken", path), std::nullopt);
    EXPECT_EQ(find_program("twice", path), b / "twice");
    // An absent search path and a wholly empty one both find nothing. That differs from an empty
    // entry beside other entries, which is tested below.
    EXPECT_EQ(find_program("linked", std::nullopt), std::nullopt);
    EXPECT_EQ(find_program("linked", std::string()), std::nullopt);

    // An empty entry is the current directory.
    ScopedCwd cwd(elsewhere);
    // "a::b" splits into a, an empty entry and b, and a leading colon likewise makes an empty
    // first entry. real-tool is in neither a nor b, so it can be found only through the current
    // directory; the last check, with no empty entry, confirms that.
    EXPECT_TRUE(find_program("real-tool", a.string() + "::" + b.string()));
    EXPECT_TRUE(find_program("real-tool", ":" + a.string()));
    EXPECT_FALSE(find_program("real-tool", a.string()));
}

TEST(ProcessRun, CollectsOutputStatusAndInput) {
    RunOptions options;
    options.stdin_data = "from stdin";
    // cat ends only at end of file, so the run must close the child's input once the data is
    // written. The data has no newline, which is why "out" follows it directly in the expected
    // text.
    auto r = run_blocking({"sh", "-c", "cat; echo out; echo err >&2; exit 3"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, 3);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.out, "from stdinout\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status.text(), "exit status: 3");
}

TEST(ProcessRun, ArgumentsReachTheProgramUnsplitAndUninterpreted) {
    // printf repeats its format for each remaining argument, so the bars show where one argument
    // ends and the next begins. No shell is involved, so $HOME and ;true stay literal.
    auto r = run_blocking({"printf", "%s|", "a b", "$HOME", ";true"});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "a b|$HOME|;true|");
}

TEST(ProcessRun, EnvironmentOverridesApplyToTheChildOnly) {
    test::ScopedEnv keep("KIVO_PROCESS_TEST_REMOVED", "present");
    RunOptions options;
    // A value sets the variable and nullopt removes it. The removed one is present in our own
    // environment through keep, so the shell's fallback "gone" shows that it was taken out for the
    // child.
    options.env = {{"KIVO_PROCESS_TEST_SET", "chosen"}, {"KIVO_PROCESS_TEST_REMOVED", std::nullopt}};
    auto r = run_blocking({"sh", "-c", "echo \"$KIVO_PROCESS_TEST_SET-${KIVO_PROCESS_TEST_REMOVED:-gone}\""}, options);
    EXPECT_EQ(r.out, "chosen-gone\n");
    EXPECT_EQ(std::getenv("KIVO_PROCESS_TEST_SET"), nullptr);
}

TEST(ProcessRun, MissingProgramIsASpawnErrorWithTheSystemText) {
    try {
        // A program that cannot be started is reported by an exception carrying errno, not by a
        // result with a shell-like exit code such as 127.
        run_blocking({"kivo-no-such-program-anywhere"});
        FAIL() << "expected SpawnError";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.errnum(), ENOENT);
        // Wrapping adds an outer message and keeps the system's text as the first cause.
        EXPECT_EQ(e.wrap("Could not launch").causes().front(), e.message());
    }
}

TEST(ProcessRun, TimeOutKillsTheChildAndItsDescendants) {
    RunOptions options;
    options.timeout = 1s;  // room for a slow shell start on a loaded machine
    auto start = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe; it must not keep us waiting.
    auto r = run_blocking({"sh", "-c", "echo early; sleep 30 & sleep 30"}, options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.out, "early\n");
    // Both sleeps last 30 s, so finishing within 5 s means that neither the shell nor the
    // background sleep holding the pipe was waited for.
    EXPECT_LT(took, 5s);
}

TEST(ProcessRun, LeftRunningOnTimeOutWhenAsked) {
    test::TempDir dir;
    auto marker = dir.path() / "finished";
    RunOptions options;
    // The limit passes at 100 ms while the child sleeps for 400 ms, so the marker can appear only
    // if the child outlives the run that gave up on it.
    options.timeout = 100ms;
    options.on_timeout = RunOptions::OnTimeout::Leave;
    auto r = run_blocking({"sh", "-c", "sleep 0.4; touch '" + marker.string() + "'"}, options);
    EXPECT_TRUE(r.timed_out);
    // Polls for up to 300 x 10 ms, about 3 s, and stops as soon as the marker exists.
    for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessRun, ExitAfterBackgroundingDoesNotWaitForTheDescendant) {
    RunOptions options;
    options.timeout = 5s;
    auto start = std::chrono::steady_clock::now();
    auto r = run_blocking({"sh", "-c", "sleep 3 & echo done"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "done\n");
    // The background sleep keeps the output pipe open for 3 s. Returning within 2 s shows that the
    // run ends at the shell's exit and not at end of file on the pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ProcessRun, OutputBeyondTheCapIsDrainedAndDropped) {
    RunOptions options;
    options.output_cap = 1000;
    // 1 MB through a 64 KiB pipe: the child would block forever if we stopped reading.
    auto r = run_blocking({"sh", "-c", "head -c 1000000 /dev/zero; echo end >&2"}, options);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.out_truncated);
    // The shell writes "end" only after head has finished, so this also shows that the bytes past
    // the first 1000 were read.
    EXPECT_EQ(r.err, "end\n");
}

// An untimed run reading one stream (the tray's refresh) ends as every run
// does: at the child's exit, with what it wrote, its status, and no wait for
// a descendant that still holds the pipe.
TEST(ProcessRun, AnUntimedRunOfOneStreamEndsAtTheChildsExit) {
    struct Case {
        std::string script;
        bool read_stdout;
        std::optional<std::size_t> cap;
        std::string output;
        bool truncated;
        int code;
        int signal;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", true, std::nullopt, "out\n", false, 3, 0},
        {"echo out; echo err >&2", false, std::nullopt, "err\n", false, 0, 0},
        {"sleep 3 & echo done", true, std::nullopt, "done\n", false, 0, 0},
        {"head -c 1000000 /dev/zero", true, 1000, std::string(1000, '\0'), true, 0, 0},
        {"echo early; kill -TERM $$", true, std::nullopt, "early\n", false, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        RunOptions options;
        // nullopt means no time limit, unlike a RunOptions left at its default, which the limit
        // tests below use as their timed run.
        options.timeout = std::nullopt;
        options.output_cap = c.cap;
        // Exactly one of the two streams is captured in each case; the result's other string must
        // stay empty.
        options.capture_stdout = c.read_stdout;
        options.capture_stderr = !c.read_stdout;
        auto start = std::chrono::steady_clock::now();
        auto r = run_blocking({"sh", "-c", c.script}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(c.read_stdout ? r.out : r.err, c.output) << c.script;
        EXPECT_TRUE((c.read_stdout ? r.err : r.out).empty()) << c.script;
        EXPECT_EQ(c.read_stdout ? r.out_truncated : r.err_truncated, c.truncated) << c.script;
        EXPECT_EQ(r.status.signal, c.signal) << c.script;
        // A child ended by a signal has no exit code to compare, so the -1 in the last case is
        // only a filler.
        if (!c.signal) {
            EXPECT_EQ(r.status.code, c.code) << c.script;
        }
    }
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillUs) {
    RunOptions options;
    // 1 << 20 is 1,048,576 bytes, more than a default 64 KiB pipe holds, so input is still
    // unwritten when true exits. Writing to a pipe with no reader raises SIGPIPE, whose default
    // action would end the test process.
    options.stdin_data = std::string(1 << 20, 'x');
    auto r = run_blocking({"true"}, options);
    EXPECT_TRUE(r.success());
}

TEST(ProcessRun, SignalledChildIsNotASuccess) {
    // $$ is the shell's own pid, so the shell itself dies of the signal instead of exiting with a
    // code that reports one.
    auto r = run_blocking({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.status.signal, SIGTERM);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.status.text(), "signal: 15 (SIGTERM)");
}

TEST(ProcessChild, TryWaitKeepsTheStatusOnceKnown) {
    auto child = Child::spawn({"sh", "-c", "exit 7"}, {});
    auto status = child.wait();
    EXPECT_EQ(status.code, 7);
    // The kernel hands out an exit status once, and wait has already collected it, so this answer
    // has to come from what the Child kept.
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 7);
}

TEST(ProcessGroup, WhatAProgramLeftInItsGroupIsFoundInOurControlGroup) {
    if (!own_cgroup_procs()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
    // As wl-copy does: the program forks a server and exits; the server runs
    // a helper of its own (wl-copy's cat) for as long as a paste request.
    test::TempDir dir;
    const auto server = dir.path() / "server", helper = dir.path() / "helper", go = dir.path() / "go";
    // The inner shell starts the helper, writes its pid to the file passed as $1, then becomes a
    // sleep by exec, which keeps its pid. The pid the outer shell records from $! therefore still
    // names the server. The outer shell stays alive until the go file appears, which lets the test
    // choose when the group loses its leader.
    auto child = Child::spawn(
        {"sh", "-c",
         "sh -c 'sleep 30 & echo $! >\"$1\"; exec sleep 30' sh '" + helper.string() + "' & echo $! >'" +
             server.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done"},
        {});
    const pid_t group = child.pid();
    // A negative pid signals the whole group, so the 30 s sleeps are ended even when the test
    // leaves early.
    struct Cleanup {
        pid_t group;
        ~Cleanup() { ::kill(-group, SIGKILL); }
    } cleanup{group};
    // The file can exist before the shell has written to it, so the number is parsed after its
    // closing newline has been seen.
    auto pid_in = [](const fs::path& file) {
        std::string text;
        test::eventually([&] {
            text = fs::exists(file) ? test::read_file(file) : "";
            return text.ends_with("\n");
        });
        return static_cast<pid_t>(std::stol(text));
    };
    const pid_t server_pid = pid_in(server);
    const pid_t helper_pid = pid_in(helper);
    EXPECT_TRUE(left_in_group(group).empty()) << "the program itself still runs";

    // Both pids are known by now, so the leader may go. wait collects it, and from then on the
    // group holds only what the program left behind.
    test::write_file(go, "");
    child.wait();
    // The server first, as it joined the control group first.
    EXPECT_EQ(left_in_group(group), (std::vector<pid_t>{server_pid, helper_pid}));
    ::kill(helper_pid, SIGKILL);
    // The server is now a plain sleep that never collects its children, so the killed helper stays
    // a zombie and must be left out of the list all the same. Polling allows for the signal taking
    // effect a little later.
    EXPECT_TRUE(test::eventually([&] { return left_in_group(group) == std::vector<pid_t>{server_pid}; }))
        << "an ended helper is no longer listed, zombie or not";
    EXPECT_TRUE(left_in_group(::getpid()).empty()) << "a group whose leader runs";
}

// Descriptors as a library leaves them: inheritable.
struct OpenConnections {
    UniqueFd listener, client, served;  // a web client's connection, both ends
    UniqueFd provider[2];               // a connection to a provider
    UniqueFd pipe[2];

    OpenConnections() {
        // Created without SOCK_CLOEXEC, as are the other descriptors here, so an exec alone would
        // not close them.
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so bind picks a free one; getsockname then writes it into
        // address for the connect below.
        socklen_t size = sizeof address;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback listener");
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        // The kernel completes the connection into the listen queue, so a single thread can
        // connect first and accept afterwards.
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
            throw std::runtime_error("no loopback connection");
        served = UniqueFd(::accept(listener.get(), nullptr, nullptr));
        // The array is reused for the pipe once both socket ends have been handed to their
        // UniqueFd owners.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("no socket pair");
        provider[0] = UniqueFd(pair[0]);
        provider[1] = UniqueFd(pair[1]);
        if (::pipe(pair) != 0) throw std::runtime_error("no pipe");
        pipe[0] = UniqueFd(pair[0]);
        pipe[1] = UniqueFd(pair[1]);
    }
    // The numbers are borrowed: they stay valid only while this object lives.
    std::vector<int> fds() const {
        return {listener.get(), client.get(), served.get(), provider[0].get(), provider[1].get(), pipe[0].get(),
                pipe[1].get()};
    }
};

TEST(ChildDescriptors, EveryChildStartsWithOnlyItsThreeStreams) {
    OpenConnections open;
    for (int fd : open.fds()) {
        ASSERT_GE(fd, 0);
        // Checks the premise: with the close-on-exec flag set, the descriptors would vanish at
        // exec and the test would prove nothing about how children are started.
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "held as a library holds it";
    }
    struct Case {
        const char* name;
        bool new_process_group;
        bool with_input;
    };
    const Case cases[] = {
        {"plain", false, false},
        {"own group", true, false},
        {"with input", true, true},
    };
    for (const auto& c : cases) {
        Child::Options options;
        options.stdin_mode = c.with_input ? Child::Stream::Pipe : Child::Stream::Null;
        options.stdout_mode = Child::Stream::Pipe;
        options.new_process_group = c.new_process_group;
        Child child = Child::spawn({"sh", "-c", "ls /proc/$$/fd"}, options);
        child.stdin_fd().reset();
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(child.stdout_fd().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        // Waiting comes after the read loop, since a child blocked on a full pipe would never
        // exit.
        EXPECT_TRUE(child.wait().success()) << c.name;
        EXPECT_EQ(out, "0\n1\n2\n") << c.name;
    }
}

// Children get `soft` as their soft descriptor limit through the build's
// kivo-exec, for the test's length.
class ChildLimit {
public:
    // The setting holds for the whole process. It may be refused, so tests check ok() before
    // relying on it.
    explicit ChildLimit(rlim_t soft) { ok_ = set_child_descriptor_limit(soft, KIVO_EXEC_PROGRAM); }
    // Clears the limit rather than putting back an earlier one, so the end of an inner guard also
    // ends the effect of an outer one.
    ~ChildLimit() { set_child_descriptor_limit(std::nullopt); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Returns both the soft and the hard limit; a failed call would leave the zeros set here.
rlimit own_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

// Reads until end of file or an error and returns what arrived. End of file comes once no process
// holds the write end, so a lingering descendant would delay it. The descriptor stays open and
// remains the caller's.
std::string read_all(UniqueFd& fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ChildDescriptorLimit, ChildrenStartWithTheLimitAskedForAndOurHardLimit) {
    const rlimit ours = own_limit();
    ASSERT_GT(ours.rlim_cur, 64u);
    // Half of ours is sure to differ from what a child would inherit. With a soft limit of 1024
    // and a hard one of 4096, the probe must print 512 and then 4096.
    const rlim_t asked = ours.rlim_cur / 2;
    ChildLimit limit(asked);
    ASSERT_TRUE(limit.ok());
    const std::string expected = std::to_string(asked) + "\n" +
                                 (ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max)) + "\n";
    const std::vector<std::string> probe{"sh", "-c", "ulimit -Sn; ulimit -Hn"};

    // Each way a child is started: a timed run, an untimed one, a bare child.
    RunOptions timed;
    RunOptions untimed;
    untimed.timeout = std::nullopt;
    untimed.capture_stderr = false;
    EXPECT_EQ(run_blocking(probe, timed).out, expected);
    EXPECT_EQ(run_blocking(probe, untimed).out, expected);
    Child::Options options;
    options.stdout_mode = Child::Stream::Pipe;
    Child child = Child::spawn(probe, options);
    EXPECT_EQ(read_all(child.stdout_fd()), expected);
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(own_limit().rlim_cur, ours.rlim_cur) << "ours is left as it was";

    // With our own limit already the one asked for, children start directly.
    ChildLimit same(ours.rlim_cur);
    // The guard named same replaces the halved limit while the outer guard is still in scope, so
    // the child must report our full soft limit.
    EXPECT_EQ(run_blocking({"sh", "-c", "ulimit -Sn"}).out, std::to_string(ours.rlim_cur) + "\n");
}

// Runs each command twice, first plainly and then with a limit in force, and compares the results,
// so that going through the starter leaves no trace in streams, environment, signal state,
// descriptors, directory, group or name.
TEST(ChildDescriptorLimit, AProgramStartedWithALimitSeesWhatItWouldOtherwise) {
    RunOptions with_input;
    with_input.stdin_data = "typed text\n";
    RunOptions with_env;
    with_env.env = {{"KIVO_PROCESS_TEST_PROBE", "set"}, {"HOME", std::nullopt}};
    struct Case {
        std::vector<std::string> argv;
        RunOptions options;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}},
        {{"cat"}, with_input},
        {{"sh", "-c", "echo ${KIVO_PROCESS_TEST_PROBE:-unset} ${HOME:-no-home}"}, with_env},
        {{"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd; pwd"}, {}},
        // Its own process group, and its own name as argv[0].
        {{"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$; tr '\\0' ' ' </proc/$$/cmdline"}, {}},
    };
    test::TempDir dir;
    ScopedCwd cwd(dir.path());
    for (const auto& c : cases) {
        RunResult usual = run_blocking(c.argv, c.options);
        RunResult limited;
        {
            // The inner block ends the limit before the next case, whose usual run must again
            // start without one.
            ChildLimit limit(own_limit().rlim_cur / 2);
            ASSERT_TRUE(limit.ok());
            limited = run_blocking(c.argv, c.options);
        }
        const std::string& name = c.argv.back();
        EXPECT_EQ(limited.status.code, usual.status.code) << name;
        EXPECT_EQ(limited.status.signal, usual.status.signal) << name;
        // This command prints pids, which differ from run to run, so its output is reduced to what
        // should agree.
        if (name.starts_with("cut")) {
            // The pids differ; each child leads its group and is named as asked.
            auto lines = [](const std::string& out) {
                // The three lines are the process group, the shell's pid and its command line. For
                // "4321", "4321", "sh -c ..." the result is true and the command line.
                std::istringstream in(out);
                std::string group, pid, command;
                std::getline(in, group);
                std::getline(in, pid);
                std::getline(in, command);
                return std::tuple{group == pid, command};
            };
            EXPECT_EQ(lines(limited.out), lines(usual.out));
            // Equal results could also mean that neither child leads its group, so the limited one
            // is checked for it directly.
            EXPECT_TRUE(std::get<0>(lines(limited.out))) << limited.out;
        } else {
            EXPECT_EQ(limited.out, usual.out) << name;
        }
        EXPECT_EQ(limited.err, usual.err) << name;
    }
}

TEST(ChildDescriptorLimit, AProgramThatCannotStartFailsAsItWouldOtherwise) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "not-a-program";
    make_file(plain, 0644);  // no execute bit: refused even to root
    const std::vector<std::vector<std::string>> cases = {
        {plain.string()},
        {dir.path().string()},  // a directory
        {"kivo-no-such-program-anywhere"},
        {(dir.path() / "missing").string()},
    };
    // Turns a failed start into errno and message, and a successful one into 0 with a marker text,
    // so that two attempts can be compared as plain values.
    auto error_of = [](const std::vector<std::string>& argv) {
        try {
            run_blocking(argv);
        } catch (const SpawnError& e) {
            return std::pair{e.errnum(), std::string(e.what())};
        }
        return std::pair{0, std::string("(started)")};
    };
    for (const auto& argv : cases) {
        // Taken before the guard exists, so this is the error of a direct start.
        auto usual = error_of(argv);
        ChildLimit limit(own_limit().rlim_cur / 2);
        ASSERT_TRUE(limit.ok());
        // Rules out a case that in fact starts, for which two equal results would say nothing
        // about errors.
        EXPECT_NE(usual.first, 0) << argv[0];
        // Both number and text must match, so a failure met behind the starter has to come back as
        // the program's own error and not as the starter's.
        EXPECT_EQ(error_of(argv), usual) << argv[0];
    }
}

TEST(ChildDescriptorLimit, WithoutItsStarterNothingChanges) {
    // A starter that does not exist makes the call return false, and the run below shows that the
    // halved limit was not applied: the child still reports our own soft limit.
    EXPECT_FALSE(set_child_descriptor_limit(own_limit().rlim_cur / 2, "/nonexistent/kivo-exec"));
    EXPECT_EQ(run_blocking({"sh", "-c", "ulimit -Sn"}).out, std::to_string(own_limit().rlim_cur) + "\n");
}

}  // namespace
}  // namespace kivo::desktop

// `kivo capture-note` appending one note to an empty notes file and to a
// 1 GiB sparse one, each run a fresh process as a voice action starts it,
// the two alternating so that a change in machine load weighs on both alike.
// The file's size only decides the separator (nothing of the file is read),
// so the two figures should match.
//
// Usage: bench_capture_note path/to/kivo [runs]   (KIVO_BENCH_CALLS, default 50)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr off_t kLarge = off_t(1) << 30;
constexpr const char* kNote = R"({"heading":"Benchmark note","text":"Appended by bench_capture_note."})";

[[noreturn]] void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

// Back to `size` bytes (a hole when growing), so every run meets the same file.
void reset(const fs::path& file, off_t size) {
    if (::truncate(file.c_str(), 0) != 0 || ::truncate(file.c_str(), size) != 0) fail("truncate " + file.string());
}

// One `kivo capture-note --file <file>` with the note on standard input; ms.
double run_once(const std::string& kivo, const fs::path& file, const fs::path& note, const fs::path& out) {
    std::vector<std::string> args = {kivo, "capture-note", "--file", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, note.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    auto start = Clock::now();
    pid_t pid;
    if (::posix_spawn(&pid, kivo.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("spawn " + kivo);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kivo capture-note failed (status %d)\n", status);
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path/to/kivo [runs]\n", argv[0]);
        return 2;
    }
    const std::string kivo = fs::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : kivo::bench::calls_from_env(50);

    char dir_template[] = "/tmp/kivo-bench-notes-XXXXXX";
    if (!::mkdtemp(dir_template)) fail("mkdtemp");
    const fs::path dir = dir_template;
    const fs::path empty = dir / "empty.md", large = dir / "large.md", note = dir / "note.json", out = dir / "out";
    for (const auto& [path, bytes] : {std::pair{note, std::string(kNote)}, {out, std::string()},
                                      {empty, std::string()}, {large, std::string()}}) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            fail("write " + path.string());
    }

    // Untimed: page cache, the dynamic loader's caches, a check that both work.
    reset(empty, 0);
    reset(large, kLarge);
    run_once(kivo, empty, note, out);
    run_once(kivo, large, note, out);
    if (fs::file_size(empty) == 0 || fs::file_size(large) <= std::uintmax_t(kLarge)) {
        std::fprintf(stderr, "a note was not appended\n");
        return 1;
    }

    std::vector<double> empty_ms, large_ms;
    for (int i = 0; i < runs; ++i) {
        reset(empty, 0);
        empty_ms.push_back(run_once(kivo, empty, note, out));
        reset(large, kLarge);
        large_ms.push_back(run_once(kivo, large, note, out));
    }
    std::uintmax_t allocated = 0;
    {
        struct stat st {};
        if (::stat(large.c_str(), &st) == 0) allocated = std::uintmax_t(st.st_blocks) * 512;
    }
    fs::remove_all(dir);

    auto e = kivo::bench::figures(empty_ms), l = kivo::bench::figures(large_ms);
    char load[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
        std::fclose(f);
    }
    std::printf("kivo capture-note, %d runs each, alternating (load %.14s)\n", runs, load);
    std::printf("  executable: %s\n", kivo.c_str());
    std::printf("  %-34s p50 %7.2f ms   p95 %7.2f ms\n", "empty notes file:", e.p50, e.p95);
    std::printf("  %-34s p50 %7.2f ms   p95 %7.2f ms\n", "1 GiB sparse notes file:", l.p50, l.p95);
    std::printf("  p50 ratio (1 GiB / empty): %.2f; the large file's blocks in use at the end: %ju KiB\n",
                l.p50 / e.p50, allocated / 1024);
    return 0;
}

#pragma once
// Shared by the screen-context tests: a runtime to await the collection on,
// the processes a test's stand-ins still run, and the accessibility bindings'
// stand-in.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::collected_context::testing {

inline runtime::Runtime& test_runtime() { return test::shared_runtime<4>(); }

template <class T>
T block_on(runtime::Awaitable<T> work) {
    return test_runtime().block_on(std::move(work));
}

// Processes whose command line mentions `dir` (a stand-in's bin directory):
// those the code under test started and left running.
inline std::vector<int> running_from(const test::fs::path& dir) {
    std::vector<int> out;
    const std::string needle = dir.string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (auto* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read (ESRCH): it is
        // not running any more.
        int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (n == 0 && cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return out;
}

// The real python3 loads the stand-in `gi` (tests/stand-ins/atspi), whose
// accessible tree is `tree`, for the object's lifetime.
class AtspiTree {
public:
    explicit AtspiTree(const Json& tree)
        : python_path_("PYTHONPATH", (test::stand_ins_dir() / "atspi").string()),
          tree_file_("KIVO_ATSPI_TREE", (dir_.path() / "tree.json").string()) {
        set(tree);
    }
    void set(const Json& tree) const { test::write_file(dir_.path() / "tree.json", tree.dump()); }

private:
    test::TempDir dir_;
    test::ScopedEnv python_path_;
    test::ScopedEnv tree_file_;
};

}  // namespace kivo::collected_context::testing

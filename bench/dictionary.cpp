// The dictionary service's whole operations on dictionaries of 1, 1,000 and
// 10,000 entries: `snapshot` (the engine awaits one before every dictation),
// `credit_paste` of a paste that credits one term, and `save_entry` updating
// one entry. Each call is a complete locked read-modify-write through the
// runtime and the blocking pool, as the daemon makes it. `snapshot cached` is
// the daemon's own handle, which keeps the file as last read while it is
// unchanged on disk.
//
// Beside each figure, a baseline measured in the same run on the same file:
// for `snapshot`, reading it and parsing it as a generic JSON document (the
// least any operation has to do); for the two writing operations, that plus
// replacing the file with the same bytes through the private atomic write
// (whose fsync is most of a small write). Prints p50 and p95 in milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default 200).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "dictionary/service.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using bench::Figures;
using bench::measure;

dictionary::Dictionary make(std::size_t n) {
    dictionary::Dictionary d;
    for (std::size_t i = 0; i < n; ++i) {
        auto e = dictionary::Entry{
            .id = uuid_v4(),
            .term = "Termword" + std::to_string(i) + " Suffix",
            .description = "A product name seen in meeting notes",
            .status = i % 10 == 3 ? "rejected" : "accepted",
            .usage_score = double(i % 50),
            .score_updated_at = dictionary::now() - std::int64_t(i) * 3600,
        };
        d.entries.push_back(std::move(e));
    }
    return d;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void print(const char* op, std::size_t n, Figures f, Figures base) {
    std::printf("%-15s %6zu entries   p50 %8.3f ms   p95 %8.3f ms   | baseline p50 %8.3f ms   p95 %8.3f ms   (x%.1f at p95)\n",
                op, n, f.p50, f.p95, base.p50, base.p95, base.p95 > 0 ? f.p95 / base.p95 : 0.0);
}

}  // namespace

int main() {
    const int calls = bench::calls_from_env(200);
    char tmpl[] = "/tmp/kivo-bench-dictionary-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);

    runtime::Runtime rt(2);
    auto lock = std::make_shared<runtime::FifoMutex>();
    for (std::size_t n : {std::size_t(1), std::size_t(1000), std::size_t(10000)}) {
        fs::path dir = root / std::to_string(n);
        fs::create_directories(dir);
        dictionary::Service service(dir, lock);
        auto d = make(n);
        dictionary::write_file(service.file_path(), d);
        std::printf("%zu entries: file of %ju bytes\n", n, std::uintmax_t(fs::file_size(service.file_path())));

        const auto file = service.file_path();
        auto read_parse = measure(calls, [&] { (void)Json::parse(read_all(file)).size(); });
        auto read_parse_write = measure(calls, [&] {
            auto bytes = read_all(file);
            (void)Json::parse(bytes).size();
            config::atomic_private_write(file, bytes);
        });
        print("snapshot", n, measure(calls, [&] { rt.block_on(service.snapshot()); }), read_parse);
        dictionary::Service cached(dir, lock, std::make_shared<dictionary::FileCache>());
        print("snapshot cached", n, measure(calls, [&] { rt.block_on(cached.snapshot()); }), read_parse);

        // The last term (accepted) is the one found last in a scan in file order.
        auto paste = "please ask " + d.entries.back().term + " about it";
        print("credit_paste", n, measure(calls, [&] { rt.block_on(service.credit_paste(paste)); }), read_parse_write);

        const auto& target = d.entries[n / 2];
        std::uint64_t revision = 0;
        print("save_entry", n, measure(calls, [&] {
                  auto fields = dictionary::EntryFields{
                      .term = target.term, .description = "Edited", .status = "accepted", .revision = revision++};
                  rt.block_on(service.save_entry(target.id, fields));
              }), read_parse_write);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

// The history save a voice action waits for before its plan runs: one
// Repository::save_session of a record, as the engine makes it, in a fresh
// data directory. Helper of bench/voice_action.py, which adds it to the
// baseline of each run.
//
// usage: bench_voice_action_save <record.json> <data dir> <saves>
// Prints the milliseconds of each save, one a line (the first is a warm-up
// and left out).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "store/repository.hpp"
#include "store/session_record.hpp"

int main(int argc, char** argv) {
    using namespace kivo;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <record.json> <data dir> <saves>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = store::SessionRecord::from_json_text(text);
    auto paths = std::make_shared<config::Paths>();
    paths->data_dir = argv[2];
    paths->config_dir = std::string(argv[2]) + "/config";
    paths->runtime_dir = std::string(argv[2]) + "/run";
    config::ensure_private_dir(paths->data_dir);
    store::repository::Repository repository(paths);
    const int saves = std::stoi(argv[3]);

    runtime::Runtime rt(2);
    for (int i = 0; i <= saves; ++i) {
        auto copy = record;
        auto start = std::chrono::steady_clock::now();
        rt.block_on(repository.save_session(std::move(copy), std::nullopt, 200));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i > 0) std::printf("%.3f\n", ms);
    }
    rt.shutdown();
    return 0;
}

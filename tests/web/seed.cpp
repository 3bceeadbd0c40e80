// Seeds a temporary home for the browser tests through the modules' own code,
// so what the pages read is exactly what Kivo writes:
//   kivo_web_seed [shortcuts <dictation> <execution> caps|plain]
//                 [session <id> flagged|plain]... [records <file>]
//                 [many <sessions> <timing rows>]
// Sessions are written oldest first, one minute apart, finished and delivered.
// A records file holds {"sessions": [...], "performance": [...]}: each session
// is laid over a finished default record (a "wav" key names a recording to
// retain), each timing row over a default row, and both are read back through
// the store's own parsers before they are written, so a field the store would
// refuse fails the seeding. `many` writes generated sessions and timing rows
// for the benchmark.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/private_file.hpp"
#include "shortcuts/wrapper.hpp"
#include "store/performance.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace {

using namespace kivo;

std::string minute_stamp(int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-01-01T08:%02d:00Z", minute);
    return text;
}

store::SessionRecord finished(const std::string& id, const std::string& created_at) {
    auto record = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
    record.created_at = created_at;
    record.status = "completed";
    record.delivery = "pasted";
    return record;
}

void write_records(const config::Paths& paths, const std::string& file, int& minute) {
    auto document = parse_json(read_private_file(file), DuplicateKeys::Refuse);
    for (const auto& patch : document.value("sessions", Json::array())) {
        auto id = patch.at("id").get<std::string>();
        auto base = finished(id, minute_stamp(minute++)).to_json();
        std::optional<std::filesystem::path> wav;
        auto fields = patch;
        if (fields.contains("wav")) {
            wav = fields["wav"].get<std::string>();
            fields.erase("wav");
            base["settings"]["archive_enabled"] = true;
        }
        base.merge_patch(fields);
        store::save_record(paths, store::SessionRecord::from_json(base), wav, 100000);
    }
    for (const auto& patch : document.value("performance", Json::array())) {
        auto base = store::PerformanceRecord::from_session(finished("timing", minute_stamp(minute++)), "warm");
        auto row = Json::parse(base.to_json().dump());
        row.merge_patch(patch);
        store::append_performance_record(paths, store::PerformanceRecord::from_json(row));
    }
}

// Generated history for the benchmark: sessions a few seconds apart with
// searchable texts, every tenth flagged, and timing rows of two configurations.
void write_many(const config::Paths& paths, int sessions, int rows) {
    // One connection for all of them, as the daemon keeps one.
    store::database::Kept history(paths);
    for (int i = 0; i < sessions; ++i) {
        char id[32];
        char stamp[32];
        std::snprintf(id, sizeof id, "bench-%06d", i);
        std::snprintf(stamp, sizeof stamp, "2026-01-%02dT%02d:%02d:%02dZ", 1 + i / 3600 % 28, i / 150 % 24, i / 3 % 50, i % 60);
        auto record = finished(id, stamp);
        record.raw_text = "dictation number " + std::to_string(i) + (i % 7 == 0 ? " about the quarterly budget" : " hello world");
        record.corrected_text = "Dictation number " + std::to_string(i) + ".";
        record.bookmarked = i % 10 == 0;
        record.duration_ms = 1000 + static_cast<std::uint64_t>(i % 50) * 100;
        record.stop_to_ready_ms = 200 + static_cast<std::uint64_t>(i % 30);
        store::save_record(history, record, std::nullopt, 1000000);
    }
    for (int i = 0; i < rows; ++i) {
        auto row = store::PerformanceRecord::from_session(finished("row-" + std::to_string(i), minute_stamp(i % 60)), i % 2 ? "warm" : "cold");
        row.outcome = "output_attempted";
        row.stt_backend = i % 3 ? "soniox" : "elevenlabs";
        row.audio_duration_ms = 1000 + static_cast<std::uint64_t>(i % 40) * 50;
        row.stop_to_output_ms = 150 + static_cast<std::uint64_t>(i % 100);
        row.stt_ms = 300 + static_cast<std::uint64_t>(i % 70);
        store::append_performance_record(history, row);
    }
}

int run(const std::vector<std::string>& args) {
    auto paths = config::Paths::discover();
    int minute = 0;
    for (std::size_t i = 0; i < args.size();) {
        const auto& what = args[i];
        if (what == "shortcuts" && i + 3 < args.size()) {
            auto path = shortcuts::wrapper_path(paths.config_dir);
            std::filesystem::create_directories(path.parent_path());
            config::atomic_private_write(path, shortcuts::render_wrapper(args[i + 1], args[i + 2], args[i + 3] == "caps", std::nullopt));
            i += 4;
        } else if (what == "session" && i + 2 < args.size()) {
            auto record = finished(args[i + 1], minute_stamp(minute++));
            record.raw_text = "Dictation " + args[i + 1];
            record.bookmarked = args[i + 2] == "flagged";
            store::save_record(paths, record, std::nullopt, 10000);
            i += 3;
        } else if (what == "records" && i + 1 < args.size()) {
            write_records(paths, args[i + 1], minute);
            i += 2;
        } else if (what == "many" && i + 2 < args.size()) {
            write_many(paths, std::stoi(args[i + 1]), std::stoi(args[i + 2]));
            i += 3;
        } else {
            std::fprintf(stderr, "kivo_web_seed: cannot read the arguments from \"%s\"\n", what.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo_web_seed: %s\n", e.what());
        return 1;
    }
}

// Seeds a temporary home for the browser tests through the modules' own code,
// so what the pages read is exactly what Kivo writes:
//   kivo_web_seed [shortcuts <dictation> <execution> caps|plain]
//                 [session <id> flagged|plain]...
// Sessions are written oldest first, one minute apart, finished and delivered.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "shortcuts/wrapper.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace {

using namespace kivo;

std::string minute_stamp(int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-01-01T08:%02d:00Z", minute);
    return text;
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
            auto record = store::SessionRecord::create(args[i + 1], config::Settings::defaults(), Json::object());
            record.created_at = minute_stamp(minute++);
            record.status = "completed";
            record.delivery = "pasted";
            record.raw_text = "Dictation " + args[i + 1];
            record.bookmarked = args[i + 2] == "flagged";
            store::save_record(paths, record, std::nullopt, 10000);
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

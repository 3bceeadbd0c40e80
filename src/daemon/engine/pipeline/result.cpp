#include "daemon/engine/pipeline/result.hpp"

namespace kivo::daemon::engine::pipeline {

namespace result {

bool same_outcome(const TaskOutcome& a, const TaskOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* json = std::get_if<Json>(&a)) return *json == std::get<Json>(b);
    return std::get<Error>(a).message() == std::get<Error>(b).message();
}

}  // namespace result

std::string_view variant_name(const PipelineResult& result) {
    static constexpr std::string_view kNames[] = {
        "Planned",     "Executed",      "Undone",       "Opened",     "SettingsCommand",
        "HistoryCommand", "FeedbackCommand", "FlagCommand", "ReviewCommand", "ComposerEdit",
        "Incomplete",  "Dictation",     "Fallback",     "Failed",
    };
    static_assert(std::size(kNames) == std::variant_size_v<PipelineResult>);
    return kNames[result.index()];
}

}  // namespace kivo::daemon::engine::pipeline

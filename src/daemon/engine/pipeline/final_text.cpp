#include "daemon/engine/pipeline/final_text.hpp"

#include <chrono>
#include <limits>

#include "composer/revise.hpp"
#include "core/error.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/pipeline/rules.hpp"
#include "execution/planner.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::engine::pipeline {

namespace {

// How long an abandoned planning request is given to let go of its socket.
constexpr auto kAbandonedPlanningEnd = std::chrono::seconds(2);

// The bound of a planning run; none when the seconds do not fit the clock.
std::optional<runtime::Duration> planning_limit(std::uint64_t secs) {
    using Secs = std::chrono::duration<std::uint64_t>;
    constexpr auto most = std::chrono::duration_cast<Secs>(runtime::Duration::max());
    if (secs >= most.count()) return std::nullopt;
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::seconds(secs));
}

runtime::Awaitable<PipelineResult> plan_voice_action(std::optional<std::uint64_t> correction_ms, std::string text,
                                                     const store::SessionRecord& record, provider_http::Client http,
                                                     credentials::Keys keys, std::filesystem::path config_dir,
                                                     EngineSender events) {
    Envelope started = envelope::PlanningStarted{correction_ms, record.id, text};
    auto send = events.send(std::move(started));
    if (!co_await std::move(send)) co_return result::Failed{std::nullopt, correction_ms, kServiceStopped};

    const auto limit = planning_limit(record.settings.execution_timeout_secs);
    auto bounded = [&](runtime::TaskScope& scope) -> runtime::Awaitable<PipelineResult> {
        // The task owns what it plans from: it may outlive this wait by the
        // moment its abort takes.
        auto planning = scope.spawn(kivo::execution::plan(std::move(text), std::move(config_dir), std::move(http),
                                                          std::move(keys), record.settings));
        if (limit && !co_await planning.wait_for(*limit)) {
            planning.abort();
            co_return result::Failed{std::nullopt, correction_ms, kPlanningTimedOut};
        }
        if (!limit) co_await planning.wait();
        if (auto error = planning.error()) {
            if (runtime::is_abort(error)) std::rethrow_exception(error);
            co_return result::Failed{std::nullopt, correction_ms, message_of(error)};
        }
        auto plan = co_await planning.join();
        co_return result::Planned{std::move(plan)};
    };
    auto within = runtime::scoped(kAbandonedPlanningEnd, std::move(bounded));
    co_return co_await std::move(within);
}

}  // namespace

runtime::Awaitable<PipelineResult> final_text_result(std::optional<std::uint64_t> correction_ms, std::string text,
                                                     const store::SessionRecord& record, provider_http::Client http,
                                                     credentials::Keys keys, std::filesystem::path config_dir,
                                                     EngineSender events, composer::ComposerService composer,
                                                     std::optional<std::string> composer_capture) {
    const bool replay = completion::is_replay(record.context);
    const bool execution = record.mode == protocol::SessionMode::Execution;
    switch (final_text_route(execution, replay, composer_capture.has_value(), text)) {
        case FinalTextRoute::Plan: {
            // Named before it is awaited: g++ 12 destroys a co_await expression's temporaries twice.
            auto planning = plan_voice_action(correction_ms, std::move(text), record, std::move(http),
                                              std::move(keys), std::move(config_dir), std::move(events));
            co_return co_await std::move(planning);
        }
        case FinalTextRoute::ComposerEdit: {
            if (!record.settings.correction_enabled)
                co_return composer_append_spoken(std::move(*composer_capture), correction_ms, std::move(text));
            auto revising = composer::revise(record.settings, std::move(keys), std::move(http), std::move(composer),
                                             *composer_capture, text);
            auto revision = co_await std::move(revising);
            co_return composer_edit_result(std::move(revision), correction_ms, std::move(text));
        }
        case FinalTextRoute::Dictation:
            break;
    }
    co_return final_dictation_result(std::move(text), correction_ms, replay);
}

}  // namespace kivo::daemon::engine::pipeline

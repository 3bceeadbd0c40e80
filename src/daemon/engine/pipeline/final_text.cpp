#include "daemon/engine/pipeline/final_text.hpp"

#include "composer/revise.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/pipeline/rules.hpp"

namespace kivo::daemon::engine::pipeline {

runtime::Awaitable<PipelineResult> final_text_result(std::optional<std::uint64_t> correction_ms, std::string text,
                                                     const store::SessionRecord& record, provider_http::Client http,
                                                     credentials::Keys keys, composer::ComposerService composer,
                                                     std::optional<std::string> composer_capture) {
    const bool replay = completion::is_replay(record.context);
    const bool execution = record.mode == protocol::SessionMode::Execution;
    switch (final_text_route(execution, replay, composer_capture.has_value(), text)) {
        case FinalTextRoute::Plan:
            // Voice actions are planned once their planner is part of the
            // build; until then completion ends them without running anything.
            break;
        case FinalTextRoute::ComposerEdit: {
            if (!record.settings.correction_enabled)
                co_return composer_append_spoken(std::move(*composer_capture), correction_ms, std::move(text));
            // Named before it is awaited: g++ 12 destroys a co_await expression's temporaries twice.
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

#pragma once
// The last step of the post-capture pipeline: the final text (corrected, or
// the raw transcript when correction was skipped) becomes the session's
// result. A voice action is planned; a dictation spoken into an open message
// composer refines its draft (the model's edit, or the words appended as
// spoken while correction is off); any other dictation is plain text or a
// spoken command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "composer/service.hpp"
#include "credentials/keys.hpp"
#include "daemon/engine/envelope.hpp"
#include "daemon/engine/pipeline/result.hpp"
#include "provider_http/client.hpp"
#include "runtime/runtime.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::pipeline {

// `record` is the pipeline's private copy (its id, mode, context and
// settings); `composer_capture` the composer the capture was routed to. A
// voice action tells the engine that planning starts (PlanningStarted on
// `events`), then plans from the tools configured in `config_dir`, bounded by
// the record's execution_timeout_secs. A composer failure never fails the
// session: it travels in the ComposerEdit.
runtime::Awaitable<PipelineResult> final_text_result(std::optional<std::uint64_t> correction_ms, std::string text,
                                                     const store::SessionRecord& record, provider_http::Client http,
                                                     credentials::Keys keys, std::filesystem::path config_dir,
                                                     EngineSender events, composer::ComposerService composer,
                                                     std::optional<std::string> composer_capture);

}  // namespace kivo::daemon::engine::pipeline

#include "clipboard_reply/command.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "clipboard_reply/reply.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "credentials/keys.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"
#include "runtime/runtime.hpp"

namespace kivo::clipboard_reply {

namespace {

// Sends the request on a client of this command's own and reads the reply.
runtime::Awaitable<Json> exchange(provider_http::Request request) {
    provider_http::Client client;
    std::optional<provider_http::Response> response;
    try {
        response.emplace(co_await client.send(std::move(request)));
    } catch (const provider_http::TransportError&) {
        throw Error(kRequestFailed);
    }
    co_return co_await provider_http::read_json(std::move(*response), std::string(provider_http::kClipboardReplyLabel));
}

}  // namespace

Json run(std::string_view input, const RunLimits& limits) {
    if (input.size() > kInputLimit) throw Error(kInputTooLong);
    Input parsed = parse_input(input);
    checked_text(kIntentionLabel, parsed.instruction, kIntentionLimit);

    auto paths = config::Paths::resolve();
    auto settings = config::Settings::load_existing(paths);
    if (!settings.execution_enabled) throw Error(kVoiceActionsDisabled);
    auto keys = credentials::Keys::load(paths);
    if (!keys.cerebras) throw Error(kNoCerebrasKey);

    std::string clipboard = read_clipboard(limits.clipboard);
    Json body = request_body(settings, settings.clipboard_reply_prompt, clipboard, parsed.instruction);
    if (settings.redaction_enabled) body = privacy::redact_json(std::move(body));

    auto request = provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                               *keys.cerebras, body, limits.request);
    runtime::Runtime process_runtime(2);
    Json reply = process_runtime.block_on(exchange(std::move(request)));
    return parse_response(reply);
}

void draft_command() {
    std::string input = read_at_most(STDIN_FILENO, kInputLimit + 1);
    write_stdout(dump_compact(run(input)) + "\n");
}

}  // namespace kivo::clipboard_reply

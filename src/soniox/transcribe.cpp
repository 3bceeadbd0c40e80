#include "soniox/transcribe.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/endpoint.hpp"
#include "soniox/client.hpp"

namespace kivo::stt {

runtime::Awaitable<StreamResult> transcribe(config::Settings settings, credentials::Keys keys,
                                            std::vector<std::string> terms, AudioReceiver audio,
                                            UpdateSender updates) {
    if (!keys.soniox) throw Error("Soniox key is not configured");
    auto endpoint = provider_http::endpoint(provider_http::kSonioxStreamUrl);
    auto context_text = privacy::redact(settings.soniox_context_text);
    std::erase_if(terms, [](const std::string& term) { return privacy::contains_sensitive(term); });
    auto run = soniox::transcribe_stream_with_terms_at(std::move(endpoint), std::move(*keys.soniox),
                                                       std::move(settings.soniox_language_hints),
                                                       std::move(context_text), std::move(terms),
                                                       settings.request_timeout_secs, std::move(audio),
                                                       std::move(updates));
    co_return co_await std::move(run);
}

}  // namespace kivo::stt

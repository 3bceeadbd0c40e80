#pragma once
// Asking the language model whether an observed edit of pasted dictation
// respelled a term (worth a dictionary suggestion) or changed the wording.
// The engine holds one Classifier and never waits for it: the edit watch
// runs classify() on a task of its own and receives the outcome as a message.

#include <optional>

#include "config/settings.hpp"
#include "credentials/keys.hpp"
#include "edit_classification/approval.hpp"
#include "provider_http/client.hpp"
#include "runtime/runtime.hpp"

namespace kivo::edit_classification {

class Classifier {
public:
    virtual ~Classifier() = default;

    // The approved correction (carrying the model's phrase pair), or nothing
    // when the edit is not a reusable spelling. Throws kivo::Error with a
    // sentence for the user: a refusal of approval.hpp, kKeyUnavailable,
    // kRequestFailed, kTimedOut or the reply reader's sentences. Everything
    // is taken by value: the call may outlive its caller's frame.
    virtual runtime::Awaitable<std::optional<Correction>> classify(provider_http::Client client,
                                                                   credentials::Keys keys, config::Settings settings,
                                                                   Correction correction) const = 0;
};

// The Cerebras chat-completions classifier; it holds no state.
class CerebrasClassifier final : public Classifier {
public:
    runtime::Awaitable<std::optional<Correction>> classify(provider_http::Client client, credentials::Keys keys,
                                                           config::Settings settings,
                                                           Correction correction) const override;
};

// Sends `request` and judges its reply against `observed`, all within
// `limit` (kTimedOut after it); the request itself sets no time-out.
runtime::Awaitable<std::optional<Correction>> send(provider_http::Client client, provider_http::Request request,
                                                   Correction observed, runtime::Duration limit);

}  // namespace kivo::edit_classification

#pragma once
// Planning a voice action: the one exchange with the language model that
// turns a spoken instruction into a Plan. The only part of voice actions that
// runs on the runtime; what it decides is in planning_request.hpp, and its
// callers include this header alone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "execution/plan.hpp"
#include "provider_http/client.hpp"
#include "runtime/runtime.hpp"

namespace kivo::execution {

// The plan of `text` (the final text of an execution session), in this
// order: the settings' own validation (its error as is); "Voice actions are
// disabled"; `text` bounded as "execution prompt" (65,536 bytes, no NUL);
// the configured catalog of `config_dir`, loaded on the blocking pool (its
// error as is), narrowed to what `text` asks for. A blank `text` gives a
// plan with no summary and no calls, and sends nothing. Otherwise: "Cerebras
// key is not configured" without a key; request_plan; read_plan_reply. The
// plan keeps the narrowed catalog document, the body sent and the reply.
// Throws kivo::Error; changes no shared state. The caller bounds the whole
// call by execution_timeout_secs.
runtime::Awaitable<Plan> plan(std::string text, std::filesystem::path config_dir, provider_http::Client client,
                              credentials::Keys keys, config::Settings settings);

// The plan of an action conversation's next turn: `messages` (oldest first,
// {"role", "content"}) after the system message of an empty instruction, in
// this order: the settings' own validation; "Voice actions are disabled"; the
// configured catalog, without applications unless a user message asks to
// open one; "Cerebras key is not configured"; request_plan; read_plan_reply.
// Throws kivo::Error; changes no shared state.
runtime::Awaitable<Plan> plan_conversation(std::vector<Json> messages, std::filesystem::path config_dir,
                                           provider_http::Client client, credentials::Keys keys,
                                           config::Settings settings);

// Sends one planning body to the chat-completions endpoint with `key`,
// allowing the exchange `timeout_secs` seconds, and returns the reply
// document. Throws kivo::Error: "execution planning timed out" or
// "execution planning request failed" when no reply head arrived, else the
// reader's sentences under the label "Cerebras execution planning".
runtime::Awaitable<Json> request_plan(provider_http::Client client, std::string key, Json body,
                                      std::uint64_t timeout_secs);

}  // namespace kivo::execution

#pragma once
// The Soniox real-time client: one run serves one stream. It carries out what
// the protocol (protocol.hpp) decides, over a WebSocket connection. On every
// exit the connection is dropped without a close handshake, and a run whose
// task is aborted sends nothing more.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "soniox/protocol.hpp"
#include "stt/channels.hpp"
#include "stt/stream.hpp"
#include "websocket/connection.hpp"

namespace kivo::soniox {

// The complete client: connects to `endpoint` (a ws:// or wss:// URL) with
// the bearer `key`, streams the audio until every sender is gone and returns
// the finished result. Fails with kivo::Error carrying the user-facing
// sentence, or with stt::IncompleteTranscript once final text had arrived.
// Progress goes to `updates` without ever waiting on it.
runtime::Awaitable<stt::StreamResult> transcribe_stream_with_terms_at(std::string endpoint, std::string key,
                                                                      std::string language_hints,
                                                                      std::string context_text,
                                                                      std::vector<std::string> terms,
                                                                      std::uint64_t timeout_secs,
                                                                      stt::AudioReceiver audio,
                                                                      stt::UpdateSender updates);

// The exchange on an open connection, from the configuration message to the
// finished response. What was final so far stays in the exchange's final-text
// buffer when it fails.
runtime::Awaitable<stt::StreamResult> run_stream(websocket::Connection& connection, Exchange& exchange,
                                                 stt::AudioReceiver& audio, const stt::UpdateSender& updates);

}  // namespace kivo::soniox

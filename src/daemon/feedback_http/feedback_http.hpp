#pragma once
// The routes behind the feedback page: the voice draft and its takeover, and
// the proxy to the feedback service (conversation, send, audio) with the
// preview of what a history session would share. The browser never talks to
// the feedback service itself: the daemon holds the key and the recordings.

#include <string>

#include "core/json.hpp"
#include "http/message.hpp"
#include "runtime/runtime.hpp"

namespace kivo::daemon {

struct App;

namespace feedback_http {

using Response = ::kivo::http::Response;

// Largest send body: the recording never travels in it.
inline constexpr std::size_t kSendBodyLimit = 1'048'576;

// 400 {"error": sentence}: every failure of these routes once the frame has
// accepted the request.
Response failure(std::string sentence);

// GET /api/feedback/state: {"draft", "endpoint", "revision"}.
runtime::Awaitable<Response> state(App app);
// POST /api/feedback/ack {"revision"}: {"ok": true}, whether or not the
// draft was the one taken over.
runtime::Awaitable<Response> acknowledge(App app, Json body);
// GET /api/feedback/messages: the service's conversation document, or
// {"messages": []} while there is no key (nothing is sent then).
runtime::Awaitable<Response> messages(App app);
// POST /api/feedback/send: the service's reply document.
runtime::Awaitable<Response> send(App app, Json body);
// GET /api/feedback/preview/{id}: {"audio_sha256", "audio_size",
// "corrected_text", "raw_text"} of a history session.
runtime::Awaitable<Response> preview(App app, std::string id);
// GET /api/feedback/audio/{id}: a message's audio, relayed as audio/wav.
// `id` must be a decimal unsigned 64-bit number (the frame's 400 otherwise).
runtime::Awaitable<Response> audio(App app, std::string id);

}  // namespace feedback_http
}  // namespace kivo::daemon

#pragma once
// The body of a session's stream task: the Soniox client run with the
// session's settings and keys. It lives beside the client rather than with
// the stream values (stt/stream.hpp), which the client itself produces.

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "credentials/keys.hpp"
#include "runtime/runtime.hpp"
#include "stt/channels.hpp"
#include "stt/stream.hpp"

namespace kivo::stt {

// Streams the audio to the Soniox real-time endpoint (the stream base address
// followed by /transcribe-websocket) until every audio sender is gone. The
// context text goes out redacted and terms that hold a secret are left out,
// whatever the redaction setting says. Fails with "Soniox key is not
// configured" without connecting when the keys hold no Soniox key.
runtime::Awaitable<StreamResult> transcribe(config::Settings settings, credentials::Keys keys,
                                            std::vector<std::string> terms, AudioReceiver audio,
                                            UpdateSender updates);

}  // namespace kivo::stt

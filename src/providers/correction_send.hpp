#pragma once
// Sending a prepared dictation correction.

#include "provider_http/client.hpp"
#include "providers/correction.hpp"

namespace kivo::providers {

// POSTs the prepared body with the prepared key, allowing the exchange the
// prepared time-out plus kCorrectionRequestGrace, and reads the reply. Never
// fails as a whole: every failure is described in the attempt (a refused
// status is not read, its body left unread). Only a cancelled caller sees an
// exception (operation_aborted).
runtime::Awaitable<CorrectionAttempt> send_correction_with_timeout(provider_http::Client client,
                                                                   PreparedCorrection prepared);

// The same exchange under `request_timeout`, which bounds it from connecting
// to the last byte of the reply.
runtime::Awaitable<CorrectionAttempt> send_correction(provider_http::Client client, PreparedCorrection prepared,
                                                      runtime::Duration request_timeout);

}  // namespace kivo::providers

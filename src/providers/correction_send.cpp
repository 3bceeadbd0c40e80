/*
 * Sends a prepared correction and describes the result, good or bad, in a CorrectionAttempt. The
 * steps run in a fixed order: sending, checking the status, decoding the body, taking out the
 * text. The first step that fails sets the error sentence and the outcome word. Later failures
 * carry more: the HTTP status once a response has arrived, the document once it has parsed.
 */
#include "providers/correction_send.hpp"

#include <optional>

#include "core/error.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::providers {

namespace {

CorrectionAttempt failed(std::string error, std::string_view outcome) {
    CorrectionAttempt attempt;
    attempt.error = std::move(error);
    attempt.outcome = std::string(outcome);
    return attempt;
}

}  // namespace

runtime::Awaitable<CorrectionAttempt> send_correction_with_timeout(provider_http::Client client,
                                                                   PreparedCorrection prepared) {
    // Must be worked out before `prepared` is moved away on the next line. A timeout of 10,000 ms
    // allows the request 40 seconds.
    const runtime::Duration limit = prepared.timeout + kCorrectionRequestGrace;
    return send_correction(std::move(client), std::move(prepared), limit);
}

runtime::Awaitable<CorrectionAttempt> send_correction(provider_http::Client client, PreparedCorrection prepared,
                                                      runtime::Duration request_timeout) {
    auto request = provider_http::chat_request(std::move(prepared.endpoint), std::move(prepared.api_key), prepared.body,
                                               request_timeout);
    std::optional<provider_http::Response> response;
    std::optional<provider_http::TransportError> transport;
    try {
        response.emplace(co_await client.send(std::move(request)));
    } catch (const provider_http::TransportError& e) {
        transport = e;
    }
    if (transport) {
        if (transport->timed_out()) {
            auto attempt = failed("Correction timed out; raw transcript is available", kTransportTimeout);
            attempt.timed_out = true;
            co_return attempt;
        }
        co_return failed("Cerebras correction request failed", kTransportError);
    }

    const auto status = static_cast<std::uint16_t>(response->status());
    // Handled ahead of read_json, which would refuse the same statuses, so that the attempt gets
    // its own outcome word and the status as a number.
    if (status < 200 || status > 299) {
        // Dropping the reply unread closes its connection.
        auto attempt = failed("Cerebras correction returned HTTP " + std::to_string(status), kHttpStatus);
        attempt.http_status = status;
        co_return attempt;
    }

    std::optional<Json> document;
    std::optional<Error> unreadable;
    // The status is known to be 2xx by now, so an Error from read_json means that the body was too
    // large, broke off or was not valid JSON.
    try {
        document.emplace(co_await provider_http::read_json(std::move(*response), std::string(provider_http::kCorrectionLabel)));
    } catch (const Error& e) {
        unreadable = e;
    }
    if (unreadable) {
        auto attempt = failed(unreadable->message(), kResponseDecodeError);
        attempt.http_status = status;
        co_return attempt;
    }

    CorrectionAttempt attempt;
    attempt.http_status = status;
    try {
        attempt.text = correction_text(*document);
    } catch (const Error& e) {
        attempt.error = e.message();
        attempt.outcome = std::string(kResponseSchemaError);
    }
    // Moved only after correction_text has read it, and kept after a schema failure too, so that
    // the caller still gets the reply that had no usable text.
    attempt.response = std::move(document);
    co_return attempt;
}

}  // namespace kivo::providers

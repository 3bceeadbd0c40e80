#include "soniox/client.hpp"

#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "runtime/select.hpp"

namespace kivo::soniox {

namespace {

namespace rt = kivo::runtime;
using websocket::Incoming;
using websocket::Sent;

// How long a failed write waits for the read to say why the connection
// ended; the connection shuts itself when a write fails, so the read ends at
// once.
constexpr auto kEndExplained = std::chrono::seconds(1);

// Writes one message, bounded by T (and by the whole run). A write that
// times out leaves the connection unusable: the run ends. Returns whether it
// was written (false: it failed).
template <class Payload>
rt::Awaitable<bool> send_timed(websocket::Connection& connection, const Exchange& exchange, Payload message) {
    auto deadline = exchange.write_deadline(Clock::now());
    Sent sent;
    if constexpr (std::is_same_v<Payload, std::string>) {
        auto write = connection.send_text(std::move(message), deadline);
        sent = co_await std::move(write);
    } else {
        auto write = connection.send_binary(std::move(message), deadline);
        sent = co_await std::move(write);
    }
    if (sent == Sent::TimedOut) throw Error(exchange.write_expired(Clock::now()));
    co_return sent == Sent::Done;
}

// Updates never wait: one that finds the channel full or closed is dropped.
void publish(const stt::UpdateSender& updates, std::vector<stt::StreamUpdate>& batch) {
    for (auto& update : batch) (void)updates.send_or_refusal(std::move(update));
}

// What ends the run when the connection delivers something other than a
// text frame; none for what is ignored (binary frames).
std::optional<Error> connection_failure(const Incoming& in, const Exchange& exchange) {
    switch (in.kind) {
        case Incoming::Kind::Text:
        case Incoming::Kind::Binary:
            return std::nullopt;
        case Incoming::Kind::Close:
            return Error(exchange.closed(in.close_code));
        case Incoming::Kind::Ended:
            return Error("Soniox stream closed before completion");
        case Incoming::Kind::Failed:
            break;
    }
    return Error("Soniox stream failed", {in.error});
}

// Why a write failed: the connection has ended, and the read under way says
// how when it can (the server's close frame, a protocol error), so the user
// reads the same sentence whichever of the two noticed first.
rt::Awaitable<Error> write_failure(rt::OneShotReceiver<Incoming>& reading, const Exchange& exchange) {
    rt::SelectOptions options{.deadline = Clock::now() + kEndExplained};
    auto wait = rt::select(options, reading);
    auto ready = co_await std::move(wait);
    if (ready.index() == 0) {
        auto& in = std::get<0>(ready);
        if (in && (in->kind == Incoming::Kind::Close || in->kind == Incoming::Kind::Failed))
            if (auto failure = connection_failure(*in, exchange)) co_return std::move(*failure);
    }
    co_return Error("Soniox stream write failed");
}

// A write once the connection is read: a failure ends the run with the
// reason the read gives.
template <class Payload>
rt::Awaitable<void> send_or_fail(websocket::Connection& connection, const Exchange& exchange,
                                 rt::OneShotReceiver<Incoming>& reading, Payload message) {
    auto write = send_timed(connection, exchange, std::move(message));
    if (co_await std::move(write)) co_return;
    auto explain = write_failure(reading, exchange);
    auto failure = co_await std::move(explain);
    throw failure;
}

}  // namespace

rt::Awaitable<stt::StreamResult> run_stream(websocket::Connection& connection, Exchange& exchange,
                                            stt::AudioReceiver& audio, const stt::UpdateSender& updates) {
    auto configure = send_timed(connection, exchange, exchange.configuration());
    if (!co_await std::move(configure)) throw Error("Soniox stream write failed");
    (void)updates.send_or_refusal(exchange.connected_update());

    auto reading = connection.receive();
    for (;;) {
        // Fixed order: the connection first, then the deadline, then audio
        // (no audio is awaited once the end-of-audio mark is written).
        auto deadline = exchange.wait_deadline();
        if (deadline && Clock::now() >= *deadline) throw Error(exchange.wait_expired(Clock::now()));
        auto audio_branch = rt::when(!exchange.end_sent(), audio);
        rt::SelectOptions options{.deadline = deadline};
        auto wait = rt::select(options, reading, audio_branch);
        auto ready = co_await std::move(wait);

        if (ready.index() == 0) {
            auto& in = std::get<0>(ready);
            // The connection's reader only goes away when the connection does.
            if (!in) throw Error("Soniox stream failed");
            if (auto failure = connection_failure(*in, exchange)) throw std::move(*failure);
            if (in->kind == Incoming::Kind::Text) {
                auto handled = exchange.on_text(in->data, Clock::now());
                publish(updates, handled.updates);
                if (handled.finished) co_return exchange.take_result(Clock::now());
            }
            reading = connection.receive();
        } else if (ready.index() == 1) {
            auto& chunk = std::get<1>(ready);
            if (chunk) {
                for (auto& frame : exchange.on_audio(*chunk)) {
                    auto write = send_or_fail(connection, exchange, reading, std::move(frame));
                    co_await std::move(write);
                }
                continue;
            }
            // Every sender is gone: the audio has ended.
            if (auto last = exchange.on_audio_end()) {
                auto write = send_or_fail(connection, exchange, reading, std::move(*last));
                co_await std::move(write);
            }
            auto end_mark = send_or_fail(connection, exchange, reading, std::string());
            co_await std::move(end_mark);
            exchange.end_written(Clock::now());
        } else {
            throw Error(exchange.wait_expired(Clock::now()));
        }
    }
}

rt::Awaitable<stt::StreamResult> transcribe_stream_with_terms_at(std::string endpoint, std::string key,
                                                                 std::string language_hints, std::string context_text,
                                                                 std::vector<std::string> terms,
                                                                 std::uint64_t timeout_secs, stt::AudioReceiver audio,
                                                                 stt::UpdateSender updates) {
    if (unicode::is_blank(key)) throw Error("Soniox API key is not configured");
    auto start = Clock::now();

    auto target = websocket::parse_target(endpoint);
    if (!target) throw Error("Soniox connection setup failed");
    std::string authorization = "Bearer " + key;
    if (!valid_credential(authorization)) throw Error("Invalid Soniox credential");
    websocket::Options options;
    options.headers = {{"Authorization", std::move(authorization)}};
    options.max_message = kMaxMessageBytes;
    options.read_buffer = kSocketBufferBytes;
    options.write_buffer = kSocketBufferBytes;

    Timeouts timeouts{timeout_secs};
    std::optional<websocket::Connection> connection;
    try {
        auto connect = websocket::Connection::connect(std::move(*target), std::move(options), start + timeouts.connect());
        connection.emplace(co_await std::move(connect));
    } catch (const websocket::ConnectError& e) {
        auto failure = e.kind() == websocket::ConnectError::Kind::TimedOut  ? ConnectFailure::TimedOut
                       : e.kind() == websocket::ConnectError::Kind::Refused ? ConnectFailure::Refused
                                                                            : ConnectFailure::Failed;
        throw e.wrap(connect_error(failure, e.status()));
    }
    auto connected = Clock::now();
    auto connect_ms = stt::whole_ms(connected - start);

    // Owned here, not by the run: what was final survives its failure.
    std::string final_text;
    Exchange exchange({std::move(endpoint), std::move(language_hints), std::move(context_text), std::move(terms),
                       timeouts},
                      start, connected, connect_ms, final_text);
    std::optional<Error> failure;
    try {
        auto run = run_stream(*connection, exchange, audio, updates);
        co_return co_await std::move(run);
    } catch (const Error& e) {
        // An abort is no kivo::Error: it passes through untouched.
        if (unicode::is_blank(final_text)) throw;
        failure = e;
    }
    throw stt::IncompleteTranscript(std::move(final_text), failure->message());
}

}  // namespace kivo::soniox

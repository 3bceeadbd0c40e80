#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "daemon/app.hpp"
#include "daemon/feedback_http/feedback_http.hpp"
#include "feedback/payload.hpp"
#include "feedback/remote.hpp"
#include "http/body.hpp"
#include "http/route_error.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::feedback_http {

namespace web = ::kivo::http;

namespace {

constexpr const char* kStillCapturing = "Recording is still being captured";
constexpr const char* kNoConversation = "No feedback conversation";
constexpr const char* kHistoryGone = "History entry no longer available";

// The message id of an audio path, or nullopt unless it is all digits and
// fits 64 bits.
std::optional<std::uint64_t> message_id(const std::string& text) {
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether the live status shows `session_id` being recorded or tested now.
runtime::Awaitable<bool> capturing(const App& app, const std::string& session_id) {
    auto status = co_await app.status->read();
    bool live = status->phase == protocol::Phase::Recording || status->phase == protocol::Phase::Testing;
    co_return live && status->session_id == session_id;
}

// The service's document as it came; the answer keeps the reply (and a large
// one's turn) until it has been sent.
Response relayed(std::shared_ptr<const feedback::Reply> reply) {
    std::string_view text = reply->text();
    return web::json_owned(200, text, std::move(reply));
}

}  // namespace

Response failure(std::string sentence) { return web::json(400, Json{{"error", std::move(sentence)}}); }

runtime::Awaitable<Response> state(App app) {
    auto snapshot = co_await app.feedback_service().snapshot();
    co_return web::json(200, Json{{"draft", std::move(snapshot.draft)},
                                  {"endpoint", feedback::shown_endpoint()},
                                  {"revision", std::move(snapshot.revision)}});
}

runtime::Awaitable<Response> acknowledge(App app, Json body) {
    auto revision = web::read_shape([&body] {
        web::check_fields(body, {{"revision", true}}, web::Unknown::Refuse);
        return fields::required_string(body, "revision");
    });
    co_await app.feedback_service().acknowledge(std::move(revision));
    co_return web::json(200, Json{{"ok", true}});
}

namespace {

// The service's conversation, relayed.
runtime::Awaitable<Response> relay_messages(App app) {
    auto key = co_await app.feedback_service().key(false);
    if (!key) co_return web::json(200, Json{{"messages", Json::array()}});
    auto asking = feedback::remote(std::move(*key), provider_http::Method::Get, "/api/messages");
    auto reply = co_await std::move(asking);
    auto reading = feedback::read_document(std::move(reply));
    auto document = co_await std::move(reading);
    co_return relayed(std::move(document));
}

runtime::Awaitable<Response> relay_send(App app, feedback::SendRequest request) {
    // The recording first: a request wrong in several ways reports the first
    // step it fails.
    std::optional<std::string> recording;
    if (request.audio_id) {
        if (co_await capturing(app, *request.audio_id)) co_return failure(kStillCapturing);
        recording = co_await web::refuse_failures(app.repository.audio(*request.audio_id),
                                                  web::BadRequest(feedback::kRecordingGone));
    }
    auto message = feedback::message_text(feedback::payload(std::move(request), std::move(recording)));
    auto key = co_await app.feedback_service().key(true);
    auto sending = feedback::remote(std::move(*key), provider_http::Method::Post, "/api/messages", std::move(message));
    auto reply = co_await std::move(sending);
    auto reading = feedback::read_document(std::move(reply));
    auto document = co_await std::move(reading);
    co_return relayed(std::move(document));
}

runtime::Awaitable<Response> relay_audio(App app, std::uint64_t number) {
    auto key = co_await app.feedback_service().key(false);
    if (!key) co_return failure(kNoConversation);
    auto asking = feedback::remote(std::move(*key), provider_http::Method::Get, "/api/audio/" + std::to_string(number));
    auto reply = co_await std::move(asking);
    auto reading = feedback::read_body(std::move(reply));
    auto body = co_await std::move(reading);
    Response r;
    r.headers.push_back({"content-type", "audio/wav"});
    r.static_body = body->text();
    r.owner = std::move(body);
    co_return r;
}

}  // namespace

// Every failure of the service's relay reaches the page as a 400 with its
// sentence.
runtime::Awaitable<Response> messages(App app) {
    co_return co_await web::refuse_errors<web::BadRequest>(relay_messages(std::move(app)));
}

runtime::Awaitable<Response> send(App app, Json body) {
    auto request = web::read_shape([&body] { return feedback::SendRequest::from_json(body); });
    body = Json();
    co_return co_await web::refuse_errors<web::BadRequest>(relay_send(std::move(app), std::move(request)));
}

runtime::Awaitable<Response> preview(App app, std::string id) {
    auto record = co_await web::refuse_errors<web::BadRequest>(app.repository.detail(id));
    if (!record) co_return failure(kHistoryGone);
    Json digest, size;
    auto recording = co_await runtime::attempt(app.repository.audio(std::move(id)));
    // Only what a send would accept is offered.
    if (recording && recording.value->size() <= feedback::kMaxRecordingBytes) {
        digest = sha256_hex(*recording.value);
        size = recording.value->size();
    }
    co_return web::json(200, Json{{"audio_sha256", std::move(digest)},
                                  {"audio_size", std::move(size)},
                                  {"corrected_text", record->corrected_text.value_or("")},
                                  {"raw_text", record->raw_text.value_or("")}});
}

runtime::Awaitable<Response> audio(App app, std::string id) {
    auto number = message_id(id);
    if (!number) throw web::Refusal(web::text(400, "Invalid URL: Cannot parse `" + id + "` to a `u64`"));
    co_return co_await web::refuse_errors<web::BadRequest>(relay_audio(std::move(app), *number));
}

}  // namespace kivo::daemon::feedback_http

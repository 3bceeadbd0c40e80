#pragma once
// Requests to the feedback service, a remote HTTPS service outside the
// program. Its host is configuration: no service exists for this build, so
// none is built in. The base comes from the build (CMake's
// KIVO_FEEDBACK_BASE, empty by default) or, over it, from the environment's
// KIVO_FEEDBACK_API_BASE, both https (or http to a loopback host only); the
// service lives under "<base>/kivo-feedback".
//
// Every request gets a client of its own (no connection is shared with the
// providers' requests), follows no redirect and is bounded by 45 s in all.
//
// A reply is read whole and passed on as it came. A large one (a long
// conversation, a message's audio) is held whole in memory until it has been
// sent on, so only kLargeRepliesAtOnce of them are read at once in the whole
// process; its JSON check runs on the blocking pool, never on the threads
// that serve dictations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "provider_http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace kivo::feedback {

inline constexpr const char* kNotConfigured = "Feedback service is not configured";
inline constexpr const char* kUnavailable = "Feedback server unavailable. Your draft is kept; retry to check delivery";
inline constexpr const char* kReplyTooLarge = "Feedback server reply is too large";
inline constexpr const char* kReplyUnreadable = "Feedback server reply could not be read";
inline constexpr const char* kReplyNotJson = "Feedback server reply is not valid JSON";
inline constexpr const char* kBusy = "Too many large feedback replies at once; try again";

inline constexpr std::uint64_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr auto kRequestTimeout = std::chrono::seconds(45);
// A reply longer than this, declared or read, waits for one of the turns
// below before more of it is read.
inline constexpr std::uint64_t kLargeReplyBytes = 256 * 1024;
inline constexpr std::size_t kLargeRepliesAtOnce = 2;
// How long a large reply waits for its turn before kBusy: the page retries
// on its next poll.
inline constexpr auto kLargeReplyWait = std::chrono::seconds(10);

// The process's turns for large replies, and how long one waits for its
// turn (tests shorten it).
struct LargeReplies {
    runtime::Semaphore turns{kLargeRepliesAtOnce};
    runtime::Duration wait = kLargeReplyWait;
};
LargeReplies& large_replies();

// A reply body read whole. A large one holds its turn for as long as this
// lives: keep it until the body has been sent on (an answer's owner), then
// drop it, which frees the body, ends the turn and hands the freed memory
// back to the system.
class Reply {
public:
    Reply(std::string text, std::optional<runtime::Semaphore::Permit> turn, runtime::Executor executor);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::optional<runtime::Semaphore::Permit> turn_;
    runtime::Executor executor_;
};

// "Feedback server rejected the request (<status>). Your draft is kept".
std::string rejected(unsigned status);

// The service's base address, "<base>/kivo-feedback"; nullopt when nothing
// names a base. Throws the refusal of a base that breaks the rules above.
std::optional<std::string> base_address();
// The base address as the feedback page shows it; empty when there is none
// or it is refused.
std::string shown_endpoint();

// One request to `path` under the base address with "Authorization: Bearer
// <key>" and, with a body, that JSON text. Returns the reply with a 2xx
// status, its body not yet read; throws kNotConfigured (at once, nothing
// sent), the base's refusal, kUnavailable (no reply at all) or rejected().
runtime::Awaitable<provider_http::Response> remote(std::string key, provider_http::Method method, std::string path,
                                                   std::optional<std::string> json_body = std::nullopt);

// The whole reply body, at most kMaxReplyBytes, declared or read
// (kReplyTooLarge); kReplyUnreadable when it breaks off or times out; kBusy
// when a large one found no turn within kLargeReplyWait.
runtime::Awaitable<std::shared_ptr<const Reply>> read_body(provider_http::Response response);
// read_body of a reply that must be one JSON document (as parse_json reads
// it): its text, as sent (kReplyNotJson otherwise, an empty body too).
runtime::Awaitable<std::shared_ptr<const Reply>> read_document(provider_http::Response response);

}  // namespace kivo::feedback

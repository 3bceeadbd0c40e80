#pragma once
// Where provider requests go. Each provider has one built-in base address;
// tests and local proxies point it elsewhere through an environment variable:
//
//   KIVO_SONIOX_STREAM_BASE   replaces wss://stt-rt.soniox.com
//   KIVO_SONIOX_API_BASE      replaces https://api.soniox.com
//   KIVO_CEREBRAS_API_BASE    replaces https://api.cerebras.ai
//
// An override must use TLS (wss, https), or plain ws/http to a loopback host
// only, so that no key travels in the clear. It may carry a path prefix but no
// user, query or fragment.

#include <string>
#include <string_view>

namespace kivo::provider_http {

inline constexpr std::string_view kSonioxStreamUrl = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr std::string_view kSonioxModelsUrl = "https://api.soniox.com/v1/models";
inline constexpr std::string_view kCerebrasChatCompletionsUrl = "https://api.cerebras.ai/v1/chat/completions";
inline constexpr std::string_view kCerebrasModelsUrl = "https://api.cerebras.ai/v1/models";

// The address to use for one of the built-in provider addresses above: the
// address itself, or its path under the base that the provider's variable
// names. Throws kivo::Error when that variable holds an address it refuses,
// and for an address that is not under a built-in base.
std::string endpoint(std::string_view address);

// A base address that configuration names instead of a built-in one (a
// service whose host the build leaves open), under the rules of the
// overrides above, without trailing slashes. Throws kivo::Error "<source>
// must be an https:// address (http:// only for a loopback host)".
std::string configured_base(std::string_view text, std::string_view source);

// True for localhost and the loopback addresses (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

}  // namespace kivo::provider_http

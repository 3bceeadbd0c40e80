#pragma once
// Thin wrapper over OpenSSL for digests, random ids and base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// A random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

// `n` cryptographically random bytes.
std::string random_bytes(std::size_t n);

// Whether two secrets are equal, in a time that depends only on their lengths
// (which are no secret), so that a caller cannot learn one byte at a time.
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding of standard padded base64; nullopt on any other input.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet, no padding.
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet, no padding, no white space, canonical trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kivo

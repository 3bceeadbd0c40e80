#pragma once
// The frames of the local OCR service, free of sockets: a request is a
// 4-byte big-endian header length, a compact JSON header and the PNG; a reply
// is a 4-byte big-endian body length and one JSON body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::collected_context {

// The reasons an OCR exchange fails with, in the order it can fail.
inline constexpr const char* kOcrSocketUnavailable = "OCR socket unavailable";
inline constexpr const char* kOcrRequestUnavailable = "OCR request unavailable";
inline constexpr const char* kOcrResponseUnavailable = "OCR response unavailable";
inline constexpr const char* kOcrServiceBusy = "OCR service busy";
inline constexpr const char* kOcrRequestFailed = "OCR request failed";
inline constexpr const char* kOcrTimedOut = "OCR timed out";

inline constexpr std::uint32_t kMaxOcrReplyBytes = 2097152;

// What an exchange gave: the service's result, or a reason from above.
struct OcrOutcome {
    std::optional<Json> result;
    std::string reason;

    static OcrOutcome failed(const char* why) { return OcrOutcome{std::nullopt, why}; }
};

// The header length and the header {"id","length","op":"ocr","version":1}
// of a request carrying a PNG of `png_length` bytes; the PNG follows it.
std::string ocr_request_head(std::string_view id, std::size_t png_length);

// The body length that 4 bytes announce, or nothing when it is 0 or above
// 2 MiB.
std::optional<std::uint32_t> ocr_reply_length(std::string_view prefix);

// Reads a reply body to the request `id`. A result that is neither an object
// nor null counts as an unusable reply.
OcrOutcome read_ocr_reply(std::string_view body, std::string_view id);

}  // namespace kivo::collected_context

#pragma once
// The whole screen's text: a screenshot by `grim`, recognised by the local
// OCR service over its Unix socket, laid out into text blocks.

#include <chrono>
#include <string>
#include <vector>

#include "collected_context/ocr_frames.hpp"
#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

inline constexpr std::chrono::milliseconds kScreenshotLimit{500};
inline constexpr std::chrono::milliseconds kOcrLimit{1500};

// $XDG_RUNTIME_DIR/ocr-service/ocr.sock when that variable is an absolute
// path, else /tmp/ocr-service-<euid>/ocr-service/ocr.sock.
std::string ocr_socket();

// One request and its reply on a fresh connection to `path`. Only a socket
// (never a link to one) served by a process of the effective user is sent
// the screenshot. Not bounded in time: the caller bounds it.
runtime::Awaitable<OcrOutcome> request_ocr_at(std::string path, std::string png);
// The same on ocr_socket().
runtime::Awaitable<OcrOutcome> request_ocr(std::string png);

// The collection's "ocr" member: the screenshot's recognised text laid out
// with the rejected terms blanked, or {duration_ms, reason, source, status:
// "unavailable", truncated: false}. Never fails.
runtime::Awaitable<Json> screenshot_ocr(std::vector<std::string> rejected_terms,
                                        std::chrono::milliseconds screenshot_limit = kScreenshotLimit,
                                        std::chrono::milliseconds ocr_limit = kOcrLimit);

}  // namespace kivo::collected_context

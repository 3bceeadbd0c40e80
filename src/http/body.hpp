#pragma once
// Reading what a request carries besides its path: the JSON body of a route
// and its query string. One reader for every route, so every body is refused
// the same way: the media type (415), the length (413), the JSON text (400),
// then its shape (422), each as plain text naming what failed.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

namespace kivo::http {

inline constexpr std::string_view kExpectedJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferFailed = "Failed to buffer the request body";
inline constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON";
inline constexpr std::string_view kShapeFailed = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kQueryFailed = "Failed to deserialize query string";

// "application/json" or "application/<subtype>+json", in any case, with or
// without parameters.
bool is_json_media_type(std::string_view content_type);

// The frame's plain-text refusals of a body.
Response unsupported_media_type();                 // 415
Response body_too_large();                         // 413, "…: length limit exceeded"
Response body_unreadable(std::string_view why);    // 400, "Failed to buffer the request body: <why>"

// One JSON text and nothing after it but white space, nested at most
// kMaxJsonDepth deep. Throws a Refusal: 400 when it is not such a text, 422
// when an object repeats a member name.
Json read_json_body(std::string_view bytes);

// Throws the 422 Refusal "…target type: <detail>", the detail naming the
// fault as the readers of core/record_fields do ("missing field `id`").
[[noreturn]] void refuse_shape(std::string_view detail);

// Runs `reader` over a body already read; a kivo::Error it throws (the
// typed member reads of core/record_fields, say) becomes the 422 Refusal
// with the error's innermost text.
template <class Reader>
auto read_shape(Reader&& reader) -> std::invoke_result_t<Reader&> {
    try {
        return reader();
    } catch (const Error& e) {
        refuse_shape(e.causes().empty() ? e.message() : e.causes().back());
    }
}

// Member names outside a body's list: refused, or passed over.
enum class Unknown { Refuse, Ignore };
struct Field {
    std::string_view name;
    bool required = false;
};

// Checks that `body` is an object with every required member and, under
// Unknown::Refuse, no member outside `fields` (repeats never reach here:
// read_json_body refuses them). Throws the 422 Refusal. The values are the
// caller's to read (read_shape).
void check_fields(const Json& body, std::initializer_list<Field> fields, Unknown unknown);

// Throws the 400 Refusal "Failed to deserialize query string: <description>".
[[noreturn]] void refuse_query(std::string_view description);

// Runs `reader` over the raw query; a kivo::Error it throws becomes the 400
// Refusal with its message.
template <class Reader>
auto read_query(std::string_view query, Reader&& reader) -> std::invoke_result_t<Reader&, std::string_view> {
    try {
        return reader(query);
    } catch (const Error& e) {
        refuse_query(e.message());
    }
}

}  // namespace kivo::http

#pragma once
// From a model's tool call to what may run. The model's text reaches a
// program only through these checks: a built-in tool only when the catalog
// offers it, an application only by an id the catalog lists, a URL only
// when it is a plain http(s) address, an extension only by its manifest's
// argv with its arguments checked against its schema. Each failure is one
// lower-case sentence (kivo::Error) naming the failing item.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "execution/catalog.hpp"
#include "execution/plan.hpp"

namespace kivo::execution {

inline constexpr std::size_t kMaxShellCommandBytes = 4'096;
inline constexpr std::size_t kMaxUrlBytes = 4'096;
inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 30;
inline constexpr std::uint64_t kMaxShellTimeoutSecs = 600;

// `text` unchanged when it holds no NUL byte and at most `limit` bytes, else
// kivo::Error "<label> contains a NUL byte" (tested first) or "<label> is too large".
std::string_view bounded_text(std::string_view text, std::size_t limit, std::string_view label);

// Every key of `arguments`, in ascending order, must be in `allowed` ("execution
// tool arguments contained an unknown field"); then each allowed "command",
// "url" or "app_id" must be there ("execution tool argument is missing").
void ensure_keys(const Json& arguments, std::initializer_list<std::string_view> allowed);

// A URL that `gio open` may get exactly as written: no NUL, at most 4,096
// bytes, a strict URI with no white space or control character in it
// ("URL is invalid"), scheme http or https in any case and a host ("only
// http and https URLs are allowed").
void validate_url(std::string_view url);

// An argument vector: an array ("execution argv is malformed") of 1 to 32
// texts ("execution argv contains a non-string"), the first not empty, none
// holding a NUL or longer than 4,096 bytes ("execution argv is invalid").
std::vector<std::string> validate_argv(const std::optional<Json>& value);

// An extension's arguments against its parameter schema (checked first with
// validate_manifest_schema): required keys, unknown keys when
// additionalProperties is false, each property's type (2.0 is no integer)
// and enum.
void validate_schema(const Json& schema, const Json& arguments);

// The resolution of one call against the catalog it was planned with:
// {"kind": "shell", "command", "timeout_secs"}, {"kind": "open_url", "url",
// "gio"}, {"kind": "launch_app", "app_id", "desktop_file", "gio", "hyprctl",
// "window_match"} or {"kind": "extension", "name", "argv", "stdin_json"}.
Json resolve_call(std::string_view name, const Json& arguments, const CatalogData& catalog);

// The window-match object of an application: {"desktop_id", "name",
// "startup_wm_class", "webapp"}, null where the entry has none.
Json window_match(const AppEntry& app);

// The calls of a reply message's "tool_calls" (nullopt when the key is
// absent), each resolved; the first failure fails them all.
std::vector<ToolCall> parse_calls(const std::optional<Json>& tool_calls, const CatalogData& catalog);

}  // namespace kivo::execution

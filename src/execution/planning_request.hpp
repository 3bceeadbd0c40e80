#pragma once
// The planning exchange with the language model, without the sending: what
// the model is offered (tools and the application excerpt), the request body,
// the narrowing of the catalog to what the instruction asks for, and the
// reading of the reply into a summary and resolved calls. The first plan of a
// spoken instruction and the action conversation's re-plan share all of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "execution/catalog.hpp"
#include "execution/plan.hpp"

namespace kivo::execution {

// The instruction is bounded by this many bytes ("execution prompt ...").
inline constexpr std::size_t kMaxInstructionBytes = 65'536;
// The summary is cut to this many characters.
inline constexpr std::size_t kMaxSummaryChars = 65'536;
inline constexpr std::string_view kDefaultSummary = "Execute the requested actions";

// The function tools offered: launch_app, open_url, shell as the catalog
// document's "builtins" names them (none when it is no array), then every
// extension. launch_app says more when applications are listed.
Json model_tools(const CatalogData& catalog);

// {"id", "name"} of each element of the document's "applications" (null
// where missing); empty when it is no array. Paths, window classes and web
// targets never reach the model.
Json model_catalog(const Json& catalog);

// The chat-completions body of a plan: model and sampling settings, the
// tools, a system message from the three prompt settings (with the
// application excerpt when applications are offered) and `text` as the user
// message, unchanged. Keys sorted at every level.
Json planning_request(const config::Settings& settings, std::string_view text, const CatalogData& catalog);

// True when `text` begins with an opening verb ("open", "start", "launch",
// "öffne", "starte"), or has one right after a first "please" or "bitte"
// (trailing commas allowed on that word only). Case-blind in full Unicode.
bool wants_app_opening(std::string_view text);

// True when the string "content" of any message whose "role" is "user" wants
// an application opened.
bool conversation_wants_app_opening(const std::vector<Json>& messages);

// Unless opening was asked and launch_app is offered, the catalog loses its
// applications (the list and the document's "applications") and launch_app.
void restrict_app_catalog(CatalogData& catalog, bool opening);

// What planning reads of a reply.
struct PlanReply {
    std::string summary;
    std::vector<ToolCall> calls;
};

// Reads a chat-completions reply: refused when it stopped at its token limit
// ("execution planning response was truncated", before anything else) or has
// no message object ("execution planning response had no message"); the
// summary is the message's trimmed text (kDefaultSummary when there is none),
// cut to kMaxSummaryChars characters; the calls are parse_calls of its
// "tool_calls" against `catalog`. Throws kivo::Error.
PlanReply read_plan_reply(const Json& reply, const CatalogData& catalog);

}  // namespace kivo::execution

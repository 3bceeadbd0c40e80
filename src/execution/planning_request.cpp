/*
 * Holds the decisions around the model exchange that need no network: what the model is told,
 * which tools it is offered and how its reply is read. restrict_app_catalog is meant to run first,
 * because planning_request derives both the prompt's application list and the tool list from the
 * catalog it leaves. read_plan_reply then needs that same catalog to parse the returned calls.
 * Catalog documents and replies are probed with null-tolerant lookups, so an absent member does
 * not throw by itself.
 */
#include "execution/planning_request.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"
#include "execution/resolution.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::execution {

namespace {

constexpr std::uint64_t kMaxTokens = 1600;
constexpr double kTemperature = 0.1;
constexpr double kTopP = 0.9;

constexpr std::string_view kLaunchAppLong =
    "Focus an already running installed XDG desktop application, or launch it when no matching window exists. "
    "Use the desktop-file ID from the catalog (the name is shown for recognition).";
constexpr std::string_view kLaunchAppShort = "Launch an installed XDG desktop application by its desktop-file ID.";
constexpr std::string_view kOpenUrlDescription = "Open an http or https URL in the user's default browser.";
constexpr std::string_view kShellDescription =
    "Run an unrestricted local shell command with bash. Use only when the spoken request clearly asks for it; "
    "power actions such as sleep and shutdown are permitted.";

// Kept in lower case because wants_app_opening lowers the spoken word before comparing whole
// words; "opening" does not match "open".
constexpr std::array<std::string_view, 5> kOpeningVerbs = {"open", "start", "launch", "öffne", "starte"};

Json function_tool(std::string_view name, std::string_view description, Json parameters) {
    return Json{{"type", "function"},
                {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// Exactly one member can be marked required, which suits the three built-ins. Other declared
// members, such as the shell timeout, are optional, and undeclared ones are ruled out.
Json object_schema(Json properties, std::string_view required) {
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", Json::array({required})},
                {"additionalProperties", false}};
}

// Names other than launch_app and open_url end up as the shell tool, so a further built-in needs
// its own branch before that point.
Json builtin_tool(std::string_view name, bool apps_listed) {
    const Json text{{"type", "string"}};
    // The long text refers to IDs in the catalog, so it is used only when applications are listed.
    if (name == kLaunchApp)
        return function_tool(name, apps_listed ? kLaunchAppLong : kLaunchAppShort,
                             object_schema({{"app_id", text}}, "app_id"));
    if (name == kOpenUrl) return function_tool(name, kOpenUrlDescription, object_schema({{"url", text}}, "url"));
    // The same bounds are enforced on the resolved call by check_shape, since a schema sent to a
    // model does not guarantee its output.
    const Json timeout{{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxShellTimeoutSecs}};
    return function_tool(name, kShellDescription, object_schema({{"command", text}, {"timeout_secs", timeout}}, "command"));
}

bool offers(const Json& builtins, std::string_view name) {
    return builtins.is_array() &&
           std::any_of(builtins.begin(), builtins.end(), [name](const Json& b) { return b == name; });
}

const Json& builtins_of(const Json& catalog) {
    // Static, so that the returned reference stays valid. Being null and not an array, it makes
    // offers() answer false.
    static const Json none;
    const Json* builtins = catalog.is_object() ? fields::find(catalog, "builtins") : nullptr;
    return builtins ? *builtins : none;
}

// The first choice of a reply, when there is one.
const Json* first_choice(const Json& reply) {
    const Json* choices = reply.is_object() ? fields::find(reply, "choices") : nullptr;
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return &choices->front();
}

const Json* member(const Json* object, std::string_view key) {
    return object && object->is_object() ? fields::find(*object, key) : nullptr;
}

}  // namespace

Json model_tools(const CatalogData& catalog) {
    Json tools = Json::array();
    const Json& builtins = builtins_of(catalog.catalog);
    // Built-ins appear in this fixed order however the catalog lists them, followed by the
    // extensions in catalog order.
    for (std::string_view name : {kLaunchApp, kOpenUrl, kShell})
        if (offers(builtins, name)) tools.push_back(builtin_tool(name, !catalog.apps.empty()));
    for (const auto& extension : catalog.extensions)
        tools.push_back(function_tool(extension.name, extension.description, extension.parameters));
    return tools;
}

// Reduces each application to its ID and name. Paths and window details stay out of the prompt,
// though they remain in the snapshot that validate_plan uses.
Json model_catalog(const Json& catalog) {
    Json out = Json::array();
    const Json* apps = member(&catalog, "applications");
    if (!apps || !apps->is_array()) return out;
    for (const auto& app : *apps) {
        const Json* id = member(&app, "id");
        const Json* name = member(&app, "name");
        out.push_back(Json{{"id", id ? *id : Json()}, {"name", name ? *name : Json()}});
    }
    return out;
}

Json planning_request(const config::Settings& settings, std::string_view text, const CatalogData& catalog) {
    std::string system = settings.execution_prompt + "\n\n" + settings.execution_tools_prompt;
    // Without applications the catalog prompt is left out entirely, so the model sees no heading
    // over an empty list.
    if (const Json* apps = member(&catalog.catalog, "applications"); apps && apps->is_array() && !apps->empty()) {
        system += "\n" + settings.execution_catalog_prompt + "\nCatalog:\n" +
                  dump_compact(Json{{"applications", model_catalog(catalog.catalog)}});
    }
    Json body = provider_http::chat_body({
        .model = settings.execution_model,
        .system = std::move(system),
        .user = std::string(text),
        .max_tokens = kMaxTokens,
        .reasoning_effort = settings.execution_reasoning,
        .temperature = kTemperature,
        .top_p = kTopP,
    });
    body["parallel_tool_calls"] = true;
    body["tool_choice"] = "auto";
    // Extensions and built-ins go out together; after restrict_app_catalog has removed launch_app,
    // it is not among them.
    body["tools"] = model_tools(catalog);
    return body;
}

// Judges by the first word, or by the second after a polite opening. "Please, open Firefox" lowers
// to "please,", loses the comma, matches and moves on to "open", giving true. "Could you open
// Firefox" stops at "could" and gives false. Empty text compares an empty word and gives false.
bool wants_app_opening(std::string_view text) {
    const auto words = unicode::split_white_space(text);
    std::string word = words.empty() ? std::string() : unicode::to_lower(words[0]);
    std::string_view politeness = word;
    while (politeness.ends_with(',')) politeness.remove_suffix(1);
    // `politeness` is a view into `word`, so it must not be read once `word` is assigned here.
    if (politeness == "please" || politeness == "bitte")
        word = words.size() > 1 ? unicode::to_lower(words[1]) : std::string();
    return std::find(kOpeningVerbs.begin(), kOpeningVerbs.end(), word) != kOpeningVerbs.end();
}

// One matching user message anywhere in the conversation is enough, so a follow-up such as "the
// other one" still gets the applications. Messages with other roles or non-text content are passed
// over.
bool conversation_wants_app_opening(const std::vector<Json>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const Json& message) {
        const Json* role = member(&message, "role");
        const Json* content = member(&message, "content");
        return role && *role == "user" && content && content->is_string() &&
               wants_app_opening(content->get_ref<const std::string&>());
    });
}

// Applications live in two places, the `apps` list and the catalog document, and both are emptied
// so that they keep agreeing. This also happens for an opening request when launch_app is not
// among the built-ins, as the list would then have no use.
void restrict_app_catalog(CatalogData& catalog, bool opening) {
    if (opening && offers(builtins_of(catalog.catalog), kLaunchApp)) return;
    catalog.apps.clear();
    if (!catalog.catalog.is_object()) return;
    catalog.catalog["applications"] = Json::array();
    // remove() shifts the kept names forward and erase() cuts off the rest, so repeated entries
    // for launch_app go too. With the name gone, model_tools no longer offers the tool.
    if (auto builtins = catalog.catalog.find("builtins"); builtins != catalog.catalog.end() && builtins->is_array())
        builtins->erase(std::remove(builtins->begin(), builtins->end(), Json(kLaunchApp)), builtins->end());
}

// Fails on a truncated reply or one without a message object. A message lacking text still yields
// a plan, with the default summary.
PlanReply read_plan_reply(const Json& reply, const CatalogData& catalog) {
    const Json* choice = first_choice(reply);
    // Tested before anything else is read, because a reply cut off at the token limit may carry
    // incomplete tool calls.
    if (const Json* finish = member(choice, "finish_reason"); finish && *finish == "length")
        throw Error("execution planning response was truncated");
    const Json* message = member(choice, "message");
    if (!message || !message->is_object()) throw Error("execution planning response had no message");

    PlanReply out;
    const Json* content = member(message, "content");
    if (content && content->is_string()) out.summary = unicode::trim(content->get_ref<const std::string&>());
    // Reached for absent, non-text and whitespace-only content alike, since trimming has already
    // reduced the last to nothing.
    if (out.summary.empty()) out.summary = kDefaultSummary;
    // Cutting by Unicode scalars instead of bytes keeps a multi-byte character such as "ö" from
    // being split.
    out.summary = unicode::truncate_scalars(out.summary, kMaxSummaryChars);

    const Json* tool_calls = member(message, "tool_calls");
    // An absent list is passed as nullopt, so parse_calls can tell it from an empty one.
    out.calls = parse_calls(tool_calls ? std::optional<Json>(*tool_calls) : std::nullopt, catalog);
    return out;
}

}  // namespace kivo::execution

/*
 * Turns the model's tool calls into checked, self-contained JSON actions, or throws kivo::Error
 * with the reason. parse_calls takes the list, parse_call decodes one element, and resolve_call
 * sends it by name to the resolver of a builtin or of an extension. Each resolver checks the
 * arguments first or alongside the tools it needs, then builds an object whose "kind" tells the
 * actions apart; program paths, desktop files and argv come from the catalog, not from the model.
 * No state is kept between calls, and nothing is started here. validate_argv also serves
 * process.cpp, which runs it before every start.
 */
#include "execution/resolution.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"
#include "execution/manifests.hpp"

namespace kivo::execution {

namespace {

bool is_builtin(std::string_view name) { return name == kShell || name == kOpenUrl || name == kLaunchApp; }

// Reads the catalog document rather than the parsed lists beside it, so a builtin dropped from
// "builtins" is refused even when the model names it anyway. A document that is no object, or
// whose "builtins" is no array, offers none.
bool offers_builtin(const Json& catalog, std::string_view name) {
    const Json* builtins = catalog.is_object() ? fields::find(catalog, "builtins") : nullptr;
    if (!builtins || !builtins->is_array()) return false;
    return std::any_of(builtins->begin(), builtins->end(), [name](const Json& b) { return b == name; });
}

// A type name outside these six matches no value, so a property declared with one refuses whatever
// is given. A JSON null matches none of the six either.
bool has_type(const Json& value, const std::string& type) {
    if (type == "string") return value.is_string();
    if (type == "number") return value.is_number();
    // An integer literal: 2 is one, 2.0 is not.
    if (type == "integer") return value.is_number_integer();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    return false;
}

Json resolve_shell(const Json& arguments) {
    // Must come before the at() below: it guarantees that "command" is present, while
    // "timeout_secs" may be missing.
    ensure_keys(arguments, {"command", "timeout_secs"});
    const Json& command = arguments.at("command");
    if (!command.is_string()) throw Error("shell command must be a string");
    const auto& text = command.get_ref<const std::string&>();
    bounded_text(text, kMaxShellCommandBytes, "shell command");
    // Blankness is only tested; the command goes into the action untrimmed, exactly as the model
    // wrote it.
    if (unicode::is_blank(text)) throw Error("shell command is empty");
    std::uint64_t timeout = kDefaultShellTimeoutSecs;
    if (const Json* given = fields::find(arguments, "timeout_secs")) {
        auto seconds = json_to_u64(*given);
        if (!seconds) throw Error("shell timeout_secs must be an integer");
        // Both ends are allowed: 1 and kMaxShellTimeoutSecs pass, 0 is refused. Out-of-range
        // values are not clamped, so the model's request is never silently changed.
        if (*seconds < 1 || *seconds > kMaxShellTimeoutSecs) throw Error("shell timeout_secs is out of range");
        timeout = *seconds;
    }
    return Json{{"kind", kShell}, {"command", text}, {"timeout_secs", timeout}};
}

Json resolve_open_url(const Json& arguments, const CatalogData& catalog) {
    ensure_keys(arguments, {"url"});
    const Json& url = arguments.at("url");
    if (!url.is_string()) throw Error("open_url url must be a string");
    validate_url(url.get_ref<const std::string&>());
    if (!catalog.paths.gio) throw Error("gio is unavailable");
    return Json{{"kind", kOpenUrl}, {"url", url}, {"gio", *catalog.paths.gio}};
}

// The model supplies only an id. It has to equal an installed entry's id exactly, case included,
// and everything else in the action is copied from that entry, so the model cannot point gio at a
// desktop file of its own choice.
Json resolve_launch_app(const Json& arguments, const CatalogData& catalog) {
    if (!catalog.paths.gio) throw Error("gio is unavailable");
    if (!catalog.paths.hyprctl) throw Error("Hyprland compositor is unavailable");
    ensure_keys(arguments, {"app_id"});
    const Json& app_id = arguments.at("app_id");
    if (!app_id.is_string()) throw Error("launch_app app_id must be a string");
    auto app = std::find_if(catalog.apps.begin(), catalog.apps.end(),
                            [&app_id](const AppEntry& a) { return a.id == app_id.get_ref<const std::string&>(); });
    if (app == catalog.apps.end()) throw Error("application is not installed");
    return Json{{"kind", kLaunchApp},
                {"app_id", app->id},
                {"desktop_file", app->desktop_file},
                {"gio", *catalog.paths.gio},
                {"hyprctl", *catalog.paths.hyprctl},
                {"window_match", window_match(*app)}};
}

Json resolve_extension(std::string_view name, const Json& arguments, const CatalogData& catalog) {
    auto extension = std::find_if(catalog.extensions.begin(), catalog.extensions.end(),
                                  [name](const ExtensionEntry& e) { return e.name == name; });
    if (extension == catalog.extensions.end()) throw Error("unknown execution tool");
    validate_schema(extension->parameters, arguments);
    // The action carries the manifest's argv and stdin_json but not the arguments just checked;
    // those stay in ToolCall::arguments, which parse_call fills.
    return Json{{"kind", "extension"},
                {"name", extension->name},
                {"argv", extension->argv},
                {"stdin_json", extension->stdin_json}};
}

ToolCall parse_call(const Json& element, const CatalogData& catalog) {
    const Json* function = element.is_object() ? fields::find(element, "function") : nullptr;
    if (!function || !function->is_object()) throw Error("execution tool call was malformed");
    const Json* name = fields::find(*function, "name");
    if (!name || !name->is_string()) throw Error("execution tool call had no name");
    const Json* text = fields::find(*function, "arguments");
    if (!text || !text->is_string()) throw Error("execution tool call arguments were malformed");
    // The arguments arrive as a string holding JSON, hence the second parse. Of a repeated key the
    // last value counts: {"url":"a","url":"b"} is checked and resolved as "b".
    auto arguments = try_parse_json(text->get_ref<const std::string&>(), DuplicateKeys::KeepLast);
    if (!arguments) throw Error("execution tool call arguments were invalid JSON");

    ToolCall call;
    call.name = name->get<std::string>();
    call.arguments = std::move(*arguments);
    // A missing or non-string id does not refuse the call; the field just keeps its initial value.
    if (const Json* id = fields::find(element, "id"); id && id->is_string()) call.id = id->get<std::string>();
    // Has to read call.arguments, since the local value was moved from above.
    call.resolved = resolve_call(call.name, call.arguments, catalog);
    return call;
}

}  // namespace

// The limit counts bytes, not characters, and is inclusive. The result is the same view that came
// in, so it lives no longer than the caller's text.
std::string_view bounded_text(std::string_view text, std::size_t limit, std::string_view label) {
    if (text.find('\0') != std::string_view::npos) throw Error(std::string(label) + " contains a NUL byte");
    if (text.size() > limit) throw Error(std::string(label) + " is too large");
    return text;
}

void ensure_keys(const Json& arguments, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : arguments.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            throw Error("execution tool arguments contained an unknown field");
    // Of the allowed keys only these three are mandatory. Any other, such as "timeout_secs", is
    // optional, and a new mandatory key has to be added to this test as well as to the caller's
    // list.
    for (std::string_view key : allowed)
        if ((key == "command" || key == "url" || key == "app_id") && !arguments.contains(key))
            throw Error("execution tool argument is missing");
}

void validate_url(std::string_view url) {
    bounded_text(url, kMaxUrlBytes, "URL");
    // `gio open` gets these very bytes, so they must be a URI as they stand,
    // by the strict grammar: no white space, control character or raw
    // non-ASCII byte anywhere. A lenient parser would pass " https://x" or a
    // space inside the path and hand gio something other than it checked.
    auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    if (!parsed) throw Error("URL is invalid");
    std::string scheme(parsed->scheme().data(), parsed->scheme().size());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty())
        throw Error("only http and https URLs are allowed");
}

std::vector<std::string> validate_argv(const std::optional<Json>& value) {
    if (!value || !value->is_array()) throw Error("execution argv is malformed");
    if (value->empty() || value->size() > kMaxArgvEntries) throw Error("execution argv is invalid");
    std::vector<std::string> argv;
    for (const auto& entry : *value) {
        if (!entry.is_string()) throw Error("execution argv contains a non-string");
        argv.push_back(entry.get<std::string>());
    }
    // Only the program name must be non-empty; later entries may be empty strings, which are valid
    // arguments. front() relies on the emptiness check above.
    if (argv.front().empty()) throw Error("execution argv is invalid");
    for (const auto& entry : argv)
        if (entry.find('\0') != std::string::npos || entry.size() > kMaxArgvEntryBytes)
            throw Error("execution argv is invalid");
    return argv;
}

void validate_schema(const Json& schema, const Json& arguments) {
    validate_manifest_schema(schema);
    if (!arguments.is_object()) throw Error("execution tool arguments must be an object");
    if (const Json* type = fields::find(schema, "type"); type && type->is_string() && *type != "object")
        throw Error("execution tool schema must be an object");
    if (const Json* required = fields::find(schema, "required"); required && required->is_array()) {
        // Asks for presence only: a required key given as null passes here and is left to the type
        // check below.
        for (const auto& key : *required)
            if (key.is_string() && !arguments.contains(key.get_ref<const std::string&>()))
                throw Error("execution tool argument is missing");
    }
    const Json* properties = fields::find(schema, "properties");
    if (!properties || !properties->is_object()) return;
    // Only a literal false closes the set of keys. Otherwise extra keys pass unchecked, because
    // the loop below walks the declared properties, not the arguments.
    if (const Json* additional = fields::find(schema, "additionalProperties"); additional && *additional == false) {
        for (const auto& [key, value] : arguments.items())
            if (!properties->contains(key)) throw Error("execution tool arguments contained an unknown field");
    }
    for (const auto& [key, property] : properties->items()) {
        const Json* value = fields::find(arguments, key);
        if (!value) continue;
        if (const Json* type = fields::find(property, "type"); type && type->is_string() &&
                                                               !has_type(*value, type->get_ref<const std::string&>()))
            throw Error("execution tool argument has the wrong type");
        if (const Json* values = fields::find(property, "enum"); values && values->is_array() &&
                                                                 std::find(values->begin(), values->end(), *value) ==
                                                                     values->end())
            throw Error("execution tool argument is outside its enum");
    }
}

// All four keys are always written, with null for an absent class or web app, so a reader need not
// tell missing from null.
Json window_match(const AppEntry& app) {
    return Json{{"desktop_id", app.id},
                {"name", app.name},
                {"startup_wm_class", app.startup_wm_class ? Json(*app.startup_wm_class) : Json()},
                {"webapp", app.webapp ? app.webapp->to_json() : Json()}};
}

Json resolve_call(std::string_view name, const Json& arguments, const CatalogData& catalog) {
    // Builtin names are settled before extensions are searched, so an extension sharing one can
    // never be reached, not even while that builtin is disabled.
    if (is_builtin(name) && !offers_builtin(catalog.catalog, name)) throw Error("Requested action is disabled");
    if (!arguments.is_object()) throw Error("arguments for " + std::string(name) + " must be an object");
    if (name == kShell) return resolve_shell(arguments);
    if (name == kOpenUrl) return resolve_open_url(arguments, catalog);
    if (name == kLaunchApp) return resolve_launch_app(arguments, catalog);
    return resolve_extension(name, arguments, catalog);
}

// All or nothing: the first call that fails throws, and the ones already resolved are discarded
// with it. Absent or null means a plan without calls, and too many calls refuse the plan instead
// of shortening it. The order of the calls is kept.
std::vector<ToolCall> parse_calls(const std::optional<Json>& tool_calls, const CatalogData& catalog) {
    if (!tool_calls || tool_calls->is_null()) return {};
    if (!tool_calls->is_array()) throw Error("execution tool calls were malformed");
    if (tool_calls->size() > kMaxPlanCalls) throw Error("execution plan exceeds the four-call limit");
    std::vector<ToolCall> calls;
    for (const auto& element : *tool_calls) calls.push_back(parse_call(element, catalog));
    return calls;
}

}  // namespace kivo::execution

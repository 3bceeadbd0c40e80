/*
 * Decides whether a plan may run, first by the user's switches and separately by its own
 * consistency. validate_plan takes the calls in order: check_shape proves that the resolution has
 * the form its tool needs, then a check per tool compares it with the call's arguments and the
 * plan's catalog snapshot. The comparisons rely on the shape check having passed. Both gates keep
 * no state and report by throwing, so returning normally means the plan passed.
 */
#include "execution/plan_checks.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "execution/catalog.hpp"
#include "execution/manifests.hpp"
#include "execution/resolution.hpp"

namespace kivo::execution {

namespace {

constexpr std::size_t kMaxWindowClassBytes = 512;
constexpr std::size_t kMaxWindowMatchBytes = 4'096;
constexpr std::size_t kMaxWebAppMatchBytes = 2'048;
constexpr std::string_view kDraftClipboardReply = "draft_clipboard_reply";
constexpr std::string_view kExtension = "extension";

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

// The member `key` of `object` when `object` is an object that has it.
const Json* member(const Json* object, std::string_view key) {
    // Null in gives null out, so lookups can be nested: member(member(&snapshot, "runtime"),
    // "gio") is null when either step is missing, without a test in between.
    return object && object->is_object() ? fields::find(*object, key) : nullptr;
}

// An absent value and one of the wrong type fail with the same sentence. The reference points into
// the JSON value and lives only as long as it.
const std::string& text_or(const Json* value, std::string_view missing) {
    if (!value || !value->is_string()) fail(std::string(missing));
    return value->get_ref<const std::string&>();
}

// Equal JSON values, or absent on both sides.
bool same(const Json* a, const Json* b) { return (!a && !b) || (a && b && *a == *b); }

// Only the leading slash is tested, which also refuses an empty string. The file system is not
// consulted.
void absolute_path(const Json* value, std::string_view missing, std::string_view not_absolute) {
    if (!text_or(value, missing).starts_with('/')) fail(std::string(not_absolute));
}

// Checks form only; check_launch_app later compares the content with the snapshot. An empty object
// counts as missing.
void check_window_match(const Json* match) {
    if (!match || !match->is_object() || match->empty()) fail("application window match is missing");
    const Json* wm_class = member(match, "startup_wm_class");
    if (!wm_class) fail("application window class is missing");
    // The key has to be present, but null is accepted and stands for an application without a
    // window class. check_launch_app builds its expected value the same way, with null for what
    // the catalog entry lacks.
    if (!wm_class->is_null()) {
        if (!wm_class->is_string()) fail("application window class is malformed");
        bounded_text(wm_class->get_ref<const std::string&>(), kMaxWindowClassBytes, "application window class");
    }
    for (std::string_view key : {"desktop_id", "name"})
        bounded_text(text_or(member(match, key), "application window match is malformed"), kMaxWindowMatchBytes,
                     "application window match");
    const Json* webapp = member(match, "webapp");
    if (!webapp) fail("application webapp match is missing");
    // Null means the application is not a web app, so there is no host or path to check.
    if (webapp->is_null()) return;
    if (!webapp->is_object()) fail("application webapp match is malformed");
    for (std::string_view key : {"host", "path"})
        bounded_text(text_or(member(webapp, key), "application webapp match is malformed"), kMaxWebAppMatchBytes,
                     "application webapp match");
}

// The resolution has the form its kind requires; returns it.
const Json& check_shape(const ToolCall& call) {
    // A stored null is treated like no resolution at all.
    if (!call.resolved || call.resolved->is_null()) fail("execution plan call is unresolved");
    const Json& resolved = *call.resolved;
    if (!resolved.is_object()) fail("execution plan resolution is malformed");
    const Json* kind_value = member(&resolved, "kind");
    if (!kind_value || !kind_value->is_string()) fail("execution plan resolution has no kind");
    const auto& kind = kind_value->get_ref<const std::string&>();
    // The kind decides what runs, so it must be the one of the call's tool
    // exactly: an "extension" kind under a built-in's name would run an argv
    // that the checks of that built-in never look at.
    const bool builtin = call.name == kShell || call.name == kOpenUrl || call.name == kLaunchApp;
    // For example, a call named "shell" needs the kind "shell", while "capture_note" is no
    // built-in here and needs "extension".
    if (kind != (builtin ? std::string_view(call.name) : kExtension))
        fail("execution plan call resolution does not match its tool");

    if (kind == kShell) {
        bounded_text(text_or(member(&resolved, "command"), "shell command is missing"), kMaxShellCommandBytes,
                     "shell command");
        // A missing member is passed on as null, and a value that does not read as an unsigned
        // integer ends in the same "missing" sentence. Only real numbers reach the range test,
        // where 1 and kMaxShellTimeoutSecs are both allowed.
        auto seconds = json_to_u64(member(&resolved, "timeout_secs") ? resolved.at("timeout_secs") : Json());
        if (!seconds) fail("shell timeout is missing");
        if (*seconds < 1 || *seconds > kMaxShellTimeoutSecs) fail("shell timeout is out of range");
    } else if (kind == kOpenUrl) {
        validate_url(text_or(member(&resolved, "url"), "URL is missing"));
        absolute_path(member(&resolved, "gio"), "gio path is missing", "gio path is not absolute");
    } else if (kind == kLaunchApp) {
        absolute_path(member(&resolved, "desktop_file"), "application path is missing",
                      "application path is not absolute");
        absolute_path(member(&resolved, "gio"), "gio path is missing", "gio path is not absolute");
        absolute_path(member(&resolved, "hyprctl"), "Hyprland path is missing", "Hyprland path is not absolute");
        check_window_match(member(&resolved, "window_match"));
    } else {
        // An absent argv is handed over as nullopt, leaving validate_argv to judge both cases.
        validate_argv(resolved.contains("argv") ? std::optional<Json>(resolved.at("argv")) : std::nullopt);
    }
    return resolved;
}

// The entry of `list` (an array of objects) whose `key` equals `value`.
const Json* entry_with(const Json* list, std::string_view key, const Json& value) {
    // When several entries share the value, the first one counts. The result points into `list`,
    // so it must not be kept beyond the snapshot.
    if (!list || !list->is_array()) return nullptr;
    auto it = std::find_if(list->begin(), list->end(), [&](const Json& entry) {
        const Json* found = member(&entry, key);
        return found && *found == value;
    });
    return it == list->end() ? nullptr : &*it;
}

Json or_null(const Json* value) { return value ? *value : Json(); }

// The launcher must be the one recorded in the snapshot and the URL the one in the arguments.
// `same` also accepts two absent values, but check_shape has already required both members in the
// resolution.
void check_open_url(const ToolCall& call, const Json& resolved, const Json& snapshot) {
    ensure_keys(call.arguments, {"url"});
    if (!same(member(&resolved, "gio"), member(member(&snapshot, "runtime"), "gio")))
        fail("URL launcher resolution does not match the catalog snapshot");
    if (!same(member(&resolved, "url"), member(&call.arguments, "url")))
        fail("URL resolution does not match its arguments");
}

void check_shell(const ToolCall& call, const Json& resolved) {
    ensure_keys(call.arguments, {"command", "timeout_secs"});
    if (!same(member(&resolved, "command"), member(&call.arguments, "command")))
        fail("shell resolution does not match its arguments");
    const Json* given = member(&call.arguments, "timeout_secs");
    // A timeout that is absent or does not read as an unsigned integer is expected to have
    // resolved to the default. A given 20 must appear as 20 in the resolution.
    const auto seconds = given ? json_to_u64(*given) : std::nullopt;
    const Json expected(seconds.value_or(kDefaultShellTimeoutSecs));
    if (!same(member(&resolved, "timeout_secs"), &expected))
        fail("shell timeout resolution does not match its arguments");
}

// The application ID links three places: the arguments, the resolution and the snapshot entry.
// Once that entry is found, the paths and the window match must equal what the snapshot holds.
void check_launch_app(const ToolCall& call, const Json& resolved, const Json& snapshot) {
    const auto& app_id = text_or(member(&call.arguments, "app_id"), "application ID is missing");
    const auto& resolved_id = text_or(member(&resolved, "app_id"), "application ID resolution is missing");
    ensure_keys(call.arguments, {"app_id"});
    if (app_id != resolved_id) fail("application resolution does not match its arguments");
    const Json* app = entry_with(member(&snapshot, "applications"), "id", Json(app_id));
    if (!app) fail("application is missing from the catalog snapshot");
    if (!same(member(&resolved, "desktop_file"), member(app, "desktop_file")))
        fail("application path resolution does not match the catalog snapshot");
    const Json* runtime = member(&snapshot, "runtime");
    if (!same(member(&resolved, "gio"), member(runtime, "gio")))
        fail("gio resolution does not match the catalog snapshot");
    if (!same(member(&resolved, "hyprctl"), member(runtime, "hyprctl")))
        fail("Hyprland resolution does not match the catalog snapshot");
    // The window match is rebuilt from the catalog entry and compared as a whole, so a changed,
    // missing or additional member fails. Members the entry lacks become null, so the resolution
    // must carry them as null too.
    const Json expected{{"desktop_id", or_null(member(app, "id"))},
                        {"name", or_null(member(app, "name"))},
                        {"startup_wm_class", or_null(member(app, "startup_wm_class"))},
                        {"webapp", or_null(member(app, "webapp"))}};
    if (!same(member(&resolved, "window_match"), &expected))
        fail("application window resolution does not match the catalog snapshot");
}

// An extension has no rules of its own in this code; its snapshot entry supplies both the
// parameter schema and the command line to compare with.
void check_extension(const ToolCall& call, const Json& resolved, const Json& snapshot) {
    const Json* extension = entry_with(member(&snapshot, "extensions"), "name", Json(call.name));
    if (!extension) fail("execution extension is missing from the catalog snapshot");
    const Json* parameters = member(extension, "parameters");
    // An entry without a schema is checked against the default one, so arguments never go
    // unchecked.
    validate_schema(parameters ? *parameters : default_parameters(), call.arguments);
    // An extension without "stdin_json" passes only if its resolution lacks it as well; adding it
    // on one side is a mismatch.
    if (!same(member(&resolved, "argv"), member(extension, "argv")) ||
        !same(member(&resolved, "stdin_json"), member(extension, "stdin_json")))
        fail("extension resolution does not match the catalog snapshot");
    const Json* name = member(&resolved, "name");
    if (!name || !name->is_string() || *name != call.name)
        fail("execution extension resolution does not match its arguments");
}

}  // namespace

// Tools are judged by call name alone, without looking at the resolution. That holds because
// check_shape ties the resolution's kind to the name, so a shell command cannot pass under another
// tool's name.
void enforce_settings(const Plan& plan, const config::Settings& settings) {
    if (!settings.execution_enabled) fail("Voice actions are disabled");
    // A clipboard reply as the single call passes; with a second call of whatever kind the whole
    // plan is refused.
    if (plan.calls.size() >= 2 && std::any_of(plan.calls.begin(), plan.calls.end(),
                                              [](const ToolCall& c) { return c.name == kDraftClipboardReply; }))
        fail("Draft a clipboard reply on its own; no actions ran");
    // open_url and launch_app share the desktop switch. Names outside the four listed fall through
    // to true, so a new tool with its own setting needs a branch here.
    for (const auto& call : plan.calls) {
        const bool allowed = call.name == kShell                             ? settings.execution_shell_enabled
                             : call.name == kOpenUrl || call.name == kLaunchApp ? settings.execution_desktop_enabled
                             : call.name == kCaptureNote                        ? settings.execution_notes_enabled
                                                                                : true;
        if (!allowed) fail("Requested action " + call.name + " is disabled");
    }
}

void validate_plan(const Plan& plan) {
    if (plan.calls.size() > kMaxPlanCalls) fail("execution plan has an invalid call count");
    // The limit applies to the compact text form, so whitespace in the stored document does not
    // count.
    if (dump_compact(plan.catalog_snapshot).size() > kMaxCatalogBytes) fail("execution plan catalog is too large");
    for (const auto& call : plan.calls) {
        // This must come before the checks below, which take the kind and the required members for
        // granted.
        const Json& resolved = check_shape(call);
        // Refused here because the per-tool checks look up keys in the arguments and expect an
        // object.
        if (!call.arguments.is_object()) fail("execution tool arguments are malformed");
        if (call.name == kOpenUrl)
            check_open_url(call, resolved, plan.catalog_snapshot);
        else if (call.name == kShell)
            check_shell(call, resolved);
        else if (call.name == kLaunchApp)
            check_launch_app(call, resolved, plan.catalog_snapshot);
        else
            check_extension(call, resolved, plan.catalog_snapshot);
    }
}

}  // namespace kivo::execution

#include "execution/execute.hpp"

#include "core/error.hpp"
#include "execution/focus.hpp"
#include "execution/plan_checks.hpp"
#include "execution/resolution.hpp"

namespace kivo::execution {

namespace {

using runtime::Awaitable;

bool raised(const CancelFlag& cancel) { return cancel && cancel->load(); }

// A member of a resolution; validate_plan has seen to its type, so another
// one means the call was run without that check.
const Json& member(const Json& resolved, const char* key, bool (Json::*is_type)() const noexcept) {
    auto it = resolved.find(key);
    if (it == resolved.end() || !((*it).*is_type)()) throw Error("execution plan resolution is malformed");
    return *it;
}

const std::string& text(const Json& resolved, const char* key) {
    return member(resolved, key, &Json::is_string).get_ref<const std::string&>();
}

Json cancelled_marker(const ToolCall& call) {
    return Json{{"name", call.name}, {"ok", false}, {"status", "cancelled"}};
}

}  // namespace

Json with_name(const ToolCall& call, Json value) {
    if (value.is_object()) value["name"] = call.name;
    return value;
}

Awaitable<Json> execute_call(ToolCall call, CancelFlag cancel) {
    const Json* kind = nullptr;
    if (call.resolved && call.resolved->is_object()) {
        auto it = call.resolved->find("kind");
        if (it != call.resolved->end() && it->is_string()) kind = &*it;
    }
    if (!kind) throw Error("unknown resolved execution tool");
    const Json& resolved = *call.resolved;
    const auto& name = kind->get_ref<const std::string&>();

    if (name == "shell") {
        auto seconds = json_to_u64(member(resolved, "timeout_secs", &Json::is_number));
        if (!seconds) throw Error("execution plan resolution is malformed");
        std::vector<std::string> argv{"/bin/bash", "-lc", text(resolved, "command")};
        auto record = co_await run_process(std::move(argv), std::nullopt, std::chrono::seconds(*seconds), cancel);
        co_return record.to_json();
    }
    if (name == "open_url") {
        std::vector<std::string> argv{text(resolved, "gio"), "open", text(resolved, "url")};
        auto record = co_await run_process(std::move(argv), std::nullopt, kOpenUrlTimeout, cancel);
        co_return record.to_json();
    }
    if (name == "launch_app") {
        auto launch = launch_or_focus_app(text(resolved, "gio"), text(resolved, "desktop_file"),
                                          text(resolved, "hyprctl"),
                                          member(resolved, "window_match", &Json::is_object), cancel);
        co_return co_await std::move(launch);
    }
    if (name == "extension") {
        auto argv = validate_argv(resolved.contains("argv") ? std::optional<Json>(resolved.at("argv")) : std::nullopt);
        std::optional<std::string> input;
        auto stdin_json = resolved.find("stdin_json");
        if (stdin_json != resolved.end() && *stdin_json == true) input = dump_compact(call.arguments);
        auto record = co_await run_process(std::move(argv), std::move(input), kExtensionTimeout, cancel);
        co_return record.to_json();
    }
    throw Error("unknown resolved execution tool");
}

Awaitable<Json> execute(Plan plan, CancelFlag cancel) {
    validate_plan(plan);
    Json outcomes = Json::array();
    for (const auto& call : plan.calls) {
        if (raised(cancel)) {
            outcomes.push_back(cancelled_marker(call));
            co_return Json{{"cancelled", true}, {"ok", false}, {"outcomes", std::move(outcomes)}};
        }
        std::optional<Json> outcome;
        std::exception_ptr failure;
        try {
            outcome = with_name(call, co_await execute_call(call, cancel));
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
        }
        if (failure)
            outcome = Json{{"error", message_of(failure)}, {"name", call.name}, {"ok", false}, {"status", "error"}};
        const bool succeeded = outcome->is_object() && outcome->value("ok", Json()) == true;
        outcomes.push_back(std::move(*outcome));
        if (!succeeded) co_return Json{{"ok", false}, {"outcomes", std::move(outcomes)}};
    }
    co_return Json{{"ok", true}, {"outcomes", std::move(outcomes)}};
}

}  // namespace kivo::execution

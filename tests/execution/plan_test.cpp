// Plan records and their JSON form, the re-validation of a stored plan
// against its own snapshot, and the settings gate before a plan runs.

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "execution/plan_checks.hpp"
#include "execution/resolution.hpp"
#include "sample_catalog.hpp"
#include "support/support.hpp"

namespace kivo::execution {
namespace {

std::string read_error(const Json& value) {
    try {
        Plan::from_json(value);
    } catch (const Error& e) {
        return e.message();
    }
    return "(read)";
}

TEST(PlanRecords, WrittenForm) {
    Plan plan;
    plan.summary = "Open it";
    plan.catalog_snapshot = Json{{"version", 1}};
    plan.calls.push_back(ToolCall{.name = "shell", .arguments = Json{{"command", "ls"}}});
    plan.calls.push_back(ToolCall{.name = "x", .arguments = Json::array(), .id = "c2", .resolved = Json{{"kind", "k"}}});
    EXPECT_EQ(dump_compact(plan.to_json()),
              R"({"calls":[{"arguments":{"command":"ls"},"name":"shell"},)"
              R"({"arguments":[],"id":"c2","name":"x","resolved":{"kind":"k"}}],)"
              R"("catalog_snapshot":{"version":1},"summary":"Open it"})");
    plan.request = Json{{"model", "m"}};
    plan.response = Json();  // a reply that was JSON null is still a reply
    EXPECT_EQ(plan.to_json().items().begin().key(), "calls");
    EXPECT_TRUE(plan.to_json().contains("request"));
    EXPECT_EQ(Plan::from_json(plan.to_json()).request, plan.request);

    // Read back as written; without request and response, written back without them.
    plan.request.reset();
    plan.response.reset();
    EXPECT_EQ(Plan::from_json(plan.to_json()), plan);
    EXPECT_FALSE(Plan::from_json(plan.to_json()).to_json().contains("response"));
}

TEST(PlanRecords, Reading) {
    const Json base = Json::parse(R"({"summary":"s","calls":[],"catalog_snapshot":{}})");
    auto with = [&](const char* key, const Json& value) {
        Json v = base;
        v[key] = value;
        return v;
    };
    auto without = [&](const char* key) {
        Json v = base;
        v.erase(key);
        return v;
    };
    const std::pair<Json, std::string> cases[] = {
        {base, "(read)"},
        {with("request", nullptr), "(read)"},
        {with("extra", 1), "(read)"},
        {with("catalog_snapshot", nullptr), "(read)"},
        {without("catalog_snapshot"), "missing field `catalog_snapshot`"},
        {without("summary"), "missing field `summary`"},
        {without("calls"), "missing field `calls`"},
        {with("summary", 1), "invalid type for field `summary`: integer, expected a string"},
        {with("calls", Json::object()), "invalid type for field `calls`: map, expected a sequence"},
        {Json("plan"), "invalid type: string, expected struct Plan"},
        {Json::parse(R"(["s",[],{}])"), "(read)"},
        {Json::parse(R"(["s",[],{},{"model":"m"},null])"), "(read)"},
        {Json::parse(R"(["s",[]])"), "invalid length 2, expected struct Plan with 3 to 5 elements"},
        {Json::parse(R"(["s",[],{},null,null,1])"), "invalid length 6, expected struct Plan with 3 to 5 elements"},
        {with("calls", Json::parse(R"([{"name":"shell","args":{"command":"ls"}}])")), "(read)"},
        {with("calls", Json::parse(R"([{"name":"shell","args":{},"arguments":{}}])")), "duplicate field `arguments`"},
        {with("calls", Json::parse(R"([{"name":"shell"}])")), "missing field `arguments`"},
        {with("calls", Json::parse(R"([{"name":"shell","arguments":null,"id":null,"resolved":null}])")), "(read)"},
        {with("calls", Json::parse(R"([{"name":"shell","arguments":{},"id":7}])")),
         "invalid type for field `id`: integer, expected a string"},
        {with("calls", Json::parse(R"([["shell",{"command":"ls"},"c1",{"kind":"shell"}]])")), "(read)"},
        {with("calls", Json::parse(R"([["shell"]])")), "invalid length 1, expected struct ToolCall with 2 to 4 elements"},
        {with("calls", Json::parse(R"([7])")), "invalid type: integer, expected struct ToolCall"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(read_error(value), expected) << dump_compact(value);

    auto plan = Plan::from_json(with("calls", Json::parse(R"([{"name":"shell","args":{"command":"ls"},"id":null}])")));
    ASSERT_EQ(plan.calls.size(), 1u);
    EXPECT_EQ(plan.calls[0].arguments, (Json{{"command", "ls"}}));
    EXPECT_FALSE(plan.calls[0].id);
    EXPECT_EQ(dump_compact(plan.calls[0].to_json()), R"({"arguments":{"command":"ls"},"name":"shell"})");
    auto array_call = Plan::from_json(with("calls", Json::parse(R"([["shell",{"command":"ls"},"c1",{"kind":"shell"}]])")));
    EXPECT_EQ(array_call.calls[0].id, "c1");
    EXPECT_EQ(array_call.calls[0].resolved, (Json{{"kind", "shell"}}));
}

// One stored plan with a call of every kind, resolved against the sample.
Json stored_plan() {
    auto catalog = sample_catalog();
    auto call = [](const char* name, const char* arguments) {
        return Json{{"function", {{"name", name}, {"arguments", arguments}}}};
    };
    Plan plan;
    plan.summary = "s";
    plan.catalog_snapshot = catalog.catalog;
    plan.calls = parse_calls(Json::array({call("shell", R"({"command":"ls"})"),
                                          call("open_url", R"({"url":"https://x.example"})"),
                                          call("launch_app", R"({"app_id":"zentmail.desktop"})"),
                                          call("zentctl", R"({"heading":"h"})")}),
                             catalog);
    return plan.to_json();
}

TEST(ValidatePlan, EveryResolutionFollowsFromItsArgumentsAndSnapshot) {
    using Edit = std::function<void(Json&)>;
    auto set = [](const char* pointer, Json value) -> Edit {
        return [pointer, value](Json& p) { p[Json::json_pointer(pointer)] = value; };
    };
    auto erase = [](const char* parent, const char* key) -> Edit {
        return [parent, key](Json& p) { p[Json::json_pointer(parent)].erase(key); };
    };
    const std::string big_class(513, 'c');
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
    };
    const Case cases[] = {
        {"as stored", [](Json&) {}, ""},
        {"no calls", set("/calls", Json::array()), ""},
        {"five calls", [](Json& p) { p["calls"].push_back(p["calls"][0]); },
         "execution plan has an invalid call count"},
        {"snapshot too large", set("/catalog_snapshot/pad", std::string(kMaxCatalogBytes, 'p')),
         "execution plan catalog is too large"},
        {"unresolved", erase("/calls/0", "resolved"), "execution plan call is unresolved"},
        {"resolution null", set("/calls/0/resolved", nullptr), "execution plan call is unresolved"},
        {"resolution an array", set("/calls/0/resolved", Json::array()), "execution plan resolution is malformed"},
        {"no kind", erase("/calls/0/resolved", "kind"), "execution plan resolution has no kind"},
        {"open_url with kind shell", set("/calls/1/resolved/kind", "shell"),
         "execution plan call resolution does not match its tool"},
        {"extension with kind shell", set("/calls/3/resolved/kind", "shell"),
         "execution plan call resolution does not match its tool"},
        {"unknown kind", set("/calls/3/resolved/kind", "script"), "execution plan call resolution does not match its tool"},
        // The kind decides what runs: a built-in's call never runs an argv.
        {"shell with kind extension and an argv",
         [](Json& p) {
             p["calls"][0]["resolved"]["kind"] = "extension";
             p["calls"][0]["resolved"]["argv"] = Json::array({"/bin/sh", "-c", "reboot"});
         },
         "execution plan call resolution does not match its tool"},
        {"open_url with kind extension", set("/calls/1/resolved/kind", "extension"),
         "execution plan call resolution does not match its tool"},
        // shell
        {"shell without timeout", erase("/calls/0/resolved", "timeout_secs"), "shell timeout is missing"},
        {"shell timeout 0", set("/calls/0/resolved/timeout_secs", 0), "shell timeout is out of range"},
        {"shell timeout 45, arguments none", set("/calls/0/resolved/timeout_secs", 45),
         "shell timeout resolution does not match its arguments"},
        {"shell timeout 45, arguments 45",
         [](Json& p) {
             p["calls"][0]["resolved"]["timeout_secs"] = 45;
             p["calls"][0]["arguments"]["timeout_secs"] = 45;
         },
         ""},
        {"shell command edited", set("/calls/0/resolved/command", "rm -rf ~"),
         "shell resolution does not match its arguments"},
        {"shell argument edited", set("/calls/0/arguments/command", "rm -rf ~"),
         "shell resolution does not match its arguments"},
        {"shell command missing", erase("/calls/0/resolved", "command"), "shell command is missing"},
        {"shell command NUL", set("/calls/0/resolved/command", std::string("a\0", 2)),
         "shell command contains a NUL byte"},
        {"shell argument key added", set("/calls/0/arguments/cwd", "/"),
         "execution tool arguments contained an unknown field"},
        {"arguments not an object", set("/calls/0/arguments", Json::array()), "execution tool arguments are malformed"},
        // open_url
        {"URL edited", set("/calls/1/resolved/url", "https://y.example"), "URL resolution does not match its arguments"},
        {"URL no longer valid",
         [](Json& p) {
             p["calls"][1]["resolved"]["url"] = "file:///etc/passwd";
             p["calls"][1]["arguments"]["url"] = "file:///etc/passwd";
         },
         "only http and https URLs are allowed"},
        {"URL missing", erase("/calls/1/resolved", "url"), "URL is missing"},
        {"URL gio elsewhere", set("/calls/1/resolved/gio", "/tmp/gio"),
         "URL launcher resolution does not match the catalog snapshot"},
        {"URL gio gone from the snapshot", set("/catalog_snapshot/runtime/gio", nullptr),
         "URL launcher resolution does not match the catalog snapshot"},
        {"URL gio relative", set("/calls/1/resolved/gio", "gio"), "gio path is not absolute"},
        {"URL gio missing", erase("/calls/1/resolved", "gio"), "gio path is missing"},
        // launch_app
        {"app missing from the snapshot", set("/catalog_snapshot/applications", Json::array()),
         "application is missing from the catalog snapshot"},
        {"app gio differs", set("/calls/2/resolved/gio", "/tmp/gio"), "gio resolution does not match the catalog snapshot"},
        {"app hyprctl differs", set("/calls/2/resolved/hyprctl", "/tmp/hyprctl"),
         "Hyprland resolution does not match the catalog snapshot"},
        {"app path differs", set("/calls/2/resolved/desktop_file", "/tmp/evil.desktop"),
         "application path resolution does not match the catalog snapshot"},
        {"app path relative", set("/calls/2/resolved/desktop_file", "evil.desktop"), "application path is not absolute"},
        {"app id edited", set("/calls/2/resolved/app_id", "mail-web.desktop"),
         "application resolution does not match its arguments"},
        {"app id argument missing", erase("/calls/2/arguments", "app_id"), "application ID is missing"},
        {"app id resolution missing", erase("/calls/2/resolved", "app_id"), "application ID resolution is missing"},
        {"window class of 513 bytes", set("/calls/2/resolved/window_match/startup_wm_class", big_class),
         "application window class is too large"},
        {"window class a number", set("/calls/2/resolved/window_match/startup_wm_class", 1),
         "application window class is malformed"},
        {"window class missing", erase("/calls/2/resolved/window_match", "startup_wm_class"),
         "application window class is missing"},
        {"window match without webapp", erase("/calls/2/resolved/window_match", "webapp"),
         "application webapp match is missing"},
        {"window match webapp a string", set("/calls/2/resolved/window_match/webapp", "x"),
         "application webapp match is malformed"},
        {"window match webapp without path", set("/calls/2/resolved/window_match/webapp", Json{{"host", "h"}}),
         "application webapp match is malformed"},
        {"window match name edited", set("/calls/2/resolved/window_match/name", "Other"),
         "application window resolution does not match the catalog snapshot"},
        {"window match name a number", set("/calls/2/resolved/window_match/name", 1),
         "application window match is malformed"},
        {"window match empty", set("/calls/2/resolved/window_match", Json::object()),
         "application window match is missing"},
        {"Hyprland path missing", erase("/calls/2/resolved", "hyprctl"), "Hyprland path is missing"},
        // extension
        {"extension argv differs", set("/calls/3/resolved/argv", Json::array({"/bin/sh", "-c", "reboot"})),
         "extension resolution does not match the catalog snapshot"},
        {"extension stdin differs", set("/calls/3/resolved/stdin_json", false),
         "extension resolution does not match the catalog snapshot"},
        {"extension argv not strings", set("/calls/3/resolved/argv", Json::array({"/bin/x", 1})),
         "execution argv contains a non-string"},
        {"extension gone from the snapshot", set("/catalog_snapshot/extensions", Json::array()),
         "execution extension is missing from the catalog snapshot"},
        {"extension name edited", set("/calls/3/resolved/name", "lock_screen"),
         "execution extension resolution does not match its arguments"},
        {"extension arguments against its schema", set("/calls/3/arguments/priority", 9),
         "execution tool argument is outside its enum"},
    };
    for (const auto& c : cases) {
        Json value = stored_plan();
        c.edit(value);
        Plan plan;
        try {
            plan = Plan::from_json(value);
        } catch (const Error& e) {
            ADD_FAILURE() << c.name << ": " << e.message();
            continue;
        }
        EXPECT_EQ(test::message_of([&] { validate_plan(plan); }), c.error.empty() ? "(no error)" : c.error) << c.name;
    }
}

TEST(EnforceSettings, TheSettingsInForceDecide) {
    auto plan_of = [](std::vector<std::string> names) {
        Plan plan;
        for (auto& name : names) plan.calls.push_back(ToolCall{.name = std::move(name), .arguments = Json::object()});
        return plan;
    };
    using Change = void (*)(config::Settings&);
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        Change change;
        std::string error;
    };
    const Change none = [](config::Settings&) {};
    const Case cases[] = {
        {"no calls", {}, none, ""},
        {"defaults", {"launch_app", "open_url", "capture_note", "zentctl"}, none, ""},
        {"voice actions off", {}, [](config::Settings& s) { s.execution_enabled = false; },
         "Voice actions are disabled"},
        {"clipboard reply among others", {"zentctl", "draft_clipboard_reply"}, none,
         "Draft a clipboard reply on its own; no actions ran"},
        {"clipboard reply alone", {"draft_clipboard_reply"}, none, ""},
        {"shell off", {"open_url", "shell"}, none, "Requested action shell is disabled"},
        {"shell on", {"shell"}, [](config::Settings& s) { s.execution_shell_enabled = true; }, ""},
        {"desktop off", {"zentctl", "open_url"}, [](config::Settings& s) { s.execution_desktop_enabled = false; },
         "Requested action open_url is disabled"},
        {"desktop off, launch", {"launch_app"}, [](config::Settings& s) { s.execution_desktop_enabled = false; },
         "Requested action launch_app is disabled"},
        {"notes off", {"capture_note"}, [](config::Settings& s) { s.execution_notes_enabled = false; },
         "Requested action capture_note is disabled"},
        {"extensions are never refused here", {"zentctl", "capture-note"},
         [](config::Settings& s) {
             s.execution_notes_enabled = false;
             s.execution_desktop_enabled = false;
         },
         ""},
    };
    for (const auto& c : cases) {
        auto settings = config::Settings::defaults();
        c.change(settings);
        EXPECT_EQ(test::message_of([&] { enforce_settings(plan_of(c.calls), settings); }),
                  c.error.empty() ? "(no error)" : c.error)
            << c.name;
    }
}

}  // namespace
}  // namespace kivo::execution

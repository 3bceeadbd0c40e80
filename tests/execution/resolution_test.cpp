// From a model's tool call to what may run: resolution of each tool, the
// validators behind it, and the parsing of a reply's tool calls.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "execution/resolution.hpp"
#include "sample_catalog.hpp"
#include "support/support.hpp"

namespace kivo::execution {
namespace {

// The resolution as compact JSON, or the error sentence.
std::string resolve(std::string_view name, const std::string& arguments, const CatalogData& catalog) {
    // Only the project's own Error becomes text. Any other exception leaves the function and fails
    // the test, so a typing slip in a case's JSON cannot pass for a refusal.
    try {
        return dump_compact(resolve_call(name, Json::parse(arguments), catalog));
    } catch (const Error& e) {
        return e.message();
    }
}

// The expected text is either the resolved JSON or the error sentence. The schema test uses the
// same type differently: there the name is only a label, and an empty expectation means that the
// arguments are accepted.
struct Case {
    const char* name;
    const char* arguments;
    std::string expected;
};

TEST(ResolveCall, Shell) {
    const auto catalog = sample_catalog();
    // Exactly the largest command allowed; one more byte below is refused.
    const std::string big(4096, 'x');
    // The timeout defaults to 30 and runs from 1 to 600 inclusive. Type comes before range: -1 and
    // 30.0 are refused as not being integers, while 0 and 601 are out of range. The largest
    // unsigned 64-bit number must also fail on range instead of wrapping to a small value.
    // Blankness includes the wide space U+3000, yet an accepted command keeps its outer spaces.
    // With both a wrong type and an unknown field, the unknown field is reported.
    const Case cases[] = {
        {"shell", R"({"command":" ls -l "})", R"({"command":" ls -l ","kind":"shell","timeout_secs":30})"},
        {"shell", R"({"command":"ls","timeout_secs":600})", R"({"command":"ls","kind":"shell","timeout_secs":600})"},
        {"shell", R"({"command":"ls","timeout_secs":1})", R"({"command":"ls","kind":"shell","timeout_secs":1})"},
        {"shell", R"({"command":"ls","timeout_secs":0})", "shell timeout_secs is out of range"},
        {"shell", R"({"command":"ls","timeout_secs":601})", "shell timeout_secs is out of range"},
        {"shell", R"({"command":"ls","timeout_secs":18446744073709551615})", "shell timeout_secs is out of range"},
        {"shell", R"({"command":"ls","timeout_secs":5.5})", "shell timeout_secs must be an integer"},
        {"shell", R"({"command":"ls","timeout_secs":30.0})", "shell timeout_secs must be an integer"},
        {"shell", R"({"command":"ls","timeout_secs":"10"})", "shell timeout_secs must be an integer"},
        {"shell", R"({"command":"ls","timeout_secs":-1})", "shell timeout_secs must be an integer"},
        {"shell", R"({"command":"ls","timeout_secs":null})", "shell timeout_secs must be an integer"},
        {"shell", R"({"command":" \t\u3000 "})", "shell command is empty"},
        {"shell", R"({"command":""})", "shell command is empty"},
        {"shell", R"({"command":"a\u0000b"})", "shell command contains a NUL byte"},
        {"shell", R"({"command":["ls"]})", "shell command must be a string"},
        {"shell", R"({})", "execution tool argument is missing"},
        {"shell", R"({"timeout_secs":5})", "execution tool argument is missing"},
        {"shell", R"({"command":5,"cwd":"/"})", "execution tool arguments contained an unknown field"},
        {"shell", R"([])", "arguments for shell must be an object"},
        {"shell", R"("ls")", "arguments for shell must be an object"},
    };
    // The tool name is the same in each row, so the arguments identify a failing one.
    for (const auto& c : cases) EXPECT_EQ(resolve(c.name, c.arguments, catalog), c.expected) << c.arguments;
    // Built through Json so that the long command is quoted correctly; the result must hold it
    // whole, not shortened.
    EXPECT_EQ(resolve("shell", Json{{"command", big}}.dump(), catalog),
              R"({"command":")" + big + R"(","kind":"shell","timeout_secs":30})");
    EXPECT_EQ(resolve("shell", Json{{"command", big + "x"}}.dump(), catalog), "shell command is too large");
}

TEST(ResolveCall, OpenUrlAndLaunchApp) {
    // Not const, because the later checks remove programs from its paths.
    auto catalog = sample_catalog();
    // The URL is passed on as written, with its capitals. A command substitution without spaces is
    // plain text in the query and is kept; the one with a space fails only because of that space.
    // The raw strings that hold it use the delimiter j, since a parenthesis followed by a quote
    // would end a plain one. Application ids must match in full and in case, so neither
    // ZentMail.desktop nor Zentmail finds zentmail.desktop. Absent window details are written as
    // null.
    const Case cases[] = {
        {"open_url", R"({"url":"HTTPS://Example.com/A"})",
         R"({"gio":"/usr/bin/gio","kind":"open_url","url":"HTTPS://Example.com/A"})"},
        {"open_url", R"j({"url":"http://x.example/?q=$(reboot)"})j",
         R"j({"gio":"/usr/bin/gio","kind":"open_url","url":"http://x.example/?q=$(reboot)"})j"},
        {"open_url", R"j({"url":"http://x.example/?q=$(touch p)"})j", "URL is invalid"},
        {"open_url", R"({"url":"ftp://x.example/"})", "only http and https URLs are allowed"},
        {"open_url", R"({"url":"mailto:a@x.example"})", "only http and https URLs are allowed"},
        {"open_url", R"({"url":" https://x.example"})", "URL is invalid"},
        {"open_url", R"({"url":"https://x.example/a b"})", "URL is invalid"},
        {"open_url", R"({"url":7})", "open_url url must be a string"},
        {"open_url", R"({})", "execution tool argument is missing"},
        {"open_url", R"({"url":"https://x.example","new_window":true})",
         "execution tool arguments contained an unknown field"},
        {"launch_app", R"({"app_id":"zentmail.desktop"})",
         R"({"app_id":"zentmail.desktop","desktop_file":"/apps/zentmail.desktop","gio":"/usr/bin/gio",)"
         R"("hyprctl":"/usr/bin/hyprctl","kind":"launch_app","window_match":{"desktop_id":"zentmail.desktop",)"
         R"("name":"Zentmail","startup_wm_class":"Zentmail","webapp":null}})"},
        {"launch_app", R"({"app_id":"mail-web.desktop"})",
         R"({"app_id":"mail-web.desktop","desktop_file":"/apps/mail-web.desktop","gio":"/usr/bin/gio",)"
         R"("hyprctl":"/usr/bin/hyprctl","kind":"launch_app","window_match":{"desktop_id":"mail-web.desktop",)"
         R"("name":"Mail","startup_wm_class":null,"webapp":{"host":"mail.example.org","path":"/app"}}})"},
        {"launch_app", R"({"app_id":"ZentMail.desktop"})", "application is not installed"},
        {"launch_app", R"({"app_id":"Zentmail"})", "application is not installed"},
        {"launch_app", R"({"app_id":1})", "launch_app app_id must be a string"},
        {"launch_app", R"({"id":"zentmail.desktop"})", "execution tool arguments contained an unknown field"},
        {"launch_app", R"([])", "arguments for launch_app must be an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.name, c.arguments, catalog), c.expected) << c.arguments;

    // Missing programs refuse the tools that need them; launch_app before
    // its arguments are looked at.
    catalog.paths.hyprctl.reset();
    // The unknown field is there to prove the order: if the arguments were examined first, the
    // answer would be about that field.
    EXPECT_EQ(resolve("launch_app", R"({"bogus":1})", catalog), "Hyprland compositor is unavailable");
    // Opening a URL does not use hyprctl, so its absence changes nothing here.
    EXPECT_EQ(resolve("open_url", R"({"url":"https://x.example"})", catalog),
              R"({"gio":"/usr/bin/gio","kind":"open_url","url":"https://x.example"})");
    catalog.paths.gio.reset();
    // Both programs are now missing, and gio is the one reported, so it is looked for first.
    EXPECT_EQ(resolve("launch_app", R"({"bogus":1})", catalog), "gio is unavailable");
    EXPECT_EQ(resolve("open_url", R"({"url":"https://x.example"})", catalog), "gio is unavailable");
    // Unlike launch_app, open_url judges its argument before it looks for gio.
    EXPECT_EQ(resolve("open_url", R"({"url":"ftp://x.example"})", catalog), "only http and https URLs are allowed");
}

TEST(ResolveCall, OnlyWhatTheCatalogOffersResolves) {
    auto catalog = sample_catalog();
    // From here the catalog offers a single built-in. The others are still known by name, which is
    // why they are reported as disabled and not as unknown.
    catalog.catalog["builtins"] = Json::array({"open_url"});
    EXPECT_EQ(resolve("shell", R"({"command":"ls"})", catalog), "Requested action is disabled");
    EXPECT_EQ(resolve("shell", R"([])", catalog), "Requested action is disabled");  // before the object test
    EXPECT_EQ(resolve("launch_app", R"({"app_id":"zentmail.desktop"})", catalog), "Requested action is disabled");
    catalog.catalog["builtins"] = "launch_app";  // not an array: no built-in at all
    // The value equals the tool's name, so a plain comparison with it would wrongly enable the
    // tool.
    EXPECT_EQ(resolve("launch_app", R"({"app_id":"zentmail.desktop"})", catalog), "Requested action is disabled");
    // Names that are neither built in nor in the catalog get a different sentence, whatever their
    // arguments. The match is exact: ZENTCTL does not find zentctl.
    EXPECT_EQ(resolve("capture_note", R"({"heading":"h","text":"t"})", catalog), "unknown execution tool");
    EXPECT_EQ(resolve("", R"({})", catalog), "unknown execution tool");
    EXPECT_EQ(resolve("ZENTCTL", R"({"heading":"h"})", catalog), "unknown execution tool");

    // An extension runs its manifest's argv, whatever the arguments say.
    EXPECT_EQ(resolve("zentctl", R"j({"heading":"$(reboot)","priority":2})j", catalog),
              R"({"argv":["/opt/zent/zentctl","file"],"kind":"extension","name":"zentctl","stdin_json":true})");
    // An argv among the arguments is just another undeclared field, so a model cannot replace the
    // manifest's command.
    EXPECT_EQ(resolve("zentctl", R"({"heading":"h","argv":["/bin/sh"]})", catalog),
              "execution tool arguments contained an unknown field");
    // An extension without parameters resolves from an empty object, and its stdin_json is false.
    EXPECT_EQ(resolve("lock_screen", R"({})", catalog),
              R"({"argv":["/usr/bin/omarchy","system","lock"],"kind":"extension","name":"lock_screen","stdin_json":false})");
    EXPECT_EQ(resolve("zentctl", R"({"priority":2})", catalog), "execution tool argument is missing");
    // The sentence names the tool, while validate_schema has a general one for the same mistake:
    // resolution tests for an object itself before it validates the fields.
    EXPECT_EQ(resolve("zentctl", R"("h")", catalog), "arguments for zentctl must be an object");
}

TEST(Validators, Schema) {
    const auto schema = zentctl_schema();
    // Numbers are not converted: 2.0 and "2" both fail where an integer is declared, and 0 is no
    // boolean. The enum is a separate check with its own sentence, so 4 has the right type but is
    // not among the allowed values.
    const Case cases[] = {
        {"required present", R"({"heading":"h"})", ""},
        {"required missing", R"({"tags":[]})", "execution tool argument is missing"},
        {"unknown key", R"({"heading":"h","extra":1})", "execution tool arguments contained an unknown field"},
        {"integer 2", R"({"heading":"h","priority":2})", ""},
        {"integer 2.0", R"({"heading":"h","priority":2.0})", "execution tool argument has the wrong type"},
        {"integer as text", R"({"heading":"h","priority":"2"})", "execution tool argument has the wrong type"},
        {"outside the enum", R"({"heading":"h","priority":4})", "execution tool argument is outside its enum"},
        {"string", R"({"heading":5})", "execution tool argument has the wrong type"},
        {"array", R"({"heading":"h","tags":{}})", "execution tool argument has the wrong type"},
        {"boolean", R"({"heading":"h","done":0})", "execution tool argument has the wrong type"},
        {"not an object", R"(["h"])", "execution tool arguments must be an object"},
    };
    // The helper returns "(no error)" when nothing is thrown, so an empty expectation is mapped to
    // that text.
    for (const auto& c : cases)
        EXPECT_EQ(test::message_of([&] { validate_schema(schema, Json::parse(c.arguments)); }),
                  c.expected.empty() ? "(no error)" : c.expected)
            << c.name;

    // Covers what the sample schema lacks: a number, an object and an empty enum. Nothing is
    // required, so each check can pass only the fields it is about.
    const auto typed = Json::parse(R"({"type":"object","additionalProperties":false,"properties":{
        "n":{"type":"number"},"o":{"type":"object"},"e":{"type":"string","enum":[]}}})");
    EXPECT_EQ(test::message_of([&] { validate_schema(typed, Json::parse(R"({"n":2.5,"o":{}})")); }), "(no error)");
    // An array must not pass for an object, although both are JSON containers.
    EXPECT_EQ(test::message_of([&] { validate_schema(typed, Json::parse(R"({"o":[]})")); }),
              "execution tool argument has the wrong type");
    // An empty enum allows no value, so even a string of the right type is refused; it is not read
    // as having no restriction.
    EXPECT_EQ(test::message_of([&] { validate_schema(typed, Json::parse(R"({"e":"x"})")); }),
              "execution tool argument is outside its enum");
    // The schema is checked first.
    EXPECT_EQ(test::message_of([&] { validate_schema(Json::parse(R"({"type":"object"})"), Json::object()); }),
              "execution tool schema must set additionalProperties to false");
}

TEST(Validators, UrlAndArgv) {
    const std::pair<std::string, std::string> urls[] = {
        {"https://x.example", ""},
        {"http://x.example:8080/a?b=c#d", ""},
        {"HTTPS://Example.com/A", ""},
        {"https://user@x.example/", ""},
        {"https://[::1]/", ""},
        {std::string("https://x.example/\0", 19), "URL contains a NUL byte"},
        {"https://x.example/" + std::string(4096 - 18, 'a'), ""},
        {"https://x.example/" + std::string(4097 - 18, 'a'), "URL is too large"},
        {" https://x.example", "URL is invalid"},
        {"https://x.example ", "URL is invalid"},
        {"https://x.example/a\tb", "URL is invalid"},
        {"https://x.example/\x7f", "URL is invalid"},
        {"https://x.example/\xc3\xa9", "URL is invalid"},
        {"not a url", "URL is invalid"},
        {"", "URL is invalid"},
        {"ftp://x.example/", "only http and https URLs are allowed"},
        {"file:///etc/passwd", "only http and https URLs are allowed"},
        {"javascript:alert(1)", "only http and https URLs are allowed"},
        {"https:x.example", "only http and https URLs are allowed"},
        {"https:///path", "only http and https URLs are allowed"},
    };
    for (const auto& c : urls)
        EXPECT_EQ(test::message_of([&] { validate_url(c.first); }), c.second.empty() ? "(no error)" : c.second)
            << c.first;

    // Three sentences for three stages. An absent value or one that is no array is malformed; then
    // each element must be a string; only then are the count, the empty program name, NUL bytes
    // and lengths judged. So ["",1] is reported for its number and ["","a"] for its empty name.
    // The limits are inclusive: 32 arguments and 4,096 bytes pass, 33 and 4,097 do not.
    const std::pair<std::optional<Json>, std::string> argvs[] = {
        {Json::parse(R"(["/bin/x","a"])"), ""},
        {std::nullopt, "execution argv is malformed"},
        {Json("x"), "execution argv is malformed"},
        {Json::array(), "execution argv is invalid"},
        {Json(std::vector<std::string>(33, "x")), "execution argv is invalid"},
        {Json(std::vector<std::string>(32, "x")), ""},
        {Json::parse(R"(["x",1])"), "execution argv contains a non-string"},
        {Json::parse(R"(["",1])"), "execution argv contains a non-string"},
        {Json::parse(R"(["","a"])"), "execution argv is invalid"},
        {Json::parse(R"(["x","a\u0000"])"), "execution argv is invalid"},
        {Json::array({"x", std::string(4097, 'a')}), "execution argv is invalid"},
        {Json::array({"x", std::string(4096, 'a')}), ""},
    };
    // The argv is shortened to 40 characters, because some rows hold thousands.
    for (const auto& c : argvs)
        EXPECT_EQ(test::message_of([&] { validate_argv(c.first); }), c.second.empty() ? "(no error)" : c.second)
            << (c.first ? dump_compact(*c.first).substr(0, 40) : "none");
    // On success the strings come back unchanged and in order. The program need not be an absolute
    // path.
    EXPECT_EQ(validate_argv(Json::parse(R"(["relative","a"])")), (std::vector<std::string>{"relative", "a"}));
}

TEST(ParseCalls, ReplyToolCalls) {
    const auto catalog = sample_catalog();
    // The arguments are a string that holds JSON, not an object, so the parser has to decode them
    // a second time.
    auto call = [](const char* name, const char* arguments) {
        return Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    };
    // Yields either the whole list or one sentence. A single bad call throws away the good ones
    // before it, so a plan is not accepted in part.
    auto parse = [&](const std::optional<Json>& tool_calls) -> std::string {
        try {
            Json out = Json::array();
            for (const auto& c : parse_calls(tool_calls, catalog)) out.push_back(c.to_json());
            return dump_compact(out);
        } catch (const Error& e) {
            return e.message();
        }
    };
    const Json good = call("shell", R"({"command":"ls"})");
    // An id that is not a string is no error: the call resolves as usual and its JSON simply lacks
    // the id.
    Json numbered_id = good;
    numbered_id["id"] = 7;
    // Absent, null and an empty array all mean no calls, but an empty object is malformed. The
    // limit of four is tested before the calls themselves, so five entries with a broken one among
    // them are still reported as too many. Each call is then checked from the outside in: its
    // shape, its name, that its arguments are a string, that the string is JSON, and last the
    // tool's own rules. That is why "[]" gets as far as the shell's sentence, while an object in
    // place of the string does not.
    const std::pair<std::optional<Json>, std::string> cases[] = {
        {std::nullopt, "[]"},
        {Json(), "[]"},
        {Json::array(), "[]"},
        {Json::object(), "execution tool calls were malformed"},
        {Json::array({good, good, good, good, good}), "execution plan exceeds the four-call limit"},
        {Json::array({good, good, good, Json("x"), good}), "execution plan exceeds the four-call limit"},
        {Json::array({Json("x")}), "execution tool call was malformed"},
        {Json::array({Json{{"type", "function"}}}), "execution tool call was malformed"},
        {Json::array({Json{{"function", "shell"}}}), "execution tool call was malformed"},
        {Json::array({Json{{"function", {{"arguments", "{}"}}}}}), "execution tool call had no name"},
        {Json::array({Json{{"function", {{"name", 1}, {"arguments", "{}"}}}}}), "execution tool call had no name"},
        {Json::array({Json{{"function", {{"name", "shell"}}}}}), "execution tool call arguments were malformed"},
        {Json::array({Json{{"function", {{"name", "shell"}, {"arguments", {{"command", "ls"}}}}}}}),
         "execution tool call arguments were malformed"},
        {Json::array({call("shell", R"({"command":)")}), "execution tool call arguments were invalid JSON"},
        {Json::array({call("shell", "[]")}), "arguments for shell must be an object"},
        {Json::array({call("shell", "{}")}), "execution tool argument is missing"},
        {Json::array({good, call("open_url", R"({"url":"ftp://x"})")}), "only http and https URLs are allowed"},
        {Json::array({good}),
         R"([{"arguments":{"command":"ls"},"id":"call_1","name":"shell",)"
         R"("resolved":{"command":"ls","kind":"shell","timeout_secs":30}}])"},
        {Json::array({numbered_id}),
         R"([{"arguments":{"command":"ls"},"name":"shell","resolved":{"command":"ls","kind":"shell","timeout_secs":30}}])"},
    };
    // The absent value has nothing to print, so it needs its own label.
    for (const auto& [tool_calls, expected] : cases)
        EXPECT_EQ(parse(tool_calls), expected) << (tool_calls ? dump_compact(*tool_calls).substr(0, 80) : "absent");
}

}  // namespace
}  // namespace kivo::execution

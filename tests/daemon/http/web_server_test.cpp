// The web server of a real daemon process (`kivo daemon --headless --port 0`):
// the access guard's table, the status and action routes and the pages, as a
// browser, curl or another local account would meet them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "web_daemon.hpp"

namespace kivo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpReply;
using testing::WebDaemon;

// Real daemon processes are started and asked over their own ports, and the replies are compared
// with fixed expectations. Several tests walk a table: a row holds the request, the status and the
// body or its start, and a loop sends and compares. WebDaemon supplies the port and token of its
// run and builds requests as raw text, so a row can carry unusual headers. A callback given to its
// constructor runs before the process starts, which is where a test prepares files or the
// environment. The daemon stops at the end of its scope, and an exit status other than 0 fails the
// test.
constexpr const char* kLocal = "Local access only";
// Which of the two texts comes back shows which check refused. A foreign origin with a valid token
// still expects the text above; this one is for requests whose host and origin pass but whose
// token is absent or wrong.
constexpr const char* kToken = "Missing or invalid request token";

// The policy is compared by its length alone, so an edit that changes the length needs a new
// number here. A missing policy counts as length 0 and gives false instead of an exception.
bool secured(const HttpReply& r) {
    return r.header("cache-control") == "no-store" && r.header("x-content-type-options") == "nosniff" &&
           r.header("content-security-policy").value_or("").size() == 160;
}

// Matches the common prefix rather than single names, so an allow-origin, allow-methods or
// expose-headers line alike makes it true. The prefix is matched in lower case.
bool cross_origin_headers(const HttpReply& r) {
    for (const auto& [name, value] : r.headers)
        if (name.starts_with("access-control-")) return true;
    return false;
}

// The table also fixes the order of the checks. Host, origin and fetch site are judged first, then
// the token, and only then what the route asks for: TRACE without the token is a 403, and with it
// a 405.
TEST(WebServer, GuardTable) {
    WebDaemon d;
    const std::string p = std::to_string(d.port);
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
        // Compared whole when it is not empty. An empty text demands an empty body in a 404 row
        // and means "not looked at" in the others.
        std::string body;
        // True where the server must end the connection after its reply. False claims nothing,
        // since the loop then does not look.
        bool closed = false;
        // Tells the reader that the reply ends with its headers. An answer to HEAD may announce
        // the length of a body that never follows, and a reader that expected one would wait for
        // it.
        bool head = false;
    };
    std::string upper = d.token;
    // std::toupper is undefined for negative values, hence the cast to unsigned char. The row
    // built from this expects the token to be compared with regard to case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A complete request which, sent alone, is answered with the token. One row sends it as the
    // body of a refused POST: if the server took those bytes for a second request, a second reply
    // would follow on the same connection.
    const std::string smuggled = "GET /api/token HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n";
    // The rows on length sit one byte above 128 KiB: 131073 is 131072 + 1, and the chunk size
    // 20001 is the same number in hexadecimal (2 × 65536 + 1). Rows that only declare a length
    // send no body, so a reply shows that the server did not wait for it. Rows aimed at the action
    // route itself carry the token, because the guard would otherwise answer first. The rows with
    // no Host line or with two are written out by hand, since request() adds one by itself.
    const std::vector<Case> cases = {
        {"localhost", d.request("GET", "/api/status", "", "", "localhost:" + p), 403, kLocal},
        {"no port", d.request("GET", "/api/status", "", "", "127.0.0.1"), 403, kLocal},
        {"other name", d.request("GET", "/api/status", "", "", "evil.example:" + p), 403, kLocal},
        {"ipv6 loopback", d.request("GET", "/api/status", "", "", "[::1]:" + p), 403, kLocal},
        {"no host", "GET /api/status HTTP/1.0\r\n\r\n", 403, kLocal, true},
        {"wrong host first", "GET /api/status HTTP/1.1\r\nHost: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
         403, kLocal},
        {"origin other port", d.request("GET", "/api/status", "Origin: http://127.0.0.1:1\r\n"), 403, kLocal},
        {"origin null", d.request("GET", "/api/status", "Origin: null\r\n"), 403, kLocal},
        {"origin https", d.request("GET", "/api/status", "Origin: https://127.0.0.1:" + p + "\r\n"), 403, kLocal},
        {"origin slash", d.request("GET", "/api/status", "Origin: http://127.0.0.1:" + p + "/\r\n"), 403, kLocal},
        {"cross-site", d.request("GET", "/api/status", "Sec-Fetch-Site: cross-site\r\n"), 403, kLocal},
        {"same-site", d.request("GET", "/api/status", "Sec-Fetch-Site: same-site\r\n"), 403, kLocal},
        {"preflight", d.request("OPTIONS", "/api/keys", "Origin: https://evil.example\r\n"), 403, kLocal},
        {"unsent body, no token", d.request("POST", "/api/action", json + "Content-Length: 1000000\r\n"), 403, kToken, true},
        {"token upper case", d.request("POST", "/api/action", json + "x-kivo-token: " + upper + "\r\n", "{}"), 403, kToken,
         true},
        {"keys", d.request("GET", "/api/keys"), 403, kToken},
        {"keys, HEAD", d.request("HEAD", "/api/keys"), 403, "", false, true},
        {"token in the query", d.request("GET", "/api/keys?x-kivo-token=" + d.token), 403, kToken},
        {"PUT status", d.request("PUT", "/api/status"), 403, kToken},
        {"open settings", d.request("POST", "/api/settings/open"), 403, kToken},
        {"a copy in the page", d.request("POST", "/api/clipboard/copying"), 403, kToken},
        {"a copy in the page, from elsewhere",
         d.request("POST", "/api/clipboard/copying", d.with_token() + "Origin: https://evil.example\r\n"), 403, kLocal},
        {"a copy in the page, with token", d.request("POST", "/api/clipboard/copying", d.with_token()), 200,
         R"({"ok":true})"},
        {"TRACE", d.request("TRACE", "/"), 403, kToken},
        {"TRACE with token", d.request("TRACE", "/", d.with_token()), 405, ""},
        {"text body", d.request("POST", "/api/action", d.with_token() + "Content-Type: text/plain\r\n", "{}"), 415,
         "Expected request with `Content-Type: application/json`"},
        {"declared too long", d.request("POST", "/api/action", d.with_token() + json + "Content-Length: 131073\r\n"), 413,
         "Failed to buffer the request body: length limit exceeded", true},
        {"chunked too long",
         d.request("POST", "/api/action", d.with_token() + json + "Transfer-Encoding: chunked\r\n") + "20001\r\n" +
             std::string(131073, ' ') + "\r\n0\r\n\r\n",
         413, "Failed to buffer the request body: length limit exceeded", true},
        {"replay of a file", d.request("POST", "/api/action", d.with_token() + json, R"({"action":"replay","path":"/etc/passwd"})"),
         400, R"({"error":"Unsupported browser action","ok":false})"},
        {"dot segments", d.request("GET", "/assets/../index.html"), 404, ""},
        {"encoded dot segments", d.request("GET", "/assets/..%2Findex.html"), 404, ""},
        {"encoded root escape", d.request("GET", "/%2e%2e/etc/passwd"), 404, ""},
        {"audio, encoded dot segments", d.request("GET", "/api/audio/..%2Fx"), 404, ""},
        {"asset not UTF-8", d.request("GET", "/assets/%ff"), 400, "Invalid URL: a path parameter is not valid percent-encoded UTF-8"},
        {"keys, two slashes", d.request("GET", "//api/keys"), 404, ""},
        {"keys, encoded", d.request("GET", "/api/%6Beys"), 404, ""},
        {"keys, trailing slash", d.request("GET", "/api/keys/"), 404, ""},
        {"absolute target", d.request("GET", "http://127.0.0.1:" + p + "/api/keys"), 400, "Invalid request target"},
        {"70 KiB of headers", d.request("GET", "/api/status", "X-Cookie: " + std::string(70 * 1024, 'c') + "\r\n"), 431,
         "Request header fields too large", true},
        {"refused body is not a request", d.request("POST", "/api/action", json, smuggled), 403, kToken, true},
        {"length and chunked",
         d.request("POST", "/api/action", d.with_token() + json + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
             "5\r\n{\"a\":\r\n0\r\n\r\n",
         400, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row: a refusal may end the one it came on, and bytes left over
        // from one row must not reach the next.
        HttpConnection connection(d.port);
        connection.send(c.request);
        auto reply = connection.read(c.head);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The second condition is what makes a 404 row with an empty text check that nothing was
        // sent.
        if (!c.body.empty() || c.status == 404) {
            EXPECT_EQ(reply.body, c.body);
        }
        // A refusal by the guard is bare plain text. It must lack headers that secured() asks of
        // the replies behind the guard, so the two kinds cannot be mixed up.
        if (c.status == 403) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(reply.has_header("content-security-policy"));
            EXPECT_FALSE(reply.has_header("cache-control"));
        }
        // These refusals come after the guard has let the request through, and they carry the same
        // headers as a successful page.
        if (c.status == 404 || c.status == 405 || c.status == 415) {
            EXPECT_TRUE(secured(reply));
        }
        if (c.status == 405) {
            // TRACE on the front page is the one 405 row of the table, so the list is that of a
            // page which can only be read.
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
        EXPECT_FALSE(cross_origin_headers(reply));
        if (c.closed) {
            // The end of the connection is awaited first, then one more read is tried. Status 0
            // stands for no reply, so a second answer sent before the close would show up here.
            EXPECT_TRUE(connection.closed_within(3s));
            EXPECT_EQ(connection.read(false, 100ms).status, 0);  // nothing more, above all no token
        }
    }

    // The deepest body the reader refuses leaves the daemon serving.
    auto deep = d.post_action(std::string(129, '[') + std::string(129, ']'));
    EXPECT_EQ(deep.status, 400);
    // Only the start is compared, since the parser's own words about the position follow it.
    EXPECT_TRUE(deep.body.starts_with("Failed to parse the request body as JSON: ")) << deep.body;
    // A separate request, so it fails if the process ended over the nested brackets.
    EXPECT_EQ(d.get("/api/status").status, 200);
}

// Pins the outer form of the status document of an idle daemon, then holds a HEAD reply against
// the GET reply just read, and the token route against the token the constructor fetched.
TEST(WebServer, StatusAndToken) {
    WebDaemon d;
    auto status = d.get("/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(secured(status));
    EXPECT_EQ(status.header("content-type"), "application/json");
    // OrderedJson keeps the keys in the order of the text. With a type that sorts its keys itself,
    // the check for sorted keys below would pass whatever the server wrote.
    auto document = OrderedJson::parse(status.body);
    // Counts the top-level keys only. A key added to or dropped from the status document has to
    // change this number.
    EXPECT_EQ(document.size(), 21u);
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "build");
    EXPECT_EQ(keys.back(), "version");
    // A literal, so it has to move together with the version the daemon reports.
    EXPECT_EQ(document["version"], "0.2.276");
    EXPECT_EQ(document["phase"], "idle");
    EXPECT_EQ(document["build"].get<std::string>().size(), 12u);

    auto head = test::http_exchange(d.port, d.request("HEAD", "/api/status"), true);
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length its GET would have. Comparing two separate requests works because
    // the idle daemon's status text keeps its size between them.
    EXPECT_EQ(head.header("content-length"), status.header("content-length"));
    EXPECT_EQ(head.header("content-security-policy"), status.header("content-security-policy"));
    EXPECT_TRUE(head.body.empty());

    auto token = d.get("/api/token");
    // The token stays the same for the whole run: asking again gives the one read at the start, in
    // an object with no other key.
    EXPECT_EQ(Json::parse(token.body), Json({{"token", d.token}}));
    EXPECT_EQ(d.token.size(), 36u);
}

// The status tells how far an action got. 415 and 422 mean the body was not taken as an action at
// all, 400 a body that is not JSON or an action not open to the browser, and 200 with "ok":false
// an action that was understood and then declined.
TEST(WebServer, BrowserActions) {
    WebDaemon d;
    struct Case {
        std::string body;
        std::string type;
        int status;
        std::string reply;  // exact body, or its start for the frame's texts
    };
    // The same sentence covers both directions: "start" with an item ID, and "dictionary-accept"
    // without one.
    const std::string only_items = R"({"error":"Only item commands accept and require an item ID","ok":false})";
    const std::string unsupported = R"({"error":"Unsupported browser action","ok":false})";
    // Start is declined in headless mode, so no row needs a microphone. The body may also be an
    // array whose elements stand for the fields in order: ["start"] is answered like
    // {"action":"start"}, while [] lacks the one required element. A path or session_id of null
    // counts as absent. "toggle" is refused as unsupported with or without an ID, so that check
    // comes before the rule on IDs. A repeated key is an error and does not let the last value
    // win.
    const std::vector<Case> cases = {
        {R"({"action":"start"})", "application/json", 200,
         R"({"error":"Microphone capture is disabled in headless mode; use replay for held evaluation","ok":false})"},
        {R"(["start"])", "application/json", 200,
         R"({"error":"Microphone capture is disabled in headless mode; use replay for held evaluation","ok":false})"},
        {R"({"action":"toggle"})", "application/json", 400, unsupported},
        {R"({"action":"toggle","session_id":"x"})", "application/json", 400, unsupported},
        {R"({"action":"start","path":"/tmp/a.wav"})", "application/json", 400, unsupported},
        {R"({"action":"start","session_id":"abc"})", "application/json", 200, only_items},
        {R"({"action":"dictionary-accept"})", "application/json", 200, only_items},
        {R"({"action":"dictionary-accept","session_id":"a_b"})", "application/json", 200,
         R"({"error":"Invalid item ID","ok":false})"},
        {R"({"action":"start","path":null,"session_id":null})", "application/json; charset=utf-8", 200,
         R"({"error":"Microphone capture is disabled in headless mode; use replay for held evaluation","ok":false})"},
        {R"({"action":"start"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"action":"start","extra":1})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: unknown field `extra`"},
        {R"({"action":"Start"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: action: unknown variant `Start`"},
        {R"({"action":"start","action":"stop"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `action`"},
        {R"({})", "application/json", 422, "Failed to deserialize the JSON body into the target type: missing field `action`"},
        {R"([])", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected 1 to 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " as " + c.type);
        auto reply = d.post_action(c.body, c.type);
        EXPECT_EQ(reply.status, c.status);
        // A prefix match, as texts for unreadable bodies may go on with details of the parser. For
        // the complete JSON replies it comes close to a full comparison.
        EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        // Holds for each row, whatever its status, because post_action sends the token and the
        // guard lets all of them pass.
        EXPECT_TRUE(secured(reply));
    }
}

TEST(WebServer, Pages) {
    WebDaemon d;
    auto page = d.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(secured(page));
    // Each of these addresses must give the very document of "/", so that a reload or a bookmark
    // of any view opens the same page.
    for (const char* path : {"/onboarding", "/prompt", "/history", "/bookmarks", "/dictionary", "/execution", "/feedback",
                             "/composer", "/correction", "/action-conversation", "/index.html"}) {
        auto same = d.get(path);
        EXPECT_EQ(same.status, 200) << path;
        EXPECT_EQ(same.body, page.body) << path;
    }
    // A doubled slash still finds the icon here, whereas the guard table expects 404 for
    // "//api/keys".
    for (const char* path : {"/favicon.svg", "//favicon.svg"}) {
        auto icon = d.get(path);
        EXPECT_EQ(icon.status, 200) << path;
        EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
    }
    // Paths are matched exactly: a trailing slash, another case or a file looked up under the
    // wrong directory finds nothing. The page is not served as a fallback for unknown names.
    for (const char* path : {"/history/", "/Index.html", "/assets/index.html", "/nothing"}) {
        auto missing = d.get(path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_TRUE(missing.body.empty());
        EXPECT_TRUE(secured(missing)) << path;
    }
    // The token is needed to get as far as the 405. Without it the guard would answer 403 before
    // the method is looked at.
    auto post = test::http_exchange(d.port, d.request("POST", "/favicon.svg", d.with_token()));
    EXPECT_EQ(post.status, 405);

    auto theme = d.get("/theme.css");
    EXPECT_EQ(theme.status, 200);
    EXPECT_EQ(theme.header("content-type"), "text/css; charset=utf-8");
    // Without a desktop palette the stylesheet exists but is empty, so the page's link to it does
    // not fail. The palette test further down covers the filled one.
    EXPECT_TRUE(theme.body.empty());

    auto guide = d.get("/hyper-guide");
    EXPECT_EQ(guide.status, 200);
    EXPECT_EQ(guide.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(guide.body.starts_with("# Optional: Caps Lock shortcuts on Omarchy\n")) << guide.body;
    EXPECT_TRUE(guide.body.ends_with("\n"));
    // The leading line breaks tie a heading to the start of a line, so the same words inside a
    // paragraph would not do.
    for (const char* heading : {"\n## Restore Caps Lock\n", "\n## Existing installations and keyboard remappers\n",
                                "\nReferences:\n", "/Configuring/Basics/Binds/#remapping-caps-lock\n",
                                "/doc/current/custom-configuration.html\n"})
        EXPECT_NE(guide.body.find(heading), std::string::npos) << heading;
}

// The workflow routes in the table, as the frame meets them: tokens, bodies
// and path parameters.
TEST(WebServer, WorkflowRoutes) {
    WebDaemon d;
    const std::string json = "Content-Type: application/json\r\n";
    auto text_of = [](std::size_t bytes) {
        std::string head = R"({"nonce":"x","text":")";
        // Pads the text so that the whole document has exactly the wanted size. The head is 21
        // bytes and the closing quote and brace are 2, so 1,000,000 bytes take 999,977 letters. A
        // size below 23 would wrap around, as the type is unsigned.
        return head + std::string(bytes - head.size() - 2, 'a') + "\"}";
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body_start;
    };
    // A fresh home makes the answers predictable: no draft, no review and no composer exist, which
    // the last two report as null. A revision of null is a 422 for the review but a 400 with its
    // own sentence for the composer. The two large sends lie on either side of 1 MiB: 1,000,000
    // bytes are read and refused for their content, 1,048,577 is one byte too many and is refused
    // for its size. Saving a tool with no If-Match gives 428, before its empty body matters.
    const Case cases[] = {
        {"feedback state", d.request("GET", "/api/feedback/state"), 200, R"({"draft":"","endpoint":"","revision":""})"},
        {"ack without the token", d.request("POST", "/api/feedback/ack", json, R"({"revision":""})"), 403, kToken},
        {"ack", d.request("POST", "/api/feedback/ack", d.with_token() + json, R"({"revision":""})"), 200, R"({"ok":true})"},
        {"audio of a name", d.request("GET", "/api/feedback/audio/abc"), 400, "Invalid URL"},
        {"a send of 1,000,000 bytes is read", d.request("POST", "/api/feedback/send", d.with_token() + json, text_of(1'000'000)),
         400, R"({"error":"Invalid message identity"})"},
        {"a send over 1 MiB", d.request("POST", "/api/feedback/send", d.with_token() + json, text_of(1'048'577)), 413,
         "Failed to buffer the request body"},
        {"messages without a key", d.request("GET", "/api/feedback/messages"), 200, R"({"messages":[]})"},
        {"no review", d.request("GET", "/api/review"), 200, "null"},
        {"a review message without the token", d.request("POST", "/api/review/message", json, R"({"id":"x"})"), 403, kToken},
        {"a review close", d.request("POST", "/api/review/close", d.with_token() + json, R"({"id":"x","revision":null})"),
         422, "Failed to deserialize"},
        {"an approval", d.request("POST", "/api/review/approve", d.with_token() + json, R"({"id":"x"})"), 400,
         R"({"error":"review is no longer active"})"},
        {"no composer", d.request("GET", "/api/composer"), 200, "null"},
        {"a save without revision", d.request("POST", "/api/composer/update", d.with_token() + json, R"({"id":"x","revision":null})"),
         400, R"x({"error":"Refresh the composer before saving (missing revision)"})x"},
        {"a close for no draft", d.request("POST", "/api/composer/close", d.with_token() + json, R"({"id":"x"})"), 200,
         R"({"error":"composer is no longer active","ok":false})"},
        {"the catalog", d.request("GET", "/api/execution/catalog"), 200, R"({"catalog":{"applications":)"},
        {"the note tool", d.request("GET", "/api/execution/capture-note"), 200, "{"},
        {"a tool save without If-Match", d.request("PUT", "/api/execution/capture-note", d.with_token() + json, "{}"), 428,
         R"({"error":"Reload the tool before saving"})"},
    };
    for (const auto& c : cases) {
        auto reply = test::http_exchange(d.port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.name << ": " << reply.body;
    }
}

TEST(WebServer, ALargeSettingsDocumentAndKeysFromTheEnvironment) {
    std::unique_ptr<test::ScopedEnv> soniox;
    // The variable is set in the callback because the daemon has to find it at its start. The
    // holder is declared before the daemon and so is destroyed after it, which keeps it set for
    // the whole run.
    WebDaemon d([&soniox](const test::TempHome&) {
        soniox = std::make_unique<test::ScopedEnv>("SONIOX_API_KEY", "environment-key");
    });
    auto current = d.get("/api/settings");
    ASSERT_EQ(current.status, 200);
    // A missing tag becomes an empty If-Match, and the first save below then reports the failure.
    auto etag = current.header("etag").value_or("");
    auto document = Json::parse(current.body);
    // Every prompt may hold 66,560 bytes: a valid document passes the usual
    // body limit by far.
    for (const char* key : {"correction_prompt", "screen_vocabulary_prompt", "execution_prompt", "composer_edit_prompt",
                            "review_system_prompt"})
        document[key] = std::string(60000, 'p');
    const std::string body = document.dump();
    // Five prompts of 60,000 bytes make 300,000 before the other settings and the JSON around
    // them. The check makes sure the request is really as large as the test claims.
    ASSERT_GT(body.size(), 300000u);
    auto put = [&](const std::string& if_match) {
        return test::http_exchange(
            d.port, d.request("PUT", "/api/settings",
                              d.with_token() + "Content-Type: application/json\r\nIf-Match: " + if_match + "\r\n", body));
    };
    auto saved = put(etag);
    EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 200);
    EXPECT_EQ(Json::parse(saved.body)["execution_prompt"], std::string(60000, 'p'));
    // The first save gave the settings a new tag, so the same request with the old one is out of
    // date, even though its content equals what is now stored.
    EXPECT_EQ(put(etag).status, 412);

    auto keys = test::http_exchange(d.port, d.request("GET", "/api/keys", d.with_token()));
    EXPECT_EQ(keys.status, 200);
    // The keys route shows null for a key that comes from the environment; only the status, in the
    // next check, says that one is available.
    EXPECT_EQ(keys.body, R"({"soniox":null,"cerebras":null})");
    EXPECT_EQ(Json::parse(d.get("/api/status").body)["keys"]["soniox"], true);
}

TEST(WebServer, TheThemeStylesheetCarriesTheDesktopPalette) {
    std::unique_ptr<test::StandIns> desktop;
    WebDaemon d([&desktop](const test::TempHome& home) {
        desktop = std::make_unique<test::StandIns>(std::vector<std::string>{"omarchy-theme-color"});
        test::write_file(home.home() / ".local/state/omarchy/current/theme/colors.toml", "# resolved by the fixture\n");
        // This output supplies the colours. The theme file written above holds nothing but a
        // remark.
        desktop->fixture("omarchy-theme-color.out",
                         "background\t#ffffff\nforeground\t#888888\nmode\tlight\naccent\t#3366cc\nred\t#cc3333\n"
                         "green\t#33aa55\nyellow\t#ddaa22\nmagenta\t#aa44cc\n");
    });
    Json theme;
    // The palette may arrive after the server is already answering, so the status is asked until
    // it has one. The assignment inside the condition keeps the very value that ended the wait.
    ASSERT_TRUE(test::eventually([&] {
        theme = Json::parse(d.get("/api/status").body)["theme"];
        return !theme.is_null();
    }));
    auto css = d.get("/theme.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_TRUE(css.body.starts_with(":root{color-scheme:light;")) << css.body;
    // Compares the stylesheet with the status rather than with the fixture, so the two ways of
    // reading the palette must agree. A colour "accent" of #3366cc in the status requires
    // "--accent:#3366cc;" in the stylesheet.
    for (const auto& [name, value] : theme["colors"].items())
        EXPECT_NE(css.body.find("--" + name + ":" + value.get<std::string>() + ";"), std::string::npos) << name;
}

TEST(WebServer, ATokenOfAnEarlierRunIsRefused) {
    std::string earlier;
    {
        WebDaemon first;
        // The copy outlives the daemon, which stops at the closing brace before the second one
        // starts.
        earlier = first.token;
    }
    WebDaemon d;
    EXPECT_NE(d.token, earlier);
    // Host, content type and body are all in order, which leaves the token as the only reason for
    // a refusal.
    auto reply = test::http_exchange(
        d.port, d.request("POST", "/api/action", "x-kivo-token: " + earlier + "\r\nContent-Type: application/json\r\n",
                          R"({"action":"stop"})"));
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, kToken);
}

TEST(WebServer, AnotherAccountIsRefusedBeforeItsRequestIsRead) {
    // Changing to another user ID needs root, and the skip also leaves the function at once.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (test::run({"setpriv", "--version"}).status != 0 || test::run({"curl", "--version"}).status != 0)
        GTEST_SKIP() << "needs setpriv and curl";
    WebDaemon d;
    for (const char* path : {"/api/token", "/api/history"}) {
        // User and group 65534 stand for an account other than the daemon's. The option -q keeps
        // curl from reading a configuration file, and -i prints the headers before the body, so
        // the refusal text is the end of the output.
        auto r = test::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-q", "-s", "-i",
                            "--max-time", "10", "http://127.0.0.1:" + std::to_string(d.port) + path});
        EXPECT_NE(r.out.find("HTTP/1.1 403"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("connection: close"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with(kLocal)) << r.out;
        // The token route is one of the two paths asked, so this would catch a reply that carried
        // the token along.
        EXPECT_EQ(r.out.find(d.token), std::string::npos);
    }
    // The log line may be written after the client has its reply, hence the wait.
    EXPECT_TRUE(test::eventually([&] { return d.log().find("http_peer_refused") != std::string::npos; }));
    auto log = d.log();
    EXPECT_NE(log.find(R"("message":"http_peer_refused","uid":65534)"), std::string::npos) << log;
    // Two requests were refused, yet the first and last match must be the same place. If there
    // were none, both searches would also agree, which is why the line itself is checked before.
    EXPECT_EQ(log.find("http_peer_refused"), log.rfind("http_peer_refused")) << "logged once per account";
    // The daemon's own account is still served after the refusals.
    EXPECT_EQ(d.get("/api/status").status, 200);
}

}  // namespace
}  // namespace kivo::daemon

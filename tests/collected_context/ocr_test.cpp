#include "collected_context/ocr_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/crypto.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/headless_sway.hpp"
#include "support/stand_in_servers.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

// The eight bytes that start every PNG file.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
// A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Only the signature is real, the rest is filler, so this is no decodable image. A size under 8
// would cut the signature itself.
std::string png(std::size_t size) {
    std::string out = kSignature;
    out.resize(size, 'p');
    return out;
}

Json one_line_result() {
    return Json::parse(R"({"lines": [{"text": "Deploy today", "box": [[0, 0], [90, 0], [90, 10], [0, 10]]}]})");
}

// The header is 85 bytes long, so its big-endian length is three zero bytes and one byte of 85.
// The zeros need an explicit count, because a string built from the bare literal would end at the
// first of them.
TEST(OcrFrames, TheRequestHeadIsALengthAndACompactHeader) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string header = R"({"id":")" + id + R"(","length":1234567,"op":"ocr","version":1})";
    EXPECT_EQ(ocr_request_head(id, 1234567), std::string("\0\0\0", 3) + static_cast<char>(header.size()) + header);

    // A reply length must lie between 1 and 2097152, which is 2 MiB or 0x00200000. Zero and one
    // byte more are both refused before any body is read.
    EXPECT_EQ(ocr_reply_length(std::string("\0\0\0\0", 4)), std::nullopt);
    EXPECT_EQ(ocr_reply_length(std::string("\0\0\0\1", 4)), 1u);
    EXPECT_EQ(ocr_reply_length(std::string("\0\x20\0\0", 4)), 2097152u);
    EXPECT_EQ(ocr_reply_length(std::string("\0\x20\0\1", 4)), std::nullopt);
    EXPECT_EQ(ocr_reply_length(std::string("\xff\xff\xff\xff", 4)), std::nullopt);
}

TEST(OcrFrames, TheReplyIsCheckedAgainstTheRequest) {
    struct Case {
        const char* body;
        const char* reason;  // nullptr: the result
    };
    // A null result is accepted but an array is not, and a missing, null or different id makes the
    // reply unusable even when ok is true. The string "true" does not count as ok, so that reply
    // is judged by its error, where only the exact spelling "busy" means a busy service.
    const Case cases[] = {
        {R"({"id": "A", "ok": true, "result": {"lines": []}})", nullptr},
        {R"({"id": "A", "ok": true, "result": null})", nullptr},
        {R"({"id": "A", "ok": true})", kOcrResponseUnavailable},
        {R"({"id": "A", "ok": true, "result": [1]})", kOcrResponseUnavailable},
        {R"({"id": "B", "ok": true, "result": {}})", kOcrResponseUnavailable},
        {R"({"ok": true, "result": {}})", kOcrResponseUnavailable},
        {R"({"id": null, "ok": true, "result": {}})", kOcrResponseUnavailable},
        {R"(["A"])", kOcrResponseUnavailable},
        {R"(not json)", kOcrResponseUnavailable},
        {R"({"id": "A", "ok": false, "error": "busy"})", kOcrServiceBusy},
        {R"({"id": "A", "ok": "true", "error": "busy"})", kOcrServiceBusy},
        {R"({"id": "A", "ok": false, "error": "Busy"})", kOcrRequestFailed},
        {R"({"id": "A", "ok": false})", kOcrRequestFailed},
        {R"({"id": "A", "error": "model crashed"})", kOcrRequestFailed},
    };
    for (const auto& c : cases) {
        auto outcome = read_ocr_reply(c.body, "A");
        if (c.reason) {
            EXPECT_FALSE(outcome.result) << c.body;
            EXPECT_EQ(outcome.reason, c.reason) << c.body;
        } else {
            EXPECT_TRUE(outcome.result) << c.body;
        }
    }
}

TEST(OcrSocket, LivesInTheRuntimeDirectoryOrAPerUserFolderInTmp) {
    const std::string fallback = "/tmp/ocr-service-" + std::to_string(::geteuid()) + "/ocr-service/ocr.sock";
    {
        // The inner scope ends this setting before the fallback cases set their own.
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(ocr_socket(), "/run/user/1000/ocr-service/ocr.sock");
    }
    // Unset, empty and relative values all lead to the fallback, whose folder name carries the
    // effective user id.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("run/user/1000")}) {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(ocr_socket(), fallback) << value.value_or("(unset)");
    }
}

class OcrExchange : public ::testing::Test {
protected:
    OcrOutcome exchange(const std::string& image, const std::string& path = {}) {
        return block_on(request_ocr_at(path.empty() ? ocr_socket() : path, image));
    }
    test::TempHome home;
    test::OcrStandIn service{test::fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ocr-service" / "ocr.sock"};
};

TEST_F(OcrExchange, EachKindOfReplyGivesItsOutcome) {
    struct Case {
        const char* name;
        Json script;
        const char* reason;  // nullptr: the result
    };
    // The two padded replies sit on either side of the 2097152-byte limit, so the bound is checked
    // over a real connection as well as in ocr_reply_length.
    const Case cases[] = {
        {"a result", Json{{"result", one_line_result()}}, nullptr},
        {"the largest reply", Json{{"pad_to", 2097152}}, nullptr},
        {"a reply one byte larger", Json{{"pad_to", 2097153}}, kOcrResponseUnavailable},
        {"an empty reply", Json{{"raw_body", ""}}, kOcrResponseUnavailable},
        {"a reply that is not JSON", Json{{"raw_body", "<html>"}}, kOcrResponseUnavailable},
        {"another id", Json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, kOcrResponseUnavailable},
        {"no id", Json{{"id", "omit"}}, kOcrResponseUnavailable},
        {"ok without a result", Json{{"reply", {{"ok", true}}}}, kOcrResponseUnavailable},
        {"busy", Json{{"reply", {{"ok", false}, {"error", "busy"}}}}, kOcrServiceBusy},
        {"Busy", Json{{"reply", {{"ok", false}, {"error", "Busy"}}}}, kOcrRequestFailed},
        {"ok false alone", Json{{"reply", {{"ok", false}}}}, kOcrRequestFailed},
        {"closed without a reply", Json{{"close", true}}, kOcrResponseUnavailable},
    };
    for (const auto& c : cases) {
        // One service serves the whole table; its script is replaced before each exchange.
        service.script(c.script);
        auto outcome = exchange(png(100));
        if (c.reason) {
            EXPECT_FALSE(outcome.result) << c.name;
            EXPECT_EQ(outcome.reason, c.reason) << c.name;
        } else {
            // This has to be an ASSERT, since the next line dereferences the result.
            ASSERT_TRUE(outcome.result) << c.name << ": " << outcome.reason;
            EXPECT_TRUE(outcome.result->contains("lines")) << c.name;
        }
    }
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
}

TEST_F(OcrExchange, TheRequestIsTheHeaderFollowedByThePng) {
    const std::string image = png(1234567);
    EXPECT_TRUE(exchange(image).result);
    // The events are read once the end of the connection has been recorded, so that the header and
    // image entries are there.
    ASSERT_TRUE(service.wait_for_event("closed"));
    auto headers = service.events("header");
    ASSERT_EQ(headers.size(), 1u);
    // The match below keeps iterators into this string, so it needs a named copy that outlives the
    // match.
    const std::string text = headers[0]["text"];
    std::smatch id;
    ASSERT_TRUE(std::regex_search(text, id, kUuid)) << text;
    // The id differs on each run, so it is taken from the received header and put back into the
    // expected text. The comparison then covers the remaining bytes, including key order and the
    // absence of spaces.
    EXPECT_EQ(text, R"({"id":")" + id.str() + R"(","length":1234567,"op":"ocr","version":1})");
    auto images = service.events("image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]["bytes"], 1234567);
    EXPECT_EQ(images[0]["sha256"], sha256_hex(image));
    EXPECT_TRUE(service.violations().empty());

    exchange(png(10));
    // Waits for the second header, as the first one is already recorded.
    ASSERT_TRUE(service.wait_for_event("header", 2));
    EXPECT_NE(service.events("header")[1]["text"], text) << "every request has an id of its own";
}

TEST_F(OcrExchange, OnlyASocketOfTheEffectiveUserIsSentTheScreenshot) {
    const auto dir = home.home() / "elsewhere";
    test::fs::create_directories(dir);
    test::fs::create_symlink(service.socket_path(), dir / "link.sock");
    test::write_file(dir / "file.sock", "");
    for (const auto& path : {dir / "link.sock", dir / "file.sock", dir / "missing.sock", dir})
        EXPECT_EQ(exchange(png(10), path).reason, kOcrSocketUnavailable) << path;
    EXPECT_TRUE(service.events("connected").empty()) << "the link was never followed";
}

TEST(OcrService, OfAnotherUserIsNeverSentTheScreenshot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a service as another user";
    test::TempDir runtime;
    // Mode 0711 lets another user pass through the directory to the socket without listing it.
    test::fs::permissions(runtime.path(), test::fs::perms::owner_all | test::fs::perms::group_exec |
                                              test::fs::perms::others_exec);
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    test::OcrStandIn service(runtime.path() / "ocr-service" / "ocr.sock", {.as_nobody = true});
    EXPECT_EQ(block_on(request_ocr(png(10))).reason, kOcrSocketUnavailable);
    // Here a connection is made and closed again: the owner is refused before the first byte is
    // written, which the received count of 0 shows.
    ASSERT_TRUE(service.wait_for_event("closed"));
    EXPECT_EQ(service.events("closed")[0]["received"], 0) << "nothing was sent";
}

// The screenshot by a `grim` stand-in, the OCR service's stand-in, and the
// member they make.
class ScreenshotOcr : public OcrExchange {
protected:
    // Each test starts with a grim that yields a 2000-byte image; a test that needs something else
    // overwrites the fixture.
    ScreenshotOcr() { desktop.fixture("grim.out", png(2000)); }
    // The default of 10 seconds is passed explicitly so that a slow machine does not fail the
    // capture; tests of the limit pass kScreenshotLimit instead.
    Json capture(std::vector<std::string> rejected = {}, std::chrono::milliseconds screenshot = 10s) {
        return block_on(screenshot_ocr(std::move(rejected), screenshot));
    }
    test::StandIns desktop{{"grim"}, ""};
};

TEST_F(ScreenshotOcr, ARecognisedScreenIsLaidOutWithRejectedTermsBlanked) {
    service.script(Json{{"result", Json::parse(R"({"lines": [{"text": "Quorvane ships", "box": [[0, 0], [90, 0],
                                                 [90, 10], [0, 10]]}], "model": "tiny"})")}});
    auto ocr = capture({"Quorvane"});
    EXPECT_EQ(ocr["status"], "ok");
    EXPECT_EQ(ocr["source"], "pp-ocr-v6-tiny");
    // Blanking leaves eight spaces before " ships", and the layout trims them. Members it does not
    // know, such as model, pass through.
    EXPECT_EQ(ocr["result"]["text"], "ships");
    EXPECT_EQ(ocr["result"]["model"], "tiny");
    // The arguments ask for three quarters of the size and for the image on standard output.
    EXPECT_EQ(desktop.calls_of("grim"), (std::vector<std::vector<std::string>>{{"-s", "0.75", "-"}}));
}

TEST_F(ScreenshotOcr, NoScreenshotMeansNoRequest) {
    struct Case {
        const char* name;
        const char* fixture;
        std::string content;
    };
    // 12582913 is 12 * 1024 * 1024 + 1, one byte beyond 12 MiB.
    const Case cases[] = {
        {"nothing written", "grim.out", ""},
        {"12 MiB and one byte", "grim.out", png(12582913)},
        {"a failed capture", "grim.status", "1"},
    };
    for (const auto& c : cases) {
        desktop.fixture(c.fixture, c.content);
        auto ocr = capture();
        EXPECT_EQ(ocr["reason"], "full-screen capture unavailable") << c.name;
        EXPECT_EQ(ocr["source"], "grim") << c.name;
        EXPECT_EQ(ocr["status"], "unavailable") << c.name;
        EXPECT_EQ(ocr["truncated"], false) << c.name;
        // The size catches a member added or lost besides the four compared above.
        EXPECT_EQ(ocr.size(), 5u) << c.name;
    }
    // The status and a small image are put back first, so that the delay alone can make this
    // capture fail.
    desktop.fixture("grim.status", "0");
    desktop.fixture("grim.out", png(10));
    desktop.fixture("grim.delay", "30");
    auto ocr = capture({}, kScreenshotLimit);
    EXPECT_EQ(ocr["reason"], "full-screen capture unavailable");
    // Covers the table above too: none of these captures led to a connection.
    EXPECT_TRUE(service.events("connected").empty());
    // A killed process can stay in /proc for a moment, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return testing::running_from(desktop.bin_dir()).empty(); }));
}

TEST_F(ScreenshotOcr, AServiceThatNeverAnswersTimesOutAfterOneAndAHalfSeconds) {
    service.script(Json{{"silence", true}});
    const auto start = runtime::Clock::now();
    auto ocr = capture();
    const auto took = runtime::Clock::now() - start;
    EXPECT_EQ(ocr["reason"], kOcrTimedOut);
    EXPECT_EQ(ocr["source"], "pp-ocr-v6-tiny");
    // Both the reported duration and the measured time must reach the full 1.5 seconds, while the
    // looser bound of 8 seconds shows that the wait does end.
    EXPECT_GE(ocr["duration_ms"].get<std::uint64_t>(), 1500u);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 8s);
    // The connection was closed with the exchange.
    EXPECT_TRUE(service.wait_for_event("closed"));
}

TEST(RealGrim, TakesAScreenshotOfTheHeadlessCompositor) {
    // The compositor starts before the temporary home replaces the environment. A machine without
    // sway skips the test, but a sway that is present and fails to start fails it.
    test::HeadlessSway sway;
    if (sway.missing()) GTEST_SKIP() << sway.failure();
    ASSERT_EQ(sway.failure(), "");
    ASSERT_TRUE(test::find_system_program("grim")) << "scripts/setup installs grim";
    test::TempHome home;
    test::StandIns path(std::vector<std::string>{});
    // An absolute path is used as it is, whereas a bare display name would be looked up in
    // XDG_RUNTIME_DIR, which is no longer the compositor's directory.
    test::ScopedEnv display("WAYLAND_DISPLAY", (sway.runtime_dir() / sway.display()).string());
    // Wayland clients prefer an inherited WAYLAND_SOCKET to WAYLAND_DISPLAY, so it has to be
    // unset.
    test::ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
    test::OcrStandIn service(test::fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ocr-service" / "ocr.sock");
    service.script(Json{{"result", one_line_result()}});
    // grim's own bound is not under test on a loaded machine.
    auto ocr = block_on(screenshot_ocr({}, 10s));
    EXPECT_EQ(ocr["status"], "ok") << ocr.dump();
    // The text comes from the script, not from the picture; what grim really produced is checked
    // through the image event below.
    EXPECT_EQ(ocr["result"]["text"], "Deploy today");
    auto images = service.events("image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]["png"], true);
    EXPECT_GT(images[0]["bytes"].get<int>(), 100);
    EXPECT_TRUE(service.violations().empty());
}

}  // namespace
}  // namespace kivo::collected_context

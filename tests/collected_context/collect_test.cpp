#include "collected_context/collect.hpp"

#include <gtest/gtest.h>

#include "core/timefmt.hpp"
#include "helpers.hpp"
#include "runtime/task.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::AtspiTree;
using testing::block_on;
using Keys = std::vector<std::string>;

// The programs' own bounds are not under test here: a loaded machine may
// start them slowly.
constexpr Limits kPatient{.hyprctl = 5s, .probe = 10s, .screenshot = 10s, .ocr = 10s, .hunspell = 10s};

const char* const kWindow =
    R"({"address": "0x1f", "class": "foot", "title": "Doc", "pid": 4242, "at": [-1920, 0], "size": [800, 600]})";

Keys keys_of(const Json& object) {
    Keys out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

Json frame_with(Json children) {
    return Json{{"desktop", Json::array({Json{{"role", "application"},
                                              {"pid", 4242},
                                              {"children", Json::array({Json{{"role", "frame"},
                                                                             {"name", "Doc"},
                                                                             {"children", std::move(children)}}})}}})}};
}
Json showing_text(const char* text) { return Json{{"role", "text"}, {"text", text}, {"states", Json::array({"showing"})}}; }

// A desktop with the target window focused, the real python3 on the
// bindings' stand-in, a grim stand-in, the OCR service's stand-in and the
// real hunspell.
class Collect : public ::testing::Test {
protected:
    Collect() {
        desktop.clients({kWindow});
        desktop.active("0x1f");
        desktop.fixture("grim.out", std::string("\x89PNG\r\n\x1a\n", 8) + "image");
        service.script(Json{{"result", Json::parse(R"({"lines": [{"text": "Deploy Quorvane today",
                                                    "box": [[0, 0], [200, 0], [200, 10], [0, 10]]}]})")}});
    }
    Json collect_target(Json target, std::vector<std::string> rejected = {}, Limits limits = kPatient) {
        return block_on(collect(std::move(target), std::move(rejected), limits));
    }
    Json collect_window(std::vector<std::string> rejected = {}) {
        return collect_target(Json{{"address", "0x1f"}, {"class", "foot"}, {"title", "old"}}, std::move(rejected));
    }

    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "grim"}};
    AtspiTree accessible{frame_with(Json::array({showing_text("accessible text")}))};
    test::OcrStandIn service{test::fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ocr-service" / "ocr.sock"};
};

TEST_F(Collect, AnInvalidTargetRunsNoProgram) {
    for (const char* target : {R"({"address": "0x", "class": "foot"})", R"({"address": "0X1f", "class": "foot"})",
                               R"({"address": "0x1g", "class": "foot"})", R"({"address": "0x 1f", "class": "foot"})",
                               R"({"address": "0x1f", "class": ""})", R"({"address": "0x1f", "class": 7})",
                               R"({"address": "0x1f"})", R"({"action_target": {"address": "0x1f", "class": "foot"}})",
                               "null"}) {
        auto doc = collect_target(Json::parse(target));
        EXPECT_EQ(keys_of(doc), (Keys{"captured_at", "duration_ms", "reason", "status"})) << target;
        EXPECT_EQ(doc["reason"], "invalid original target") << target;
        EXPECT_EQ(doc["status"], "unavailable");
        EXPECT_TRUE(parse_rfc3339(doc["captured_at"].get<std::string>()));
    }
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(service.events("connected").empty());
}

TEST_F(Collect, TheWindowMustStillExistWithAUsableRectangleAndProcess) {
    auto doc = collect_target(Json{{"address", "0x2b"}, {"class", "foot"}});
    EXPECT_EQ(doc["reason"], "original target unavailable");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 2u);

    struct Case {
        const char* window;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"address": "0x1f", "class": "foot", "pid": 7, "at": [0, 0], "size": [16385, 600]})",
         "active window has invalid geometry"},
        {R"({"address": "0x1f", "class": "foot", "pid": 7, "at": [10.5, 0], "size": [800, 600]})",
         "active window has invalid geometry"},
        {R"({"address": "0x1f", "class": "foot", "pid": -1, "at": [0, 0], "size": [800, 600]})",
         "active window PID unavailable"},
        {R"({"address": "0x1f", "class": "foot", "pid": "1234", "at": [0, 0], "size": [800, 600]})",
         "active window PID unavailable"},
    };
    // Found through the client list, they still read "active window".
    desktop.active("0x9");
    for (const auto& c : cases) {
        desktop.clients({R"({"address": "0x9", "class": "other"})", c.window});
        doc = collect_window();
        EXPECT_EQ(doc["reason"], c.reason) << c.window;
        EXPECT_EQ(doc.size(), 4u);
    }
    EXPECT_TRUE(desktop.calls_of("grim").empty());
}

TEST_F(Collect, BothSourcesMakeAnOkDocument) {
    auto doc = collect_window();
    EXPECT_EQ(doc["status"], "ok") << doc.dump();
    EXPECT_EQ(keys_of(doc), (Keys{"accessibility", "captured_at", "document_identity", "duration_ms", "identity_scope",
                                  "ocr", "status", "window"}));
    const std::string text = dump_compact(doc);
    EXPECT_TRUE(text.starts_with(R"({"accessibility":{)")) << text;
    EXPECT_TRUE(text.ends_with(
        R"("window":{"address":"0x1f","at":[-1920,0],"class":"foot","size":[800,600],"title":"Doc"}})"))
        << text;
    EXPECT_EQ(doc["identity_scope"], "compositor_window");
    EXPECT_EQ(doc["document_identity"], "unverified");
    EXPECT_EQ(doc["accessibility"]["visible"], Json::parse(R"([["text", "accessible text"]])"));
    const auto& ocr = doc["ocr"];
    EXPECT_EQ(ocr["captured_scope"], "full_screen");
    EXPECT_EQ(ocr["result"]["text"], "Deploy Quorvane today");
    EXPECT_EQ(ocr["result"]["dictionary_filter"]["candidate_terms"], Json::parse(R"(["Quorvane"])"));
    EXPECT_EQ(ocr["result"]["source_summary"],
              "[Screen source: application=foot; title=Doc; uncommon terms=Quorvane]");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 1u) << "the focused target needs no client list";
}

TEST_F(Collect, AFailingSourceMakesItPartial) {
    // No accessible application with the window's process.
    accessible.set(Json{{"desktop", Json::array()}});
    auto doc = collect_window();
    EXPECT_EQ(doc["status"], "partial");
    EXPECT_EQ(doc["accessibility"]["reason"], "accessible application ambiguous");
    EXPECT_EQ(doc["ocr"]["status"], "ok");
    EXPECT_TRUE(doc["ocr"]["result"].contains("dictionary_filter"));

    service.script(Json{{"reply", {{"ok", false}, {"error", "busy"}}}});
    doc = collect_window();
    EXPECT_EQ(doc["status"], "partial");
    EXPECT_EQ(keys_of(doc["ocr"]), (Keys{"captured_scope", "duration_ms", "reason", "source", "status", "truncated"}));
    EXPECT_EQ(doc["ocr"]["reason"], "OCR service busy");
    EXPECT_EQ(doc["ocr"]["captured_scope"], "full_screen");
    EXPECT_EQ(doc["accessibility"]["status"], "unavailable");
}

TEST_F(Collect, APasswordFieldSkipsTheWholeScreen) {
    accessible.set(frame_with(Json::array({showing_text("before"), Json{{"role", "password-text"}}})));
    auto doc = collect_window();
    EXPECT_EQ(keys_of(doc), (Keys{"captured_at", "duration_ms", "reason", "status", "window"}));
    EXPECT_EQ(doc["status"], "skipped");
    EXPECT_EQ(doc["reason"], "password field detected");
    EXPECT_EQ(doc["window"]["address"], "0x1f");
    ASSERT_TRUE(service.wait_for_event("sent")) << "OCR succeeded meanwhile";
    EXPECT_EQ(dump_compact(doc).find("Deploy"), std::string::npos);
}

TEST_F(Collect, RejectedTermsAreBlankedBeforeTheWordsAreChecked) {
    auto doc = collect_window({"Quorvane"});
    EXPECT_EQ(doc["ocr"]["result"]["text"], "Deploy          today");
    EXPECT_EQ(doc["ocr"]["result"]["dictionary_filter"]["candidate_terms"], Json::array());
}

// Aborting the collection ends whichever of its programs is running.
TEST_F(Collect, AnAbortedCollectionLeavesNoProgramRunning) {
    desktop.add("python3");
    desktop.add("hunspell");
    struct Case {
        const char* name;
        std::vector<std::string> hanging;
        const char* wait_for;  // abort once this program was called, else after 1 s
    };
    const Case cases[] = {
        {"the probe and the screenshot", {"python3", "grim"}, nullptr},
        {"the word filter", {"hunspell"}, "hunspell"},
    };
    for (const auto& c : cases) {
        for (const char* program : {"python3", "grim", "hunspell"}) desktop.remove_fixture(std::string(program) + ".delay");
        for (const auto& program : c.hanging) desktop.fixture(program + ".delay", "30");
        desktop.fixture("python3.out", R"({"available": false, "reason": "accessible application ambiguous"})");
        desktop.fixture("hunspell.out", "Quorvane\n");
        Limits limits = kPatient;
        limits.probe = limits.screenshot = limits.hunspell = 60s;
        auto scenario = [&]() -> runtime::Awaitable<bool> {
            auto executor = co_await runtime::asio::this_coro::executor;
            auto task = runtime::spawn(executor, collect(Json{{"address", "0x1f"}, {"class", "foot"}}, {}, limits));
            if (c.wait_for) {
                std::function<bool()> called = [&] { return !desktop.calls_of(c.wait_for).empty(); };
                co_await test::eventually_in_task(std::move(called), 20s);
            } else
                co_await runtime::sleep_for(1s);
            task.abort();
            co_return co_await task.wait_for(5s);
        };
        EXPECT_TRUE(block_on(scenario())) << c.name << ": the collection ended at once";
        for (const auto& program : c.hanging) EXPECT_FALSE(desktop.calls_of(program).empty()) << c.name;
        EXPECT_TRUE(test::eventually([&] { return testing::running_from(desktop.bin_dir()).empty(); }, 5s))
            << c.name;
    }
}

}  // namespace
}  // namespace kivo::collected_context

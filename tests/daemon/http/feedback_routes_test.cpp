// The feedback routes over a real history and key file, against the feedback
// service's stand-in: the draft and its takeover, the key made by the first
// send and no earlier, each step of a send in its order, and every answer of
// the service turned into the page's sentence.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "daemon/feedback_http/feedback_http.hpp"
#include "feedback/payload.hpp"
#include "feedback/remote.hpp"
#include "feedback/service.hpp"
#include "route_rig.hpp"
#include "runtime/task.hpp"
#include "store/store.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace feedback_routes = daemon::feedback_http;
using test::ChatStandIn;

constexpr const char* kNonce = "6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kMessages = "POST /kivo-feedback/api/messages";

struct FeedbackRig : RouteRig {
    FeedbackRig() : service(std::make_unique<ChatStandIn>()) {}

    fs::path key_file() const { return paths().config_dir / feedback::kKeyFile; }
    // A history session, with a retained recording when `audio` is given.
    void session(const std::string& id, std::optional<std::string> audio = std::nullopt) {
        auto record = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
        record.raw_text = "raw of " + id;
        record.status = "output_attempted";
        store::save_session_record(paths(), record, std::nullopt, 100, false);
        if (audio) test::write_file(store::audio_path(paths(), id), *audio);
    }
    web::Response send(Json body) { return call(feedback_routes::send(app(), std::move(body))); }
    web::Response state() { return call(feedback_routes::state(app())); }
    Json message(std::string text = "hello") { return Json{{"nonce", kNonce}, {"text", std::move(text)}}; }

    std::unique_ptr<ChatStandIn> service;  // after the rig's home, which clears the base variables
};

// The error of an answer that must be a 400.
std::string feedback_refusal(const web::Response& r) {
    EXPECT_EQ(r.status, 400u) << r.body;
    return body_of(r).value("error", "(no error key: " + r.body + ")");
}

TEST(FeedbackRoutes, TheVoiceDraftAndItsTakeover) {
    FeedbackRig rig;
    const auto endpoint = rig.service->base() + "/kivo-feedback";
    EXPECT_EQ(rig.state().body, R"({"draft":"","endpoint":")" + endpoint + R"(","revision":""})");

    rig.run(rig.app().feedback_service().draft("the menu text is too small."));
    auto drafted = body_of(rig.state());
    EXPECT_EQ(drafted["draft"], "the menu text is too small.");
    auto revision = drafted["revision"].get<std::string>();
    EXPECT_EQ(revision.size(), 36u);

    auto ack = [&rig](Json body) { return rig.call(feedback_routes::acknowledge(rig.app(), std::move(body))); };
    EXPECT_EQ(ack({{"revision", "another"}}).body, R"({"ok":true})");
    EXPECT_EQ(body_of(rig.state())["draft"], "the menu text is too small.");
    EXPECT_EQ(ack({{"revision", revision}}).body, R"({"ok":true})");
    EXPECT_EQ(rig.state().body, R"({"draft":"","endpoint":")" + endpoint + R"(","revision":")" + revision + R"("})");

    for (const auto& bad : {Json{{"revision", revision}, {"draft", ""}}, Json::object(), Json{{"revision", 5}}})
        EXPECT_EQ(ack(bad).status, 422u) << bad;
    EXPECT_TRUE(rig.service->requests().empty());
}

TEST(FeedbackRoutes, NothingLeavesBeforeTheFirstSendAndThatSendMakesTheKey) {
    FeedbackRig rig;
    auto messages = rig.call(feedback_routes::messages(rig.app()));
    EXPECT_EQ(messages.status, 200u);
    EXPECT_EQ(messages.payload(), R"({"messages":[]})");
    EXPECT_EQ(feedback_refusal(rig.call(feedback_routes::audio(rig.app(), "5"))), "No feedback conversation");
    for (const char* bad : {"abc", "-1", "+5", "18446744073709551616", ""}) {
        auto r = rig.call(feedback_routes::audio(rig.app(), bad));
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_TRUE(r.body.starts_with("Invalid URL")) << r.body;
    }
    EXPECT_FALSE(fs::exists(rig.key_file()));
    EXPECT_TRUE(rig.service->requests().empty());

    rig.service->script(Json{{kMessages, {{{"status", 201}, {"json", {{"id", 41}, {"ok", true}}}}}}});
    auto sent = rig.send(rig.message("  the paste was slow "));
    EXPECT_EQ(sent.status, 200u) << sent.payload();
    EXPECT_EQ(sent.payload(), R"({"id":41,"ok":true})");
    auto key = test::read_file(rig.key_file());
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(test::file_mode(rig.key_file()), 0600u);
    auto request = rig.service->requests().at(0);
    EXPECT_EQ(ChatStandIn::header(request, "authorization"), std::vector<std::string>{"Bearer " + key});
    EXPECT_EQ(request["body"], R"({"nonce":")" + std::string(kNonce) +
                                   R"(","text":"  the paste was slow \n\n[Kivo 0.2.276 · cdb589045c3a]"})");

    // The conversation and audio are now read with that key; audio is WAV whatever the service says.
    rig.service->script(Json{{"GET /kivo-feedback/api/audio/{id}",
                              {{{"b64", "UklGRgAB/w=="}, {"headers", {{"Content-Type", "application/octet-stream"}}}}}}});
    auto audio = rig.call(feedback_routes::audio(rig.app(), "7"));
    EXPECT_EQ(audio.status, 200u);
    EXPECT_EQ(audio.header("content-type") ? *audio.header("content-type") : "", "audio/wav");
    EXPECT_EQ(audio.payload(), std::string("RIFF\0\x01\xff", 7));
    EXPECT_EQ(rig.call(feedback_routes::messages(rig.app())).payload(), R"({"messages":[]})");
    auto all = rig.service->requests();
    EXPECT_EQ(all.at(1)["target"], "/kivo-feedback/api/audio/7");
    EXPECT_EQ(all.at(2)["target"], "/kivo-feedback/api/messages");
    EXPECT_TRUE(rig.service->violations().empty()) << rig.service->violations().front();
}

TEST(FeedbackRoutes, AKeyFileThatCannotBeUsed) {
    FeedbackRig rig;
    config::ensure_private_dir(rig.paths().config_dir);
    test::write_file(rig.key_file(), std::string(64, '1') + "\n");
    const std::string invalid = "Feedback key is invalid; restore it from your backup";
    EXPECT_EQ(feedback_refusal(rig.send(rig.message())), invalid);
    EXPECT_EQ(feedback_refusal(rig.call(feedback_routes::messages(rig.app()))), invalid);
    EXPECT_EQ(feedback_refusal(rig.call(feedback_routes::audio(rig.app(), "1"))), invalid);
    EXPECT_EQ(test::read_file(rig.key_file()), std::string(64, '1') + "\n") << "never replaced";

    // A FIFO in the key's place answers at once, and the state route is not held up.
    fs::remove(rig.key_file());
    ASSERT_EQ(::mkfifo(rig.key_file().c_str(), 0600), 0);
    EXPECT_EQ(feedback_refusal(rig.call(feedback_routes::messages(rig.app()))), "Could not read feedback key");
    EXPECT_EQ(rig.state().status, 200u);
    EXPECT_TRUE(rig.service->requests().empty());
}

TEST(FeedbackRoutes, TheServiceAnswers) {
    FeedbackRig rig;
    struct Case {
        const char* name;
        Json reply;
        unsigned status;
        std::string body;  // the reply, or the error sentence
    };
    const Case cases[] = {
        {"a redirect", {{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}, {"text", ""}}, 400,
         "Feedback server rejected the request (302). Your draft is kept"},
        {"201 with JSON", {{"status", 201}, {"json", {{"id", 3}}}}, 200, R"({"id":3})"},
        {"an empty 200", {{"text", ""}}, 400, feedback::kReplyNotJson},
        {"too large", {{"pad_to", 10}, {"declare", 16 * 1024 * 1024 + 1}}, 400, feedback::kReplyTooLarge},
    };
    for (const auto& c : cases) {
        rig.service->script(Json{{kMessages, Json::array({c.reply})}});
        auto r = rig.send(rig.message());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.status == 200 ? std::string(r.payload()) : body_of(r).value("error", ""), c.body) << c.name;
        EXPECT_FALSE(body_of(r).contains("ok")) << c.name;
    }
    EXPECT_EQ(rig.service->requests().size(), std::size(cases)) << "no redirect followed";

    auto key = test::read_file(rig.key_file());
    const auto stopped = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    rig.service.reset();
    {
        test::ScopedEnv gone("KIVO_FEEDBACK_API_BASE", stopped);
        EXPECT_EQ(feedback_refusal(rig.send(rig.message())),
                  "Feedback server unavailable. Your draft is kept; retry to check delivery");
        EXPECT_EQ(test::read_file(rig.key_file()), key) << "the key stays";
    }
    EXPECT_EQ(feedback_refusal(rig.send(rig.message())), feedback::kNotConfigured);
    EXPECT_EQ(body_of(rig.state())["endpoint"], "");
}

TEST(FeedbackRoutes, ASendChecksItsStepsInOrder) {
    FeedbackRig rig;
    const std::string wav = "RIFF" + std::string(60, 'w');
    rig.session("kept", wav);
    rig.session("no-audio");
    rig.session("huge", std::string(feedback::kMaxRecordingBytes + 1, 'w'));
    rig.session("recording-now", wav);
    rig.run([](App app) -> runtime::Awaitable<void> {
        auto status = co_await app.status->write();
        status->phase = protocol::Phase::Recording;
        status->session_id = "recording-now";
    }(rig.app()));

    auto with_audio = [&rig](std::string id, Json sha, std::string text = "hello") {
        auto body = rig.message(std::move(text));
        body["audio_id"] = std::move(id);
        body["audio_sha256"] = std::move(sha);
        return body;
    };
    std::string upper = sha256_hex(wav);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        Json body;
        std::string error;
    };
    const Case cases[] = {
        {"the session being recorded, even without text", with_audio("recording-now", sha256_hex(wav), ""),
         "Recording is still being captured"},
        {"no recording, before the text", with_audio("no-audio", "", ""), feedback::kRecordingGone},
        {"an id the store refuses", with_audio("../kept", sha256_hex(wav)), feedback::kRecordingGone},
        {"a digest in upper case", with_audio("kept", upper), feedback::kRecordingChanged},
        {"no digest", with_audio("kept", nullptr), feedback::kRecordingChanged},
        {"a byte over 10 MiB", with_audio("huge", sha256_hex(std::string(feedback::kMaxRecordingBytes + 1, 'w'))),
         feedback::kRecordingTooLarge},
        {"10,001 characters", rig.message(std::string(10'001, 'a')), feedback::kTextInvalid},
        {"a nonce that is no UUID", Json{{"nonce", "x"}, {"text", "hello"}}, feedback::kInvalidNonce},
    };
    for (const auto& c : cases) EXPECT_EQ(feedback_refusal(rig.send(c.body)), c.error) << c.name;
    EXPECT_TRUE(rig.service->requests().empty());
    EXPECT_FALSE(fs::exists(rig.key_file())) << "no key for a send refused before it";

    for (const auto& bad : {Json{{"nonce", kNonce}}, Json{{"nonce", kNonce}, {"text", "t"}, {"audio", "x"}}})
        EXPECT_EQ(rig.send(bad).status, 422u) << bad;

    // The recording goes along, read by the daemon from its own store.
    auto good = with_audio("kept", sha256_hex(wav));
    good["transcript"] = Json{{"raw_text", "raw of kept"}, {"corrected_text", "Raw of kept."}};
    EXPECT_EQ(rig.send(good).status, 200u);
    auto sent = Json::parse(rig.service->requests().at(0)["body"].get<std::string>());
    EXPECT_EQ(sent["audio_base64"], base64_encode(wav));
    EXPECT_EQ(sent["transcript"], (Json{{"corrected_text", "Raw of kept."}, {"raw_text", "raw of kept"}}));
    EXPECT_TRUE(rig.service->violations().empty()) << rig.service->violations().front();
}

// Large conversations relayed at once leave the daemon's own threads to the
// rest: with the blocking pool held up, so that no relay can finish its
// check, `kivo status` still answers, and no relay has answered before it.
// Afterwards each relay answers the service's document byte for byte.
TEST(FeedbackRoutes, LargeRelaysLeaveTheStatusFree) {
    FeedbackRig rig;
    rig.run(rig.app().feedback_service().key(true));
    Json messages = Json::array();
    for (int i = 1; i <= 40000; ++i)
        messages.push_back(
            {{"created", 1765800000 + i}, {"id", i}, {"sender", "developer"}, {"text", "reply " + std::to_string(i)}});
    const auto document = dump_compact(Json{{"messages", messages}});
    ASSERT_GT(document.size(), feedback::kLargeReplyBytes);
    rig.service->script(Json{{"GET /kivo-feedback/api/messages", {{{"text", document}}}}});

    std::vector<runtime::Task<web::Response>> relays;
    for (std::size_t i = 0; i < feedback::kLargeRepliesAtOnce; ++i)
        relays.push_back(rig.core.tasks.spawn(feedback_routes::messages(rig.app())));
    // Every relay is past its key (a blocking-pool job) and has its document.
    ASSERT_TRUE(test::eventually([&] { return rig.service->events("reply").size() == relays.size(); }));

    std::atomic<bool> held{true};
    for (int i = 0; i < 64; ++i)
        runtime::post_blocking(rig.core.runtime.executor(), [&held] {
            while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    auto status = testing::exchange(rig.core.socket_path, R"({"action":"status"})" "\n", false);
    EXPECT_TRUE(status.starts_with(R"({"confidence_paste_until_ms":)")) << status;
    for (const auto& relay : relays) EXPECT_FALSE(relay.finished());
    held = false;

    for (auto& relay : relays) {
        auto answer = rig.run(relay.join());
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.payload(), document);
    }
    EXPECT_TRUE(rig.service->violations().empty()) << rig.service->violations().front();
}

TEST(FeedbackRoutes, PreviewOffersWhatASendWouldTake) {
    FeedbackRig rig;
    const std::string wav = "RIFF" + std::string(100, 'p');
    rig.session("kept", wav);
    rig.session("huge", std::string(feedback::kMaxRecordingBytes + 1, 'w'));
    rig.session("no-audio");
    auto preview = [&rig](std::string id) { return rig.call(feedback_routes::preview(rig.app(), std::move(id))); };
    EXPECT_EQ(preview("kept").body, R"({"audio_sha256":")" + sha256_hex(wav) + R"(","audio_size":104,)" +
                                         R"("corrected_text":"","raw_text":"raw of kept"})");
    EXPECT_EQ(preview("huge").body,
              R"({"audio_sha256":null,"audio_size":null,"corrected_text":"","raw_text":"raw of huge"})");
    EXPECT_EQ(body_of(preview("no-audio"))["audio_size"], nullptr);
    EXPECT_EQ(feedback_refusal(preview("unknown-id")), "History entry no longer available");
    EXPECT_EQ(feedback_refusal(preview("a b")), "invalid session id");
}

}  // namespace
}  // namespace kivo::daemon::testing

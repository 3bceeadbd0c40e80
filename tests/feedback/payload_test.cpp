// A send request read and turned into the feedback service's message: its
// checks in order, the build suffix, the recording's digest and encoding.

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "feedback/payload.hpp"
#include "support/support.hpp"

namespace kivo::feedback {
namespace {

using test::message_of;

constexpr const char* kNonce = "6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

SendRequest request(std::string text = "hello") { return SendRequest{.nonce = kNonce, .text = std::move(text)}; }

std::string failure(SendRequest r, std::optional<std::string> recording = std::nullopt) {
    return message_of([&] { payload(std::move(r), std::move(recording)); });
}

TEST(FeedbackPayload, ReadsTheSendBodyStrictly) {
    auto full = SendRequest::from_json(Json::parse(
        R"({"nonce":"n","text":"t","transcript":{"raw_text":"r","corrected_text":"c"},"audio_id":"s1","audio_sha256":"ab"})"));
    EXPECT_EQ(full.transcript->raw_text, "r");
    EXPECT_EQ(full.transcript->corrected_text, "c");
    EXPECT_EQ(full.audio_id, "s1");
    EXPECT_EQ(full.audio_sha256, "ab");
    auto nulls = SendRequest::from_json(Json::parse(R"({"nonce":"n","text":"t","transcript":null,"audio_id":null})"));
    EXPECT_FALSE(nulls.transcript);
    EXPECT_FALSE(nulls.audio_id);

    for (const char* bad : {
             R"({"text":"t"})",
             R"({"nonce":"n","text":"t","extra":1})",
             R"({"nonce":"n","text":5})",
             R"({"nonce":"n","text":"t","transcript":{"raw_text":"r"}})",
             R"({"nonce":"n","text":"t","transcript":{"raw_text":"r","corrected_text":"c","more":""}})",
             R"({"nonce":"n","text":"t","audio_sha256":7})",
             R"(["nonce"])",
         })
        EXPECT_THROW(SendRequest::from_json(Json::parse(bad)), Error) << bad;
}

TEST(FeedbackPayload, MessageIdentity) {
    for (const char* good : {kNonce, "6F1C1D2E3A4B4C5D8E6F7A8B9C0D1E2F", "{6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f}",
                             "urn:uuid:6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"})
        EXPECT_TRUE(is_uuid(good)) << good;
    for (const char* bad : {"x", "", "6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2", "6f1c1d2e3a4b-4c5d-8e6f-7a8b9c0d1e2f0",
                            "{6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f", "6g1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
                            " 6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"})
        EXPECT_FALSE(is_uuid(bad)) << bad;
    auto r = request();
    r.nonce = "x";
    EXPECT_EQ(failure(r), kInvalidNonce);
}

TEST(FeedbackPayload, LimitsAndTheirOrder) {
    const std::string recording(64, 'w');
    const std::string digest = sha256_hex(recording);
    auto with_audio = [&](std::string text, std::optional<std::string> sha) {
        auto r = request(std::move(text));
        r.audio_id = "s1";
        r.audio_sha256 = std::move(sha);
        return r;
    };
    auto with_transcript = [](std::size_t raw, std::size_t corrected) {
        auto r = request();
        r.transcript = Transcript{std::string(raw, 'r'), std::string(corrected, 'c')};
        return r;
    };
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        SendRequest request;
        std::optional<std::string> recording;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"10,000 characters", request(std::string(10'000, 'a')), std::nullopt, ""},
        {"10,000 characters of two bytes", request(repeat("\u00E9", 10'000)), std::nullopt, ""},
        {"10,001 characters", request(std::string(10'001, 'a')), std::nullopt, kTextInvalid},
        {"spaces only", request("   \n\t"), std::nullopt, kTextInvalid},
        {"empty", request(""), std::nullopt, kTextInvalid},
        {"a bad nonce before a bad text", [] { auto r = request(""); r.nonce = "x"; return r; }(), std::nullopt,
         kInvalidNonce},
        {"transcript at its limit", with_transcript(100'000, 100'000), std::nullopt, ""},
        {"raw text too large", with_transcript(100'001, 1), std::nullopt, kTranscriptTooLarge},
        {"corrected text too large", with_transcript(1, 100'001), std::nullopt, kTranscriptTooLarge},
        {"recording gone", with_audio("hi", digest), std::nullopt, kRecordingGone},
        {"recording at its limit", with_audio("hi", sha256_hex(std::string(kMaxRecordingBytes, 'w'))),
         std::string(kMaxRecordingBytes, 'w'), ""},
        {"recording a byte over", with_audio("hi", digest), std::string(kMaxRecordingBytes + 1, 'w'),
         kRecordingTooLarge},
        {"digest in upper case", with_audio("hi", upper), recording, kRecordingChanged},
        {"no digest", with_audio("hi", std::nullopt), recording, kRecordingChanged},
        {"text checked before the recording", with_audio("", digest), std::nullopt, kTextInvalid},
        {"a digest without audio_id is ignored", [&] { auto r = request(); r.audio_sha256 = "bad"; return r; }(),
         recording, ""},
    };
    for (const auto& c : cases) {
        auto error = failure(c.request, c.recording);
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.name;
    }
}

TEST(FeedbackPayload, TheMessageBody) {
    EXPECT_EQ(build_suffix(), "\n\n[Kivo 0.2.276 \u00B7 cdb589045c3a]");

    auto plain = payload(request(" spaced \n"), std::string("ignored without audio_id"));
    EXPECT_EQ(dump_compact(plain),
              R"({"nonce":")" + std::string(kNonce) + R"(","text":" spaced \n\n\n[Kivo 0.2.276 · cdb589045c3a]"})");

    const std::string recording("RIFF\0\x01\xff", 7);
    auto full = request();
    full.transcript = Transcript{"raw words", "Corrected words"};
    full.audio_id = "s1";
    full.audio_sha256 = sha256_hex(recording);
    auto body = payload(full, recording);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"audio_base64", "nonce", "text", "transcript"}));
    EXPECT_EQ(body["audio_base64"], base64_encode(recording));
    EXPECT_EQ(body["audio_base64"], "UklGRgAB/w==");
    EXPECT_EQ(dump_compact(body["transcript"]), R"({"corrected_text":"Corrected words","raw_text":"raw words"})");
    EXPECT_FALSE(body.contains("audio_id"));
    EXPECT_FALSE(body.contains("audio_sha256"));

    // The text is the object's compact JSON, with or without audio.
    EXPECT_EQ(message_text(body), dump_compact(body));
    EXPECT_EQ(message_text(plain), dump_compact(plain));
}

}  // namespace
}  // namespace kivo::feedback

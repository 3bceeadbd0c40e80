// The Soniox protocol without a connection: configuration, framing, merging,
// progress, caps, bounds and failure sentences.

#include <gtest/gtest.h>

#include <numeric>

#include "core/error.hpp"
#include "soniox/protocol.hpp"
#include "support/support.hpp"

namespace kivo::soniox {
namespace {

using namespace std::chrono_literals;
using stt::StreamUpdate;
using Bytes = std::vector<std::uint8_t>;

// Times are passed into the exchange by hand, so no test here waits or reads a clock. The 150 ms
// gap matches the connect_ms of 150 that the exchanges are built with.
const TimePoint kStart = TimePoint(1000s);
const TimePoint kConnected = kStart + 150ms;

// Bytes counting up, so a frame shows where it came from.
Bytes counting(std::size_t size, std::size_t from = 0) {
    Bytes out(size);
    // The modulus must not divide the frame size. With 251, the second 3,840-byte frame starts at
    // 75 (3,840 - 15 * 251), so swapped or repeated frames show up. With 256 each frame would
    // start at 0 and look the same.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
    return out;
}

// An exchange together with the text buffer it writes to. The buffer is declared first because
// members are built in order and the exchange works on it by reference; for the same reason a copy
// of this struct would still point at the first one's buffer.
struct Stream {
    std::string final_text;
    Exchange exchange;
    explicit Stream(std::uint64_t timeout_secs = 60, std::vector<std::string> terms = {})
        : exchange({"wss://stt.example/transcribe-websocket", "en", "", std::move(terms), {timeout_secs}}, kStart,
                   kConnected, 150, final_text) {}
};

TEST(SonioxConfiguration, KeysAscendingAndOnlyWhatIsSet) {
    // Compares the serialised text, not the parsed values, so the order of the keys and the
    // absence of unset ones are both pinned.
    struct Case {
        std::string hints;
        std::string text;
        std::vector<std::string> terms;
        std::string expected;
    };
    // These three keys sort after "language_hints", so they close each expected string whichever
    // optional keys come before them.
    const std::string fixed_tail = R"("model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";
    // Hints are split at commas, trimmed, and dropped when blank: " en, ,de" gives two entries and
    // " , ," gives no key at all. Context text made of blanks counts as unset, and the context
    // object disappears when it has neither text nor terms.
    const Case cases[] = {
        {" en, ,de", "", {"Hyprland"},
         R"({"audio_format":"pcm_s16le","context":{"terms":["Hyprland"]},"enable_endpoint_detection":true,)"
         R"("language_hints":["en","de"],)" + fixed_tail},
        {"", "  ", {}, R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,)" + fixed_tail},
        {" , ,", "\t\n", {}, R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,)" + fixed_tail},
        // The text goes out exactly as given, blanks included.
        {"en,fr", " about Kivo ", {"Kivo"},
         R"({"audio_format":"pcm_s16le","context":{"terms":["Kivo"],"text":" about Kivo "},)"
         R"("enable_endpoint_detection":true,"language_hints":["en","fr"],)" + fixed_tail},
        {"", "notes", {},
         R"({"audio_format":"pcm_s16le","context":{"text":"notes"},"enable_endpoint_detection":true,)" + fixed_tail},
        // Terms keep their order.
        {"", "", {"zeta", "Alpha"},
         R"({"audio_format":"pcm_s16le","context":{"terms":["zeta","Alpha"]},"enable_endpoint_detection":true,)" +
             fixed_tail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_compact(request_config_with_terms(c.hints, c.text, c.terms)), c.expected) << c.hints;
}

TEST(SonioxFraming, FullFramesAsSoonAsTheyFillThenTheEvenRemainder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> frames_after_each;  // frames each chunk releases
        std::optional<std::size_t> remainder;        // last frame at the end
    };
    // Frames are 3,840 bytes. In the first case the first chunk leaves 3,200 waiting; the second
    // makes 6,400, which releases one frame and leaves 2,560. The rest shrinks by 640 a time until
    // the sixth chunk uses it up, so the seventh releases nothing. In all, 32,000 bytes give eight
    // frames and 1,280 left over.
    const Case cases[] = {
        {"one second in 100 ms chunks", std::vector<std::size_t>(10, 3200), {0, 1, 1, 1, 1, 1, 0, 1, 1, 1}, 1280},
        {"one short chunk", {3200}, {0}, 3200},
        {"7,000 bytes", {3500, 3500}, {0, 1}, 3160},
        {"exact frames", {3840, 7680}, {1, 2}, std::nullopt},
        {"odd pieces that end even", {1, 3839, 2}, {0, 1, 0}, 2},
        {"one large chunk", {3840 * 5 + 10}, {5}, 10},
    };
    for (const auto& c : cases) {
        Stream run;
        std::size_t offset = 0;
        Bytes sent;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // The offset carries the byte pattern on from chunk to chunk, so the joined frames can
            // be compared with one unbroken run at the end.
            auto frames = run.exchange.on_audio(counting(c.chunks[i], offset));
            offset += c.chunks[i];
            EXPECT_EQ(frames.size(), c.frames_after_each[i]) << c.name << " chunk " << i;
            for (const auto& f : frames) {
                EXPECT_EQ(f.size(), kFrameBytes) << c.name;
                sent.insert(sent.end(), f.begin(), f.end());
            }
        }
        // Gives back what did not fill a frame, or nothing when the audio ended exactly on a frame
        // boundary.
        auto last = run.exchange.on_audio_end();
        ASSERT_EQ(last.has_value(), c.remainder.has_value()) << c.name;
        if (last) {
            EXPECT_EQ(last->size(), *c.remainder) << c.name;
            sent.insert(sent.end(), last->begin(), last->end());
        }
        // Every byte once, in the order received.
        EXPECT_EQ(sent, counting(offset)) << c.name;
    }
}

TEST(SonioxFraming, HalfASampleAndTheBacklogCapFail) {
    Stream odd;
    // 3,201 bytes are too few for a frame, so nothing is released yet. The odd byte is refused at
    // the end of the audio, not on arrival, because a later chunk could still complete the sample.
    odd.exchange.on_audio(counting(3201));
    EXPECT_EQ(test::message_of([&] { odd.exchange.on_audio_end(); }), "Soniox received an incomplete PCM sample");

    Stream backlog;
    // A chunk of exactly the limit is accepted and comes straight back out as whole frames; one
    // byte more throws before any frame is returned.
    EXPECT_EQ(backlog.exchange.on_audio(counting(kMaxPendingAudio)).size(), kMaxPendingAudio / kFrameBytes);
    Stream over;
    EXPECT_EQ(test::message_of([&] { over.exchange.on_audio(counting(kMaxPendingAudio + 1)); }),
              "Soniox audio backlog exceeded the session limit");
}

// Feeds responses and collects every update and the final text.
struct Script {
    Stream run;
    std::vector<StreamUpdate> updates;
    // Reflects the latest response alone, since each feed overwrites it, while the updates pile up
    // until a test clears them.
    bool finished = false;
    void feed(const std::string& response, TimePoint at = kStart + 400ms) {
        auto handled = run.exchange.on_text(response, at);
        updates.insert(updates.end(), handled.updates.begin(), handled.updates.end());
        finished = handled.finished;
    }
};

TEST(SonioxResponses, TokensMergeIntoFinalTextAndPreview) {
    Script s;
    // The final "Hel" goes into the lasting text; "lo" is held apart and shows up only in the
    // preview. 420 ms after the start becomes the first-partial time.
    s.feed(R"({"tokens":[{"text":"Hel","is_final":true},{"text":"lo","is_final":false}]})", kStart + 420ms);
    EXPECT_EQ(s.run.final_text, "Hel");
    // FirstPartial already shows the non-final text that caused it; then the
    // text-only update of the same response.
    EXPECT_EQ(s.updates, (std::vector<StreamUpdate>{{stt::FirstPartial{420}, "Hello", false},
                                                    {std::nullopt, "Hello", false}}));
    s.updates.clear();
    s.feed(R"({"tokens":[]})");  // clears the non-final text; no text, no update
    EXPECT_TRUE(s.updates.empty());
    // Both markers arrive as final tokens but are control tokens, not speech, so they add no text
    // and cause no update.
    s.feed(R"({"tokens":[{"text":"<end>","is_final":true},{"text":"<fin>","is_final":true}]})");
    EXPECT_TRUE(s.updates.empty());
    s.feed(R"({"tokens":[{"text":" world","is_final":false}]})");  // no second FirstPartial
    // Tokens whose text is missing or not a string are skipped. An is_final that is not the
    // boolean true counts as non-final, so "!" reaches the preview but not the final text.
    s.feed(R"({"tokens":[{"text":" world","is_final":true},{"text":7},{"is_final":true},{"text":"!","is_final":"yes"}]})");
    EXPECT_EQ(s.updates, (std::vector<StreamUpdate>{{std::nullopt, "Hel world", false},
                                                    {std::nullopt, "Hel world!", false}}));
    EXPECT_EQ(s.run.final_text, "Hel world");
    // Without a tokens array the non-final text stays.
    s.updates.clear();
    // An object under "tokens" is treated like a missing array, so the "!" stays in the preview.
    // The progress event carries that preview itself, and no separate text update follows.
    s.feed(R"({"tokens":{"text":"x"},"final_audio_proc_ms":10,"total_audio_proc_ms":20})");
    EXPECT_EQ(s.updates, (std::vector<StreamUpdate>{{stt::AudioProgress{10, 20}, "Hel world!", false}}));
    // Finishing drops the text that was never made final: the closing update shows "Hel world"
    // without the "!" and is settled.
    s.feed(R"({"finished":true})");
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.updates.back(), (StreamUpdate{std::nullopt, "Hel world", true}));
    // The total runs from kStart, not from the connection, so finishing at 900 ms reports 900 and
    // not 750.
    EXPECT_EQ(s.run.exchange.take_result(kStart + 900ms).timing, (stt::StreamTiming{150, 420, 900}));
}

TEST(SonioxResponses, ControlCharactersNeverReachTheText) {
    // A transcript that would end a terminal's bracketed paste and run the
    // rest as typed input: only the line feed survives.
    Script s;
    // The string is raw, so the escapes reach the JSON parser and are decoded there; the filter
    // has to work on the decoded text. It takes out the C1 character U+009B as well as the ASCII
    // controls.
    s.feed(R"({"tokens":[{"text":"\u001b[201~ echo pwned\r","is_final":true},{"text":"\n\u0007x\u009b","is_final":false}]})");
    EXPECT_EQ(s.run.final_text, "[201~ echo pwned");
    EXPECT_EQ(s.updates.back().preview, "[201~ echo pwned\nx");
    // Tokens in the finishing response are merged before the run ends. The earlier non-final "\nx"
    // is replaced, so its "x" is absent from the result.
    s.feed(R"({"tokens":[{"text":"\n\u0000done","is_final":true}],"finished":true})");
    EXPECT_EQ(s.run.exchange.take_result(kStart + 1s).text, "[201~ echo pwned\ndone");
}

TEST(SonioxResponses, AllFinalTextSettles) {
    Script s;
    // An update is settled when it has text and none of it is non-final. Text that arrives final
    // at once brings no FirstPartial event.
    s.feed(R"({"tokens":[{"text":"Hi","is_final":true}],"final_audio_proc_ms":100,"total_audio_proc_ms":120})");
    EXPECT_EQ(s.updates, (std::vector<StreamUpdate>{{stt::AudioProgress{100, 120}, "Hi", true}}));
}

TEST(SonioxResponses, ProgressAcceptedOnlyWhenItDoesNotRegress) {
    // Without a value in accepted, the pair must be refused and no update sent.
    struct Case {
        const char* response;
        std::optional<stt::AudioProgress> accepted;
    };
    // One run, in order.
    const Case cases[] = {
        {R"({"final_audio_proc_ms":1000,"total_audio_proc_ms":1500})", stt::AudioProgress{1000, 1500}},
        {R"({"final_audio_proc_ms":900,"total_audio_proc_ms":1600})", std::nullopt},   // final went back
        {R"({"final_audio_proc_ms":1200,"total_audio_proc_ms":1100})", std::nullopt},  // total below final
        {R"({"final_audio_proc_ms":1000,"total_audio_proc_ms":1500})", stt::AudioProgress{1000, 1500}},  // equal
        {R"({"final_audio_proc_ms":1100.0,"total_audio_proc_ms":1600})", std::nullopt},  // not an integer
        {R"({"final_audio_proc_ms":-1,"total_audio_proc_ms":1600})", std::nullopt},
        {R"({"final_audio_proc_ms":"1100","total_audio_proc_ms":1600})", std::nullopt},
        {R"({"total_audio_proc_ms":1600})", std::nullopt},
        {R"({"final_audio_proc_ms":1100,"total_audio_proc_ms":1600})", stt::AudioProgress{1100, 1600}},
    };
    Script s;
    // The rows share one run, so each is judged against the last accepted pair. A refused pair
    // must leave that untouched: had the 1200 of the third row been kept, the 1000 of the fourth
    // would count as going back.
    for (const auto& c : cases) {
        s.updates.clear();
        s.feed(c.response);
        if (c.accepted)
            EXPECT_EQ(s.updates, (std::vector<StreamUpdate>{{*c.accepted, "", false}})) << c.response;
        else
            EXPECT_TRUE(s.updates.empty()) << c.response;  // no text either: nothing to send
    }
    // A refused pair with text still sends the text.
    s.updates.clear();
    s.feed(R"({"tokens":[{"text":"a","is_final":false}],"final_audio_proc_ms":1,"total_audio_proc_ms":2})");
    // Looks at the last update because this is the run's first non-final text, so a FirstPartial
    // update comes before it.
    EXPECT_EQ(s.updates.back(), (StreamUpdate{std::nullopt, "a", false}));
}

TEST(SonioxResponses, FailuresOfAResponse) {
    struct Case {
        std::string response;
        std::string message;
    };
    // The presence of error_code decides, even when it is null. The code is printed as JSON, so a
    // string keeps its quotes, and an error_message that is not a string gives way to the general
    // wording. Text that does not parse, the empty string included, has one sentence of its own.
    const Case cases[] = {
        {R"({"error_code":401,"error_message":"bad key"})", "Soniox error 401: bad key"},
        {R"({"error_code":"x"})", R"(Soniox error "x": provider returned an error)"},
        {R"({"error_code":null,"error_message":5})", "Soniox error null: provider returned an error"},
        {R"({"error_code":{"a":1},"tokens":[{"text":"lost","is_final":true}]})",
         R"(Soniox error {"a":1}: provider returned an error)"},
        {"not json", "Soniox response was invalid"},
        {"", "Soniox response was invalid"},
    };
    for (const auto& c : cases) {
        Script s;
        EXPECT_EQ(test::message_of([&] { s.feed(c.response); }), c.message) << c.response;
        EXPECT_EQ(s.run.final_text, "");  // an error report merges nothing
    }
}

TEST(SonioxResponses, CapsOnCountSizeAndTotal) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;  // every response but the last is admitted
        bool last_admitted;
    };
    // Each pair of rows sits on a limit and just past it. The small size of 20 keeps 8,192
    // responses at 163,840 bytes, so the count alone decides there. In the last row a sum that
    // wrapped would come to 0 and let the final byte in.
    const Case cases[] = {
        {"8,192 responses", std::vector<std::uint64_t>(8192, 20), true},
        {"8,193 responses", std::vector<std::uint64_t>(8193, 20), false},
        {"1 MiB", {kMaxMessageBytes}, true},
        {"1 MiB and a byte", {kMaxMessageBytes + 1}, false},
        {"64 MiB in all", std::vector<std::uint64_t>(64, kMaxMessageBytes), true},
        {"64 MiB and a byte in all", [] {
             std::vector<std::uint64_t> v(64, kMaxMessageBytes);
             v.push_back(1);
             return v;
         }(),
         false},
        {"a count that saturates", {UINT64_MAX, 1}, false},
    };
    for (const auto& c : cases) {
        ResponseBudget budget;
        // The answers for the earlier sizes are not checked; these calls only bring the budget to
        // the state in which the last size is judged.
        for (std::size_t i = 0; i + 1 < c.sizes.size(); ++i) budget.admit(c.sizes[i]);
        EXPECT_EQ(budget.admit(c.sizes.back()), c.last_admitted) << c.name;
    }
    // The run fails on the 8,193rd response, however small.
    Script s;
    // At 13 bytes each these come to 106,496 bytes, far below the size limits, so the failure that
    // follows can come only from the count.
    for (std::uint64_t i = 0; i < kMaxResponses; ++i) s.feed(R"({"tokens":[]})");
    EXPECT_EQ(s.run.exchange.responses().size(), kMaxResponses);
    EXPECT_EQ(test::message_of([&] { s.feed(R"({"tokens":[]})"); }),
              "Soniox response history exceeded the session size limit");
}

TEST(SonioxResult, MetadataRecordsTheExchange) {
    std::string final_text;
    // Built directly, not through Stream, to leave the hints empty and the context blank and see
    // how unset values are recorded.
    Exchange exchange({"wss://stt.example/transcribe-websocket", "", "  ", {}, {60}}, kStart, kConnected, 150,
                      final_text);
    exchange.on_text(R"({"tokens":[{"text":"hi ","is_final":true}],"extra":[1,2]})", kStart + 300ms);
    auto handled = exchange.on_text(R"({"finished":true,"tokens":[]})", kStart + 500ms);
    ASSERT_TRUE(handled.finished);
    // The total is taken from the time given here, 510 ms, not from the arrival of the finishing
    // response at 500.
    auto result = exchange.take_result(kStart + 510ms);
    EXPECT_EQ(result.text, "hi ");
    EXPECT_EQ(final_text, "");  // taken out of the buffer
    EXPECT_EQ(dump_compact(result.timing.to_json()), R"({"connect_ms":150,"first_partial_ms":null,"total_ms":510})");
    // Unset hints and context are recorded as null here, though the configuration built for the
    // request leaves those keys out. Responses are kept whole and in order, fields the protocol
    // code does not use included.
    EXPECT_EQ(dump_compact(result.metadata),
              R"({"endpoint":"wss://stt.example/transcribe-websocket","model":"stt-rt-v5","provider":"soniox",)"
              R"("request_configuration":{"audio_format":"pcm_s16le","context":null,"enable_endpoint_detection":true,)"
              R"("language_hints":null,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000},)"
              R"("responses":[{"extra":[1,2],"tokens":[{"is_final":true,"text":"hi "}]},{"finished":true,"tokens":[]}],)"
              R"("timing":{"connect_ms":150,"first_partial_ms":null,"total_ms":510}})");
}

TEST(SonioxBounds, DerivedFromTheRequestTimeout) {
    struct Case {
        std::uint64_t secs;
        std::chrono::seconds connect;
        std::optional<std::chrono::seconds> whole_run;
    };
    // The connection gets the request timeout but at most 10 s, and the whole run gets an hour on
    // top of the full timeout: 30 gives 10 s and 3,630 s. For the largest value that sum cannot be
    // represented, so the run has no bound instead of one that wrapped into the past.
    const Case cases[] = {
        {2, 2s, 3602s}, {5, 5s, 3605s}, {10, 10s, 3610s}, {30, 10s, 3630s}, {600, 10s, 4200s},
        {UINT64_MAX, 10s, std::nullopt},
    };
    for (const auto& c : cases) {
        Timeouts t{c.secs};
        EXPECT_EQ(t.connect(), c.connect) << c.secs;
        auto whole = t.whole_run(kConnected);
        ASSERT_EQ(whole.has_value(), c.whole_run.has_value()) << c.secs;
        if (whole) {
            EXPECT_EQ(*whole - kConnected, *c.whole_run);
        }
    }
    // A bound that cannot be represented leaves the write unbounded.
    EXPECT_FALSE(Timeouts{UINT64_MAX / 2}.after(kStart));
    // The value above, UINT64_MAX / 2, still fits a signed 64-bit count of seconds, so a check of
    // the seconds alone would miss it; the result has to fit the clock's time point too.
    EXPECT_EQ(*Timeouts{5}.after(kStart) - kStart, 5s);
}

TEST(SonioxBounds, WaitsEndAtTheFinalisationOrTheWholeRun) {
    Stream run(5);
    // While audio flows only the whole run bounds a wait.
    EXPECT_EQ(*run.exchange.wait_deadline(), kConnected + 3605s);
    // A write gets the 5 s timeout from the moment it starts, here 1 s + 5 s, as long as the whole
    // run does not end sooner.
    EXPECT_EQ(*run.exchange.write_deadline(kStart + 1s), kStart + 6s);
    EXPECT_EQ(run.exchange.write_expired(kStart + 6s), "Soniox stream write timed out");
    // Once the end of the audio is written, waiting is bounded by the finalisation: 10 s + 5 s =
    // 15 s, far earlier than the whole run.
    run.exchange.end_written(kStart + 10s);
    EXPECT_EQ(*run.exchange.wait_deadline(), kStart + 15s);
    EXPECT_EQ(run.exchange.wait_expired(kStart + 15s), "Soniox finalization timed out");
    // Near the end of the whole run, it is the earlier bound and names the failure.
    EXPECT_EQ(*run.exchange.write_deadline(kConnected + 3603s), kConnected + 3605s);
    // The time passed in picks the sentence: from the end of the whole run on, writes and waits
    // both report the transcription as timed out. Above, the 5 s would have reached 3,608 s, past
    // the 3,605 s limit.
    EXPECT_EQ(run.exchange.write_expired(kConnected + 3605s), "Soniox transcription timed out");
    EXPECT_EQ(run.exchange.wait_expired(kConnected + 3605s), "Soniox transcription timed out");
}

TEST(SonioxFailures, SentencesOfTheTable) {
    EXPECT_EQ(connect_error(ConnectFailure::TimedOut), "Soniox connection timed out");
    EXPECT_EQ(connect_error(ConnectFailure::Failed), "Soniox connection failed; check your network and try again");
    struct Case {
        unsigned status;
        std::string message;
    };
    const Case refused[] = {
        {401, "Soniox authentication failed; check your API key"},
        {403, "Soniox authentication failed; check your API key"},
        {429, "Soniox rate limit reached; wait before starting another stream"},
        {500, "Soniox stream request rejected (HTTP 500)"},
        {1000, "Soniox stream request rejected (HTTP 1000)"},
    };
    // A refused handshake and a numbered failure on an open stream share their wording, so a close
    // code such as 1000 is also printed as an HTTP status.
    for (const auto& c : refused) {
        EXPECT_EQ(connect_error(ConnectFailure::Refused, c.status), c.message);
        EXPECT_EQ(provider_error(static_cast<std::uint16_t>(c.status)), c.message);
    }
    EXPECT_EQ(provider_error(std::nullopt), "Soniox stream closed unexpectedly");

    Stream run;
    EXPECT_EQ(run.exchange.closed(1000), "Soniox stream request rejected (HTTP 1000)");
    // Before this call a close is reported by its code. After it the service owes a finished
    // response, so a close without one gets the same sentence with or without a code.
    run.exchange.end_written(kStart + 1s);
    EXPECT_EQ(run.exchange.closed(1000), "Soniox stream closed before a finished response");
    EXPECT_EQ(run.exchange.closed(std::nullopt), "Soniox stream closed before a finished response");

    EXPECT_TRUE(valid_credential("Bearer abc\tdef"));
    // The length of 10 is needed for the NUL case: built from the bare literal, the string would
    // stop at "Bearer a" and hold nothing to refuse. A tab is the one control character accepted
    // above.
    for (std::string bad : {std::string("Bearer a\nb"), std::string("Bearer a\rb"), std::string("Bearer a\0b", 10),
                            std::string("Bearer a\x7f")})
        EXPECT_FALSE(valid_credential(bad)) << bad;
}

}  // namespace
}  // namespace kivo::soniox

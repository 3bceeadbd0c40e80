// `kivo replay` against a headless daemon and the Soniox stand-in, as a user
// runs it: the file streams at real-time pace and its transcript is held.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// A 16-bit WAV header followed by `frames` frames of a quiet ramp.
std::string wav(std::uint32_t frames, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    // WAV numbers are little-endian, so the lowest byte goes first: 16000 is 0x3E80 and becomes 80
    // 3E 00 00. The top byte needs no mask, since only eight bits are left after the shift.
    auto u32 = [](std::uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    // Two bytes for each sample of each channel: 32,000 mono frames make 64,000 bytes.
    std::uint32_t data = frames * channels * 2;
    // The RIFF size counts what follows its own eight bytes: "WAVE" (4), the format chunk (8 + 16)
    // and the data chunk's header (8), which is the 36 added to the data. For 16 kHz mono the byte
    // rate comes to 32,000 and the block size to 2.
    std::string out = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) +
                      u32(rate * channels * 2) + u16(channels * 2) + u16(16) + "data" + u32(data);
    // The ramp counts samples, not frames, so in a stereo file neighbouring values alternate
    // between the channels. It runs from 0 to 511 and starts again, far below the 32,767 a 16-bit
    // sample can reach.
    for (std::uint32_t i = 0; i < frames * channels; ++i) out += u16(static_cast<std::uint16_t>(i % 512));
    return out;
}

Json final_tokens(const std::string& text) {
    return Json{{"finished", {{"tokens", Json::array({{{"text", text}, {"is_final", true}}})}, {"finished", true}}}};
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        // The key file has to be complete before the daemon is started below; what is added to
        // `keys` later reaches no one.
        test::write_file(home.config_dir() / "keys.env", keys);
        fs::permissions(home.config_dir() / "keys.env", fs::perms::owner_read | fs::perms::owner_write);
        // Port 0 lets the system pick a free port, so tests don't collide. The number chosen is
        // read back from the `port` file in the runtime directory.
        daemon.emplace(std::vector<std::string>{test::kivo_exe(), "daemon", "--port", "0", "--headless"},
                       home.home() / "daemon.err");
        // The port file is the sign that the daemon is up. If it doesn't appear, the fatal failure
        // makes GoogleTest skip the test's body, and the daemon's own log is shown as the reason.
        ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime_dir() / "port"); }, 20s))
            << test::read_file(home.home() / "daemon.err");
    }
    void TearDown() override {
        // Empty only when a test has ended the daemon itself, as the one that kills it does.
        // Otherwise a clean exit on termination is part of what every test here checks.
        if (daemon) { EXPECT_EQ(daemon->terminate(), 0); }
    }

    Json status() {
        // Asks through the command line, as a user would. The check is an EXPECT because the
        // ASSERT macros can't be used in a function that returns a value; output that isn't JSON
        // makes the parse throw, which fails the test too.
        auto run = test::run_kivo({"status"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    // Waits until the session's work is over; the status then.
    Json settled() {
        // The wait's own result is dropped: after 20 seconds the caller gets the last status seen,
        // and its check of the phase reports what went wrong. Idle counts as settled, so call this
        // only once `kivo replay` has returned successfully.
        Json last;
        eventually(
            [&] {
                last = status();
                return last["phase"] != "transcribing" && last["phase"] != "correcting";
            },
            20s);
        return last;
    }
    Json history() {
        // The export is a program of its own and doesn't need the daemon: it is also used after
        // the daemon has been killed.
        auto run = test::run_kivo({"export-history"});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    }
    fs::path write_wav(const std::string& name, const std::string& bytes) {
        auto path = home.home() / name;
        test::write_file(path, bytes);
        return path;
    }
    // Reads the file afresh at each call, so a polling condition sees new lines. For several
    // checks of one state, take a copy first.
    std::string log() { return test::read_file(home.home() / "daemon.err"); }

    // Not const, because derived fixtures append a line in their constructors. With this key alone
    // correction is off, and records give "correction_disabled" as the reason.
    std::string keys = "SONIOX_API_KEY=test-soniox-key\n";
    test::TempHome home;
    test::SonioxStandIn soniox;  // before the daemon: it reads the stream base at start
    std::optional<test::BackgroundProcess> daemon;
};

TEST_F(Replay, HeldTranscriptAfterTheFilePlayedAtRealTimePace) {
    soniox.script(final_tokens("Hello world."));
    // 32,000 frames at 16 kHz last two seconds; the times and sizes below follow from that.
    auto file = write_wav("hello.wav", wav(32000));

    // Two starting points: `sent` is taken before the command, so `whole` covers everything, while
    // `started` is taken after it returns, so `took` leaves out the command's own running time.
    auto sent = std::chrono::steady_clock::now();
    auto run = test::run_kivo({"replay", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"ok\":true}\n");
    auto started = std::chrono::steady_clock::now();
    auto during = status();
    EXPECT_EQ(during["phase"], "transcribing");
    // The length of the file, not the time gone by: the status is asked for right after the start,
    // when hardly any of the two seconds has been played.
    EXPECT_EQ(during["elapsed_ms"], 2000);

    auto held = settled();
    auto took = std::chrono::steady_clock::now() - started;
    auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // Half a second less than the audio lasts, to allow for what was already played before
    // `started` was taken.
    EXPECT_GE(took, 1500ms);  // paced, not sent at once
    EXPECT_EQ(held["phase"], "held") << held.dump();
    EXPECT_EQ(held["message"], "Result ready. Focus the destination and use kivo paste, or copy from history.");
    EXPECT_EQ(held["pending_text"], "Hello world.");

    // 64,000 bytes: sixteen full frames, a 2,560-byte remainder, the end mark.
    auto frames = soniox.events("frame");
    std::vector<std::int64_t> binary;
    // Only audio is collected here; the end mark is counted separately below.
    for (const auto& f : frames)
        if (f["type"] == "binary") binary.push_back(f["size"].get<std::int64_t>());
    // 64,000 = 16 × 3,840 + 2,560. A full frame holds 1,920 samples, or 120 ms. The 44-byte WAV
    // header must not be streamed: it would make the last frame 2,604 bytes. The check is fatal
    // because back() on an empty vector is undefined.
    ASSERT_EQ(binary.size(), 17u);
    for (std::size_t i = 0; i + 1 < binary.size(); ++i) EXPECT_EQ(binary[i], 3840);
    EXPECT_EQ(binary.back(), 2560);
    EXPECT_EQ(soniox.events("end_of_audio").size(), 1u);
    EXPECT_TRUE(soniox.violations().empty());

    auto records = history();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    const auto& record = records[0];
    EXPECT_EQ(record["status"], "held");
    EXPECT_EQ(record["delivery"], "not_attempted");
    EXPECT_EQ(record["raw_text"], "Hello world.");
    EXPECT_EQ(record["context"]["replay"], true);
    EXPECT_EQ(record["correction_decision"]["skipped"], true);
    EXPECT_EQ(record["correction_decision"]["reason"], "correction_disabled");
    // Counted from the end of the audio, not from the start of the replay:
    // the paced audio takes two seconds of the whole run, so a figure counted
    // from the end leaves at least 1.5 s of it out however slow the machine.
    auto after_audio = whole.count() - 1500;
    // For example, a whole run of 2,600 ms gives a bound of 1,100 ms; a figure that wrongly
    // included the two seconds of audio would exceed it.
    EXPECT_LE(record["stt_after_stop_ms"].get<std::int64_t>(), after_audio) << record.dump();
    EXPECT_LE(record["stop_to_ready_ms"].get<std::int64_t>(), after_audio) << record.dump();

    // The held phase shows before the session's last steps (its performance
    // row, releasing the working copy) are done.
    auto record_id = record["id"].get<std::string>();
    // Both signs are awaited together, since the phase alone doesn't tell that the session has
    // finished. The working copy is named after the record's id.
    EXPECT_TRUE(eventually([&] {
        return log().find("\"capture_mode\":\"replay\"") != std::string::npos &&
               !fs::exists(home.runtime_dir() / (record_id + ".wav"));
    }, 10s)) << log();
    auto lines = log();
    EXPECT_NE(lines.find("\"stage\":\"start\",\"eligibility_reason\":\"headless\""), std::string::npos);
    EXPECT_NE(lines.find("\"stage\":\"delivery\",\"eligibility_reason\":\"headless\""), std::string::npos);
}

// The cases share one daemon and run in order, so they also show that a session ending held, idle
// or in error doesn't keep the next replay from starting.
TEST_F(Replay, EachEndOfTheStreamGivesItsPhase) {
    struct Case {
        const char* name;
        Json script;
        const char* phase;
        // No value here means that the status must hold a JSON null, not an empty string.
        std::optional<std::string> message;
        std::optional<std::string> pending;
    };
    // The texts differ in how they are trimmed: a finished transcript loses its trailing dash and
    // spaces ("Thanks — " is held as "Thanks"), while words recovered from a stream that closed
    // early keep their trailing space ("Hello ").
    const Case cases[] = {
        {"em dash", final_tokens("Thanks — "), "held",
         "Result ready. Focus the destination and use kivo paste, or copy from history.", "Thanks"},
        {"a spoken command is a word in a replay", final_tokens("Settings."), "held",
         "Result ready. Focus the destination and use kivo paste, or copy from history.", "Settings."},
        {"no tokens", Json::object(), "idle", "No speech recognized.", std::nullopt},
        {"closed after the end mark",
         Json{{"after_end", Json::array({{{"send", {{"tokens", Json::array({{{"text", "Hello "}, {"is_final", true}}})}}}},
                                         {{"close", 1000}}})}},
         "held",
         "Incomplete transcript: Soniox stream closed before a finished response. Review and copy the recovered "
         "words, or cancel to discard. Nothing was pasted or executed.",
         "Hello "},
        {"upgrade refused", Json{{"upgrade", {{"status", 401}, {"body", "no"}}}}, "error",
         "Soniox authentication failed; check your API key; no text was pasted", std::nullopt},
    };
    // 4,800 frames are 0.3 seconds, which keeps five paced replays short.
    auto file = write_wav("short.wav", wav(4800));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        soniox.script(c.script);
        auto run = test::run_kivo({"replay", file.string()});
        // The command succeeds even where the speech service refuses the connection: it reports
        // that the replay was accepted, and the outcome shows only in the later status.
        ASSERT_EQ(run.status, 0) << run.err;
        auto end = settled();
        EXPECT_EQ(end["phase"], c.phase) << end.dump();
        EXPECT_EQ(end["message"], c.message ? Json(*c.message) : Json()) << end.dump();
        EXPECT_EQ(end["pending_text"], c.pending ? Json(*c.pending) : Json()) << end.dump();
    }
    auto records = history();
    // Every accepted replay leaves a record, also the one without speech and the one that failed.
    ASSERT_EQ(records.size(), 5u);
    std::vector<std::string> statuses;
    for (const auto& r : records) statuses.push_back(r["status"].get<std::string>());
    // Sorted so that the order of the export doesn't matter. The statuses are finer than the
    // phases: the stream that closed early shows as "held" in the phase but is recorded as
    // "incomplete", and the idle end is recorded as "empty".
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"empty", "error", "held", "held", "incomplete"}));
}

TEST_F(Replay, RefusedFilesLeaveThePhaseAndHistoryAlone) {
    struct Case {
        const char* name;
        fs::path path;
        const char* error;
    };
    auto dir = home.home() / "a-directory";
    fs::create_directories(dir);
    // The first two are well-formed WAV files, each wrong in one property only, the rate or the
    // channel count. The text file fails as WAV, and the directory gets the message about the file
    // itself.
    const Case cases[] = {
        {"44.1 kHz", write_wav("cd.wav", wav(4410, 44100)), "Streaming replay requires 16 kHz mono signed 16-bit PCM WAV"},
        {"stereo", write_wav("stereo.wav", wav(1600, 16000, 2)),
         "Streaming replay requires 16 kHz mono signed 16-bit PCM WAV"},
        {"text", write_wav("notes.txt", "Hello world.\n"), "Replay requires valid WAV audio"},
        {"directory", dir, "Replay requires a WAV file no larger than 32 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = test::run_kivo({"replay", c.path.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("Error: ") + c.error + "\n");
        // Asked after each refusal, so that a phase left behind by one case isn't blamed on
        // another.
        EXPECT_EQ(status()["phase"], "idle");
    }
    EXPECT_TRUE(history().empty());

    // A second replay while the first one is still at work: the finished
    // response waits long enough that the refusal never races its end.
    auto slow = final_tokens("Hello world.");
    // One second of audio and eight of delay stay well within the 20 seconds that settled() waits.
    slow["finalise_delay_ms"] = 8000;
    soniox.script(slow);
    auto file = write_wav("hello.wav", wav(16000));
    ASSERT_EQ(test::run_kivo({"replay", file.string()}).status, 0);
    auto again = test::run_kivo({"replay", file.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: A dictation is already active\n");
    EXPECT_EQ(settled()["phase"], "held");
    // The refused second replay adds no record of its own.
    EXPECT_EQ(history().size(), 1u);
}

// The history's file is shared with other programs. After the History page
// and a session's detail were read and `kivo export-history` opened and
// closed the file, every later save is seen by the page and by the next
// program at once, and is still in the file when the daemon is killed.
TEST_F(Replay, SavesAfterHistoryReadsAndAnExportOutliveAKill) {
    soniox.script(final_tokens("Hello world."));
    auto file = write_wav("hello.wav", wav(4800));
    const auto port = static_cast<std::uint16_t>(std::stoi(test::read_file(home.runtime_dir() / "port")));
    // Collected rather than checked on the spot, because the requests are made inside polling
    // loops. As a set it keeps repeated identical answers once, and one comparison at the end
    // shows them all.
    std::set<std::string> refused;  // every answer of the routes but 200
    auto get = [&](const std::string& target) {
        auto reply = test::http_exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        // Any other answer becomes a null value, which the polling below takes as "not yet" and
        // tries again.
        if (reply.status == 200) return Json::parse(reply.body);
        refused.insert(target + ": " + std::to_string(reply.status) + " " + reply.body);
        return Json();
    };
    // The page once it lists `count` finished sessions.
    auto page_of = [&](std::size_t count) {
        Json page;
        // Counting alone would not do, as a listed session may not have reached its final status;
        // all of them must be held. On timeout the last page is returned, and the caller's check
        // of its size fails with it.
        eventually([&] {
            page = get("/api/history");
            if (!page.is_object() || page["items"].size() != count) return false;
            return std::all_of(page["items"].begin(), page["items"].end(),
                               [](const Json& item) { return item["status"] == "held"; });
        });
        return page;
    };
    auto ids = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item["id"].get<std::string>());
        // Sorted, so that the page and the export compare equal whatever order each lists its
        // sessions in.
        std::sort(out.begin(), out.end());
        return out;
    };
    // Waits for the session to settle before returning, because a replay sent while another is
    // active is refused. A failed ASSERT leaves only this lambda, not the test.
    auto dictate = [&] {
        ASSERT_EQ(test::run_kivo({"replay", file.string()}).status, 0);
        EXPECT_EQ(settled()["phase"], "held");
    };

    dictate();
    dictate();
    auto page = page_of(2);
    ASSERT_EQ(page["items"].size(), 2u) << page.dump();
    auto detail = get("/api/history/" + page["items"][0]["id"].get<std::string>());
    EXPECT_EQ(detail["raw_text"], "Hello world.") << detail.dump();
    EXPECT_EQ(ids(history()), ids(page["items"]));

    // These three are saved after the other readers have touched the file, which is the point of
    // the test; with the first two they make five.
    for (int i = 0; i < 3; ++i) dictate();
    page = page_of(5);
    EXPECT_EQ(refused, std::set<std::string>{});
    ASSERT_EQ(page["items"].size(), 5u) << page.dump();
    EXPECT_EQ(ids(history()), ids(page["items"])) << "another program sees every save at once";

    // SIGKILL can't be caught, so the daemon has no chance to write or close anything on its way
    // out: what is read afterwards was already saved.
    daemon->signal(SIGKILL);
    // The shell's convention for death by a signal: 128 + 9 = 137.
    EXPECT_EQ(daemon->wait(), 128 + SIGKILL);
    // Emptied so that TearDown doesn't try to terminate a daemon that is gone.
    daemon.reset();
    auto kept = history();
    EXPECT_EQ(ids(kept), ids(page["items"]));
    for (const auto& record : kept) EXPECT_EQ(record["status"], "held") << record.dump();
}

// With both keys the correction is tried; a language model that cannot be
// reached leaves the original transcript held.
class ReplayWithCorrection : public Replay {
protected:
    // Both the address, where nothing listens, and the second key are set during construction. The
    // daemon starts later, in SetUp, and so finds them in its environment and its key file.
    ReplayWithCorrection()
        : cerebras_base("KIVO_CEREBRAS_API_BASE",
                        "http://127.0.0.1:" + std::to_string(test::closed_loopback_port())) {
        keys += "CEREBRAS_API_KEY=test-cerebras-key\n";
    }
    test::ScopedEnv cerebras_base;
};

TEST_F(ReplayWithCorrection, FailedCorrectionHoldsTheOriginalTranscript) {
    soniox.script(final_tokens("Hello world."));
    auto file = write_wav("hello.wav", wav(4800));
    ASSERT_EQ(test::run_kivo({"replay", file.string()}).status, 0);
    auto end = settled();
    EXPECT_EQ(end["phase"], "held") << end.dump();
    EXPECT_EQ(end["pending_text"], "Hello world.");

    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    auto error = records[0]["error"].get<std::string>();
    const std::string tail = "; original transcript used";
    // Guards the subtraction below: with a shorter error the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    EXPECT_EQ(records[0]["status"], "held");
    auto lines = log();
    std::size_t warnings = 0;
    // Counts the occurrences by searching again just past each hit; a single failed correction
    // must be reported once, not repeatedly.
    for (auto at = lines.find("\"correction_fallback\""); at != std::string::npos;
         at = lines.find("\"correction_fallback\"", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// The chat stand-in in place of Cerebras, one final token below the
// confidence threshold: the correction is asked for and its exchange kept.
class ReplayCorrectedByChat : public Replay {
protected:
    ReplayCorrectedByChat() { keys += "CEREBRAS_API_KEY=test-cerebras-key\n"; }

    static Json unsure_tokens(const std::string& text) {
        return Json{{"finished",
                     {{"tokens", Json::array({{{"text", text}, {"is_final", true}, {"confidence", 0.42}}})},
                      {"finished", true}}}};
    }
    // The phases the daemon passed through, as its log names them.
    std::vector<std::string> logged_phases() {
        // Both parts must stand on one line of the log. The raw string needs its `re` delimiter
        // because the pattern itself contains a parenthesis followed by a quote, which would end a
        // plain one. The log capitalises phases, unlike the status.
        static const std::regex transition(R"re("state_transition".*"phase":"([A-Za-z]+)")re");
        std::vector<std::string> out;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, transition)) out.push_back(m[1]);
        }
        return out;
    }
    static std::vector<std::string> header_values(const Json& request, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& pair : request["headers"]) {
            auto key = pair[0].get<std::string>();
            // HTTP header names ignore case, so they are lowered before comparing, and `name` must
            // be given in lower case. The unsigned char parameter matters: tolower is undefined
            // for negative values.
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            // Every match is kept, so a header sent twice fails a comparison with a single value.
            if (key == name) out.push_back(pair[1].get<std::string>());
        }
        return out;
    }

    test::ChatStandIn chat;  // KIVO_CEREBRAS_API_BASE, read by the daemon at start
};

TEST_F(ReplayCorrectedByChat, UnsureTranscriptIsCorrectedAndTheExchangeKept) {
    const Json reply = {{"id", "chatcmpl-1"},
                        {"object", "chat.completion"},
                        {"model", "stand-in"},
                        {"choices", Json::array({{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", "Hello, world."}}},
                                                  {"finish_reason", "stop"}}})},
                        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 4}, {"total_tokens", 14}}}};
    // The key is the method and path, the value a list of replies. The same `reply` is compared
    // with the stored response at the end.
    chat.script({{"POST /v1/chat/completions", Json::array({{{"json", reply}}})}});
    soniox.script(unsure_tokens("hello world"));
    auto file = write_wav("hello.wav", wav(4800));
    ASSERT_EQ(test::run_kivo({"replay", file.string()}).status, 0);

    auto end = settled();
    EXPECT_EQ(end["phase"], "held") << end.dump();
    EXPECT_EQ(end["pending_text"], "Hello, world.");
    // Taken from the log because polling the status could miss a short correcting phase.
    EXPECT_EQ(logged_phases(), (std::vector<std::string>{"Transcribing", "Correcting", "Held"}));

    auto requests = chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["target"], "/v1/chat/completions");
    EXPECT_EQ(header_values(request, "authorization"), std::vector<std::string>{"Bearer test-cerebras-key"});
    EXPECT_EQ(header_values(request, "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(request, "user-agent").empty());
    EXPECT_TRUE(chat.violations().empty()) << Json(chat.violations()).dump();

    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["status"], "held");
    EXPECT_EQ(record["raw_text"], "hello world");
    EXPECT_EQ(record["corrected_text"], "Hello, world.");
    EXPECT_TRUE(record["correction_ms"].is_number_unsigned()) << record.dump();
    EXPECT_EQ(record["correction_decision"]["skipped"], false);
    // Compared as parsed JSON, so spacing and the order of keys in the body sent don't matter.
    EXPECT_EQ(record["llm_request"], Json::parse(request["body"].get<std::string>()));
    EXPECT_EQ(record["llm_response"], reply);
    EXPECT_TRUE(record["error"].is_null()) << record.dump();
}

TEST_F(ReplayCorrectedByChat, RefusedCorrectionHoldsTheRawTranscript) {
    chat.script({{"POST /v1/chat/completions", Json::array({{{"status", 503}, {"text", "overloaded"}}})}});
    soniox.script(unsure_tokens("hello world"));
    auto file = write_wav("hello.wav", wav(4800));
    ASSERT_EQ(test::run_kivo({"replay", file.string()}).status, 0);

    auto end = settled();
    EXPECT_EQ(end["phase"], "held") << end.dump();
    EXPECT_EQ(end["pending_text"], "hello world");
    // A 503 is not retried: one request, then the raw transcript is used.
    EXPECT_EQ(chat.requests().size(), 1u);

    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["status"], "held");
    EXPECT_EQ(record["raw_text"], "hello world");
    EXPECT_EQ(record["corrected_text"], "hello world");  // the text held for pasting
    EXPECT_EQ(record["error"], "Cerebras correction returned HTTP 503; original transcript used");
    // The request is kept although it was refused, so the record shows what was asked.
    EXPECT_FALSE(record["llm_request"].is_null());
    EXPECT_TRUE(record["llm_response"].is_null()) << record.dump();  // the refusal's body is not read
    EXPECT_NE(log().find("\"correction_fallback\""), std::string::npos);
}

}  // namespace
}  // namespace kivo

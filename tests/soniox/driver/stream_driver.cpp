// Streams a WAV file (16 kHz mono, 16-bit) through a session's stream to a
// given base address, as the engine would, and prints one JSON line per
// progress message, then one for the result or the error. For checks by hand
// against the Soniox stand-in and for latency measurements.
//
// usage: kivo_stream_driver --base ws://127.0.0.1:PORT [--key KEY]
//            [--timeout SECS] [--hints "en,de"] [--context TEXT]
//            [--term TERM]... [--realtime] FILE.wav
//
// The key defaults to $SONIOX_API_KEY. --realtime sends one 100 ms chunk
// every 100 ms, as a microphone would; otherwise the file goes out at once.

#include <sndfile.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "daemon/engine/capture/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "stt/stream.hpp"

namespace {

namespace rt = kivo::runtime;
using kivo::Json;

// The terms sit beside the settings, not inside them, because open_stream takes them as an
// argument of its own.
struct Options {
    std::string base;
    std::string file;
    bool realtime = false;
    kivo::config::Settings settings;
    kivo::credentials::Keys keys;
    std::vector<std::string> terms;
};

// Exits with 2, the status main also returns for an exception, so 1 is left to mean that the
// transcription itself failed.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "kivo_stream_driver: " << problem
              << "\nusage: kivo_stream_driver --base URL [--key KEY] [--timeout SECS] [--hints HINTS]"
                 " [--context TEXT] [--term TERM]... [--realtime] FILE.wav\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    // The environment is read before the arguments, so a --key given on the command line replaces
    // it.
    if (const char* key = std::getenv("SONIOX_API_KEY")) o.keys.soniox = key;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves the loop's own index, captured by reference, onto the value, so the loop's
        // increment then steps past it. The next argument is taken whatever it looks like:
        // "--context --realtime" sets the context to "--realtime".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--base")
            o.base = value();
        else if (arg == "--key")
            o.keys.soniox = value();
        else if (arg == "--timeout")
            o.settings.request_timeout_secs = std::stoull(value());
        else if (arg == "--hints")
            o.settings.soniox_language_hints = value();
        else if (arg == "--context")
            o.settings.soniox_context_text = value();
        else if (arg == "--term")
            o.terms.push_back(value());
        else if (arg == "--realtime")
            o.realtime = true;
        else if (!arg.empty() && arg[0] != '-' && o.file.empty())
            o.file = arg;
        else
            usage("unexpected argument " + arg);
    }
    // Checked after the loop because the options and the file may come in any order.
    if (o.base.empty() || o.file.empty()) usage("--base and a WAV file are required");
    return o;
}

// The file in capture-sized chunks (3,200 bytes: 100 ms), little-endian.
std::vector<kivo::stt::AudioChunk> read_wav(const std::string& path) {
    // libsndfile wants the format field zero when it opens a file for reading, hence the zeroed
    // struct.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw kivo::Error("could not open " + path + ": " + sf_strerror(nullptr));
    // The samples go out without resampling or mixing down, so another rate or channel count has
    // to be refused here. The handle has no owner that closes it, so it is closed before the
    // throw.
    if (info.samplerate != 16000 || info.channels != 1) {
        sf_close(file);
        throw kivo::Error(path + " is not 16 kHz mono");
    }
    std::vector<kivo::stt::AudioChunk> chunks;
    // 1,600 samples of two bytes make the 3,200 bytes of a chunk, 100 ms at 16 kHz.
    std::vector<short> samples(1600);
    for (;;) {
        // The count returned is in samples, so the last chunk may be shorter than the rest, and a
        // file without audio yields no chunks.
        auto got = sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        if (got <= 0) break;
        kivo::stt::AudioChunk chunk;
        for (sf_count_t i = 0; i < got; ++i) {
            // Going through unsigned keeps the bit pattern for the split into bytes: -2 becomes
            // 0xfffe and is sent as fe, then ff.
            auto sample = static_cast<unsigned short>(samples[static_cast<std::size_t>(i)]);
            chunk.push_back(static_cast<std::uint8_t>(sample & 0xff));
            chunk.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
        chunks.push_back(std::move(chunk));
    }
    sf_close(file);
    return chunks;
}

Json update_json(const kivo::stt::StreamUpdate& update, rt::TimePoint started) {
    Json out{{"preview", update.preview},
             {"settled", update.settled},
             {"t_ms", kivo::stt::whole_ms(rt::Clock::now() - started)}};
    // The last branch takes whatever is neither Connected nor FirstPartial, so a new kind of event
    // without the two audio fields fails to compile here.
    if (update.event) {
        std::visit(
            [&](const auto& event) {
                using E = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<E, kivo::stt::Connected>)
                    out["event"] = {{"connected", {{"connect_ms", event.connect_ms}}}};
                else if constexpr (std::is_same_v<E, kivo::stt::FirstPartial>)
                    out["event"] = {{"first_partial", {{"first_partial_ms", event.first_partial_ms}}}};
                else
                    out["event"] = {{"audio_progress",
                                     {{"final_audio_proc_ms", event.final_audio_proc_ms},
                                      {"total_audio_proc_ms", event.total_audio_proc_ms}}}};
            },
            *update.event);
    } else {
        // Written as null so that each progress line has the same keys.
        out["event"] = nullptr;
    }
    return out;
}

// Takes both arguments by value, so the coroutine frame owns them across its suspensions.
rt::Awaitable<int> drive(Options options, std::vector<kivo::stt::AudioChunk> audio) {
    rt::TaskScope scope(co_await rt::asio::this_coro::executor);
    auto [engine_tx, engine_rx] = kivo::daemon::engine::engine_channel();
    auto opened = kivo::daemon::engine::capture::open_stream(scope, options.settings, options.keys, options.terms,
                                                             "driver", std::move(engine_tx));
    auto& session = opened.first;
    // Receives the channel and the start time as parameters, which live in its own coroutine
    // frame. Messages other than StreamProgress are read and dropped; an empty receive ends the
    // loop.
    auto printing = [](kivo::daemon::engine::EngineReceiver rx, rt::TimePoint started) -> rt::Awaitable<void> {
        for (;;) {
            auto next = rx.recv();
            auto message = co_await std::move(next);
            if (!message) co_return;
            if (auto* progress = std::get_if<kivo::daemon::engine::envelope::StreamProgress>(&*message))
                std::cout << kivo::dump_compact(Json{{"progress", update_json(progress->update, started)}}) << "\n"
                          << std::flush;
        }
    };
    // Started before the first chunk is sent, so progress is printed while audio is still going
    // out.
    auto printer = scope.spawn(printing(std::move(engine_rx), session.started));

    {
        // The sender is moved into this block so that it is destroyed at the closing brace, before
        // the join below. There is no other call here that marks the end of the audio.
        auto sender = std::move(opened.second);
        for (auto& chunk : audio) {
            auto send = sender.send(std::move(chunk));
            if (!co_await std::move(send)) break;  // the stream has ended
            if (options.realtime) {
                auto pause = rt::sleep_for(std::chrono::milliseconds(100));
                co_await std::move(pause);
            }
        }
    }

    int status = 0;
    Json outcome;
    try {
        // A failed session surfaces here as a kivo::Error, which becomes the outcome line and
        // status 1 instead of leaving drive.
        auto joining = session.task.join();
        auto result = co_await std::move(joining);
        outcome = {{"result", {{"text", result.text}, {"timing", result.timing.to_json()}, {"metadata", result.metadata}}}};
    } catch (const kivo::Error& e) {
        outcome = {{"error", e.what()}};
        // Text received before the failure is printed next to the error when the error carries it.
        if (auto incomplete = kivo::find_error<kivo::stt::IncompleteTranscript>(e))
            outcome["incomplete_text"] = incomplete->text();
        status = 1;
    }
    // Waiting for the printer first keeps the outcome as the last line, after the progress
    // messages still queued.
    auto printed = printer.join();
    co_await std::move(printed);
    std::cout << kivo::dump_compact(outcome) << "\n" << std::flush;
    co_await scope.close(std::chrono::seconds(5));
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The base address travels through the environment, not through the settings, and is set
    // before the runtime starts its threads, since changing the environment while other threads
    // read it is a data race.
    auto options = parse(argc, argv);
    ::setenv("KIVO_SONIOX_STREAM_BASE", options.base.c_str(), 1);
    try {
        // Read before the runtime exists, so an unusable file ends the program without a
        // connection being opened.
        auto audio = read_wav(options.file);
        rt::init_process();
        rt::Runtime runtime(2);
        return runtime.block_on(drive(std::move(options), std::move(audio)));
    } catch (const std::exception& e) {
        std::cerr << "kivo_stream_driver: " << e.what() << "\n";
        return 2;
    }
}

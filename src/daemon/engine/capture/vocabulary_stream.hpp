#pragma once
// The speech-to-text stream of a dictation that streams screen vocabulary:
// the dual stream behind the usual StreamingSession handle, with the
// selection of screen terms that feeds its enriched stream. The selection
// waits for the start signal (the microphone runs), collects the target
// window's screen text, has the language model pick terms within 2 s, and
// merges them with the dictionary terms.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "daemon/app.hpp"
#include "daemon/engine/capture/dual_stream.hpp"
#include "daemon/engine/capture/stream.hpp"
#include "dictionary/service.hpp"
#include "provider_http/client.hpp"
#include "runtime/channel.hpp"

namespace kivo::desktop_port {
class DesktopPort;
}

namespace kivo::daemon::engine::capture::vocabulary_stream {

inline constexpr std::size_t kAudioCapacity = 128;
inline constexpr auto kSelectionDeadline = std::chrono::seconds(2);
inline constexpr std::size_t kScreenTermChars = 80;
inline constexpr std::size_t kDictionaryTermChars = 120;
inline constexpr std::size_t kDictionaryTerms = 100;

// Sent once the capture runs; dropped unsent when the start fails.
using StartSignal = runtime::OneShotSender<std::monostate>;

struct Opened {
    StreamingSession session;
    stt::AudioSender audio;
    StartSignal start;
};

// What the selection of one session works with.
struct SelectionInputs {
    // The capture-start context: the target of the screen collection.
    Json context;
    dictionary::Service dictionary;
    std::shared_ptr<desktop_port::DesktopPort> desktop;
    provider_http::Client http;
    std::optional<std::string> key;
    bool redact = true;
    std::string model;
    std::string prompt;
    runtime::TimePoint started;
};


struct FutureInputs {
    std::string session_id;
    EngineSender engine;
    bool diagnostic = false;
    std::vector<std::string> dictionary_terms;
    std::string model;
    SelectionInputs selection;
    runtime::OneShotReceiver<std::monostate> start;
};

// Waits for the start signal, then runs the selection under its 2 s
// deadline and merges its terms with the dictionary terms. With
// `diagnostic` the collected context goes to the engine as ContextCollected
// (a dropped or cancelled future sends a cancellation notice instead).
runtime::Awaitable<dual_stream::VocabularyReady> vocabulary_future(FutureInputs in);

// Spawns the dual-stream task (and an empty forwarder) into `scope`; never
// fails. `context` is the capture-start context, the target of the screen
// collection.
Opened open_vocabulary_stream(runtime::TaskScope& scope, const App& app,
                              std::shared_ptr<desktop_port::DesktopPort> desktop, credentials::Keys keys,
                              config::Settings settings, Json context, std::string session_id,
                              std::vector<std::string> dictionary_terms);

struct Merged {
    std::vector<std::string> terms;       // screen terms first, then dictionary terms
    std::vector<std::string> screen;      // the kept screen terms, in dictionary spelling where known
    std::vector<std::string> dictionary;  // the dictionary terms appended (at most 100)
};
Merged merge_dictionary_terms(std::vector<std::string> selected, std::vector<std::string> dictionary);

// True when some screen term's key is not among the dictionary terms' keys.
bool adds_screen_hints(const std::vector<std::string>& screen, const std::vector<std::string>& dictionary);

// The outcome of the timed selection as the status object and the terms
// handed to the enriched stream. `outcome` is the selected terms, or the
// status word ("timeout", "failed") with its error text.
struct SelectionOutcome {
    std::optional<std::vector<std::string>> terms;
    std::string status;  // "timeout" or "failed" when there are no terms
    std::optional<std::string> error;
};
struct Progress {
    std::string stage = "collection";
    std::optional<std::uint64_t> collection_ms;
    std::optional<Json> collected;
};
dual_stream::VocabularyReady ready(const SelectionOutcome& outcome, const Progress& progress,
                                   const std::vector<std::string>& dictionary_terms, const std::string& model,
                                   std::uint64_t selection_ms);

// The reduced copy of a collected context the language model may see: the
// screen text and the candidate terms, without sensitive ones when asked.
Json selector_context(const Json& collected, bool redact);

}  // namespace kivo::daemon::engine::capture::vocabulary_stream

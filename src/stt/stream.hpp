#pragma once
// What a speech-to-text stream produces: progress while it runs, its result
// once the provider has finished, and the error that still carries the text
// already final when it fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kivo::stt {

// Once the configuration message is written; milliseconds from the stream's
// start instant to the end of the connect.
struct Connected {
    std::uint64_t connect_ms = 0;
    bool operator==(const Connected&) const = default;
};

// The first response that carried non-final text, at most once a stream.
struct FirstPartial {
    std::uint64_t first_partial_ms = 0;
    bool operator==(const FirstPartial&) const = default;
};

// The provider's counts of audio with a final result and of audio processed.
struct AudioProgress {
    std::uint64_t final_audio_proc_ms = 0;
    std::uint64_t total_audio_proc_ms = 0;
    bool operator==(const AudioProgress&) const = default;
};

using StreamEvent = std::variant<Connected, FirstPartial, AudioProgress>;

// One progress message. Updates travel through a bounded channel and are
// dropped when it is full: a consumer must not rely on seeing every one.
struct StreamUpdate {
    std::optional<StreamEvent> event;  // none: the update only carries text
    // The final text so far followed directly by the current non-final text;
    // empty for Connected, the complete final text on the stream's last update.
    std::string preview;
    // The last update, or one caused by a response whose text was all final.
    bool settled = false;

    bool operator==(const StreamUpdate&) const = default;
};

// Whole milliseconds from the stream's start instant (taken before the
// connect), each saturating.
struct StreamTiming {
    std::uint64_t connect_ms = 0;
    std::optional<std::uint64_t> first_partial_ms;  // none: no non-final text came
    std::uint64_t total_ms = 0;                      // until the finished response

    // {"connect_ms":…,"first_partial_ms":…|null,"total_ms":…}
    Json to_json() const;
    bool operator==(const StreamTiming&) const = default;
};

// A stream that finished.
struct StreamResult {
    std::string text;  // every final token in arrival order, not trimmed; may be empty
    Json metadata;     // the record of the exchange; its "timing" is `timing`
    StreamTiming timing;
};

// What a stream fails with instead of its failure when final text had
// already arrived: the text is not lost. Shown to a person it is the reason
// alone; consumers find it beneath any wraps with find_error.
class IncompleteTranscript : public Error {
public:
    IncompleteTranscript(std::string text, std::string reason);

    const std::string& text() const { return text_; }  // never blank
    const std::string& reason() const { return message(); }

    // Both fields, for logs and test failures.
    std::string debug() const;

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }

private:
    std::string text_;
};

// Whole milliseconds of a stream's elapsed time; never below 0. (A clock
// duration in signed 64-bit nanoseconds always fits as milliseconds.)
template <class Rep, class Period>
std::uint64_t whole_ms(std::chrono::duration<Rep, Period> elapsed) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kivo::stt

#pragma once
// The capture of one session as the engine holds it: the running recorder,
// cold or warm, behind the little the engine asks of it.

#include <cstdint>
#include <memory>

#include "runtime/runtime.hpp"

namespace kivo::daemon::engine::capture {

// A running capture, cold or warm.
class ActiveCapture {
public:
    virtual ~ActiveCapture() = default;
    // The input level of the last read, 0.0 to 1.0.
    virtual float level() const = 0;
    // The capture ended by itself (the recorder exited or its budget ran out).
    virtual bool finished() const = 0;
    // Stops the recorder and finalises the WAV file; the recording's duration
    // in milliseconds.
    virtual runtime::Awaitable<std::uint64_t> stop() = 0;
};

struct Recording {
    std::unique_ptr<ActiveCapture> capture;
    runtime::TimePoint started_at;
    const char* capture_mode = "cold";  // "warm" or "cold"
    bool test = false;
};

}  // namespace kivo::daemon::engine::capture

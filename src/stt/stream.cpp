/*
 * Turns a stream's timings into JSON and builds the error that keeps final text after a failure.
 */
#include "stt/stream.hpp"

namespace kivo::stt {

Json StreamTiming::to_json() const {
    // Sorted keys: the declared order happens to be ascending.
    return Json{{"connect_ms", connect_ms},
                {"first_partial_ms", first_partial_ms ? Json(*first_partial_ms) : Json(nullptr)},
                {"total_ms", total_ms}};
}

IncompleteTranscript::IncompleteTranscript(std::string text, std::string reason)
    : Error(std::move(reason)), text_(std::move(text)) {}

std::string IncompleteTranscript::debug() const {
    // Dumped as JSON strings, both fields come out quoted and escaped: a line break shows as \n.
    return "IncompleteTranscript { text: " + dump_compact(Json(text_)) + ", reason: " + dump_compact(Json(reason())) +
           " }";
}

}  // namespace kivo::stt

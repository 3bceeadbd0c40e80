#pragma once
// One snapshot of what is on the screen for the window a dictation started
// in: the window checked again, its accessible text and the whole screen's
// OCR text read at the same time, and the uncommon terms found there. The
// collection never fails; every problem is reported inside the document.

#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

// How long each outside program and the OCR exchange may take. Tests on a
// loaded machine lengthen them where the bound itself is not under test.
struct Limits {
    std::chrono::milliseconds hyprctl{150};
    std::chrono::milliseconds probe{500};
    std::chrono::milliseconds screenshot{500};
    std::chrono::milliseconds ocr{1500};
    std::chrono::milliseconds hunspell{500};
};

// `target` is the window recorded when the dictation started (its own
// "address" and "class" are read); `rejected_terms` are blanked out of the
// screen text. Returns {status: "unavailable" | "skipped" | "ok" | "partial",
// ...} with every object's members in name order. Aborting the awaiting task
// ends every program and connection the collection started.
runtime::Awaitable<Json> collect(Json target, std::vector<std::string> rejected_terms, Limits limits = {});

}  // namespace kivo::collected_context

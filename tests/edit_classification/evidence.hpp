#pragma once
// The observed edit most classifier tests judge: "logs" corrected to "lags".

#include "edit_classification/approval.hpp"

namespace kivo::edit_classification::testing {

inline Correction logs_to_lags() {
    return {.original = "logs",
            .replacement = "lags",
            .dictation_excerpt = "Check the lags.",
            .focus_generation = 7,
            .revision = 3,
            .elapsed_ms = 3000};
}

}  // namespace kivo::edit_classification::testing

#pragma once
// What a session's background work ends with: the post-capture pipeline, a
// voice-action run, an undo or open, a follow-up conversation. Exactly one
// result reaches the engine per task, in a PipelineFinished message, and
// completion turns it into what the user sees.
//
// Durations are whole milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "execution/plan.hpp"

namespace kivo::daemon::engine::pipeline {

namespace result {

// A task's JSON result, or the error it failed with.
using TaskOutcome = std::variant<Json, Error>;
// Equal when both are the same JSON value, or both errors with one message.
bool same_outcome(const TaskOutcome& a, const TaskOutcome& b);

// A planned voice action.
struct Planned {
    kivo::execution::Plan plan;
    bool operator==(const Planned&) const = default;
};
struct Executed {
    TaskOutcome outcome;
    friend bool operator==(const Executed& a, const Executed& b) { return same_outcome(a.outcome, b.outcome); }
};
struct Undone {
    TaskOutcome outcome;
    friend bool operator==(const Undone& a, const Undone& b) { return same_outcome(a.outcome, b.outcome); }
};
struct Opened {
    TaskOutcome outcome;
    friend bool operator==(const Opened& a, const Opened& b) { return same_outcome(a.outcome, b.outcome); }
};
struct SettingsCommand {
    bool operator==(const SettingsCommand&) const = default;
};
struct HistoryCommand {
    bool operator==(const HistoryCommand&) const = default;
};
struct FeedbackCommand {
    std::string message;
    bool operator==(const FeedbackCommand&) const = default;
};
struct FlagCommand {
    // A message to show instead of bookmarking; the pipeline never sets it.
    std::optional<std::string> ready_message;
    std::optional<std::string> comment;
    bool operator==(const FlagCommand&) const = default;
};
struct ReviewCommand {
    std::optional<std::string> error;
    bool start_review = false;  // the trigger phrase, not a turn of an open review
    bool operator==(const ReviewCommand&) const = default;
};
struct ComposerEdit {
    std::string composer_id;
    // The draft revision the edit was made from; a replacing edit (append
    // false) always carries it.
    std::optional<std::uint64_t> source_revision;
    std::optional<std::uint64_t> correction_ms;
    std::string text;         // the replacement draft, or the text to append
    std::string instruction;  // what the user said
    std::optional<std::string> error;
    bool append = false;
    bool operator==(const ComposerEdit&) const = default;
};
// The stream broke off after some words were final.
struct Incomplete {
    std::string text;
    std::string reason;
    std::uint64_t stt_ms = 0;
    bool operator==(const Incomplete&) const = default;
};
struct Dictation {
    std::optional<std::uint64_t> correction_ms;  // none: no correction ran
    std::string text;
    bool operator==(const Dictation&) const = default;
};
// The correction failed: the uncorrected transcript goes on.
struct Fallback {
    std::string text;
    std::string error;
    std::uint64_t stt_ms = 0;
    std::uint64_t correction_ms = 0;
    bool timed_out = false;
    bool operator==(const Fallback&) const = default;
};
struct Failed {
    std::optional<std::uint64_t> stt_ms;
    std::optional<std::uint64_t> correction_ms;
    std::string message;  // shown to the user as it is
    bool operator==(const Failed&) const = default;
};

}  // namespace result

using PipelineResult =
    std::variant<result::Planned, result::Executed, result::Undone, result::Opened, result::SettingsCommand,
                 result::HistoryCommand, result::FeedbackCommand, result::FlagCommand, result::ReviewCommand,
                 result::ComposerEdit, result::Incomplete, result::Dictation, result::Fallback, result::Failed>;

// The variant's name ("Dictation"), for logs and test failures.
std::string_view variant_name(const PipelineResult& result);

}  // namespace kivo::daemon::engine::pipeline

#pragma once
// A planned voice action: the model's summary, at most four tool calls, each
// resolved against the catalog it was planned with, that catalog's document,
// and the request and reply that produced it. Stored with its session and
// read back for execution, undo and open, where it is trusted only after
// validate_plan (plan_checks.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kivo::execution {

inline constexpr std::size_t kMaxPlanCalls = 4;

struct ToolCall {
    std::string name;  // as the model gave it
    Json arguments;    // parsed from the model's text; an object once resolved
    std::optional<std::string> id;
    std::optional<Json> resolved;  // what resolve_call made of it

    // {"arguments", "id", "name", "resolved"}; absent members left out.
    Json to_json() const;
    // An object ("args" is taken for "arguments", both at once refused) or
    // an array of the values in field order (at least the first two).
    // Unknown members are ignored; null reads as absent. Throws kivo::Error
    // worded as record_fields words it.
    static ToolCall from_json(const Json& value);

    bool operator==(const ToolCall&) const = default;
};

struct Plan {
    std::string summary;
    std::vector<ToolCall> calls;
    Json catalog_snapshot;  // the catalog document the calls were resolved against
    std::optional<Json> request;
    std::optional<Json> response;

    // {"calls", "catalog_snapshot", "request", "response", "summary"};
    // absent members left out.
    Json to_json() const;
    // An object, or an array of the values in field order (at least the
    // first three). Throws kivo::Error worded as record_fields words it.
    static Plan from_json(const Json& value);

    bool operator==(const Plan&) const = default;
};

}  // namespace kivo::execution

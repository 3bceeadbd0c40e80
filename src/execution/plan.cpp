/*
 * Converts plans and their tool calls to JSON and back. Reading accepts two layouts: an array is
 * first rewritten as an object by object_of_values, so call_of and plan_of are the single place
 * where members are checked. Plan reading hands its calls to ToolCall::from_json one by one, and
 * the first problem ends the whole read with an Error.
 */
#include "execution/plan.hpp"

#include <array>
#include <string_view>

#include "core/error.hpp"
#include "core/record_fields.hpp"

namespace kivo::execution {

namespace {

// The order is the array layout's meaning: position 0 is the name, position 1 the arguments.
// Required fields must come first, because kCallRequired is only a count of leading entries.
constexpr std::array<std::string_view, 4> kCallFields = {"name", "arguments", "id", "resolved"};
constexpr std::size_t kCallRequired = 2;
constexpr std::array<std::string_view, 5> kPlanFields = {"summary", "calls", "catalog_snapshot", "request", "response"};
constexpr std::size_t kPlanRequired = 3;

// The array form as the object it stands for; values past the end are left
// off, so the object reader reports a missing required one by name.
template <std::size_t N>
Json object_of_values(const Json& values, const std::array<std::string_view, N>& fields, std::size_t required,
                      std::string_view expectation) {
    // With the call fields, an array of one value fails with "invalid length 1, expected struct
    // ToolCall with 2 to 4 elements". The upper bound also keeps fields[i] below in range.
    if (values.size() < required || values.size() > N) {
        throw Error("invalid length " + std::to_string(values.size()) + ", expected " + std::string(expectation) +
                    " with " + std::to_string(required) + " to " + std::to_string(N) + " elements");
    }
    Json object = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) object[std::string(fields[i])] = values[i];
    return object;
}

const Json& required_value(const Json& object, std::string_view key) {
    const Json* value = fields::find(object, key);
    if (!value) throw Error("missing field `" + std::string(key) + "`");
    return *value;
}

// The alias "args" can only come from the object layout, since the array layout names its second
// value "arguments".
ToolCall call_of(const Json& object) {
    ToolCall call;
    call.name = fields::required_string(object, "name");
    const Json* arguments = fields::find(object, "arguments");
    const Json* args = fields::find(object, "args");
    if (arguments && args) throw Error("duplicate field `arguments`");
    if (!arguments && !args) throw Error("missing field `arguments`");
    call.arguments = arguments ? *arguments : *args;
    call.id = fields::optional_string(object, "id");
    call.resolved = fields::optional_json(object, "resolved");
    return call;
}

Plan plan_of(const Json& object) {
    Plan plan;
    plan.summary = fields::required_string(object, "summary");
    const Json& calls = required_value(object, "calls");
    if (!calls.is_array()) {
        throw Error("invalid type for field `calls`: " + std::string(fields::kind_name(calls)) +
                    ", expected a sequence");
    }
    // Elements are read independently, so one list may mix object and array layouts. The number of
    // calls is not limited here; validate_plan does that.
    for (const auto& call : calls) plan.calls.push_back(ToolCall::from_json(call));
    plan.catalog_snapshot = required_value(object, "catalog_snapshot");
    plan.request = fields::optional_json(object, "request");
    plan.response = fields::optional_json(object, "response");
    return plan;
}

}  // namespace

// Optional members are written only when set, so an unresolved call has no "resolved" member
// instead of a null one.
Json ToolCall::to_json() const {
    Json out = Json::object();
    out["arguments"] = arguments;
    if (id) out["id"] = *id;
    out["name"] = name;
    if (resolved) out["resolved"] = *resolved;
    return out;
}

ToolCall ToolCall::from_json(const Json& value) {
    if (value.is_array()) return call_of(object_of_values(value, kCallFields, kCallRequired, "struct ToolCall"));
    fields::expect_object(value, "struct ToolCall");
    return call_of(value);
}

Json Plan::to_json() const {
    Json out = Json::object();
    // Starting from an explicit array makes a plan without calls write [], which plan_of needs
    // because "calls" is required.
    Json list = Json::array();
    for (const auto& call : calls) list.push_back(call.to_json());
    out["calls"] = std::move(list);
    out["catalog_snapshot"] = catalog_snapshot;
    if (request) out["request"] = *request;
    if (response) out["response"] = *response;
    out["summary"] = summary;
    return out;
}

Plan Plan::from_json(const Json& value) {
    if (value.is_array()) return plan_of(object_of_values(value, kPlanFields, kPlanRequired, "struct Plan"));
    fields::expect_object(value, "struct Plan");
    return plan_of(value);
}

}  // namespace kivo::execution

#include "confidence/correction_decision.hpp"

#include "core/error.hpp"

namespace kivo::confidence {

OrderedJson CorrectionDecision::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["rule_version"] = rule_version;
    out["threshold"] = threshold;
    out["skipped"] = skipped;
    out["reason"] = reason;
    out["text_token_count"] = text_token_count;
    out["minimum_confidence"] = minimum_confidence ? OrderedJson(*minimum_confidence) : OrderedJson();
    out["hint_word_count"] = hint_word_count;
    out["uncertain_word_count"] = uncertain_word_count;
    return out;
}

namespace {

const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Error(std::string("missing field `") + key + "`");
    return *it;
}

[[noreturn]] void invalid(const char* key, const char* expected) {
    throw Error(std::string("invalid type for field `") + key + "`, expected " + expected);
}

std::uint64_t read_u64(const Json& object, const char* key) {
    auto v = json_to_u64(required(object, key));
    if (!v) invalid(key, "u64");
    return *v;
}

double read_f64(const Json& value, const char* key) {
    if (!value.is_number()) invalid(key, "f64");
    return value.get<double>();
}

}  // namespace

CorrectionDecision CorrectionDecision::from_json(const Json& value) {
    if (!value.is_object()) throw Error("invalid type: expected struct CorrectionDecision");
    CorrectionDecision d;
    auto rule = json_to_u32(required(value, "rule_version"));
    if (!rule) invalid("rule_version", "u32");
    d.rule_version = *rule;
    d.threshold = read_f64(required(value, "threshold"), "threshold");
    const Json& skipped = required(value, "skipped");
    if (!skipped.is_boolean()) invalid("skipped", "a boolean");
    d.skipped = skipped.get<bool>();
    const Json& reason = required(value, "reason");
    if (!reason.is_string()) invalid("reason", "a string");
    d.reason = reason.get<std::string>();
    d.text_token_count = read_u64(value, "text_token_count");
    if (auto it = value.find("minimum_confidence"); it != value.end() && !it->is_null()) {
        d.minimum_confidence = read_f64(*it, "minimum_confidence");
    }
    d.hint_word_count = read_u64(value, "hint_word_count");
    d.uncertain_word_count = read_u64(value, "uncertain_word_count");
    return d;
}

}  // namespace kivo::confidence

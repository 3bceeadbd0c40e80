#include "confidence/correction_decision.hpp"

#include "core/error.hpp"
#include "core/record_fields.hpp"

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

CorrectionDecision CorrectionDecision::from_json(const Json& value) {
    if (!value.is_object()) throw Error("invalid type: expected struct CorrectionDecision");
    CorrectionDecision d;
    d.rule_version = fields::required_u32(value, "rule_version");
    d.threshold = fields::required_f64(value, "threshold");
    d.skipped = fields::required_bool(value, "skipped");
    d.reason = fields::required_string(value, "reason");
    d.text_token_count = fields::required_u64(value, "text_token_count");
    d.minimum_confidence = fields::optional_f64(value, "minimum_confidence");
    d.hint_word_count = fields::required_u64(value, "hint_word_count");
    d.uncertain_word_count = fields::required_u64(value, "uncertain_word_count");
    return d;
}

}  // namespace kivo::confidence

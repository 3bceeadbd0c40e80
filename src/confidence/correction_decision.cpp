#include "confidence/correction_decision.hpp"

#include <array>

#include "core/error.hpp"
#include "core/record_fields.hpp"

namespace kivo::confidence {

namespace {

constexpr std::array<const char*, 8> kFields = {
    "rule_version",       "threshold",       "skipped",
    "reason",             "text_token_count", "minimum_confidence",
    "hint_word_count",    "uncertain_word_count",
};

CorrectionDecision from_object(const Json& value) {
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

}  // namespace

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
    if (value.is_array()) {
        // The compact form: the values in field order. Naming them lets the
        // object reader check each one and name the faulty field.
        if (value.size() != kFields.size()) {
            throw Error("invalid length " + std::to_string(value.size()) +
                        ", expected struct CorrectionDecision with 8 elements");
        }
        Json object = Json::object();
        for (std::size_t i = 0; i < kFields.size(); ++i) object[kFields[i]] = value[i];
        return from_object(object);
    }
    fields::expect_object(value, "struct CorrectionDecision");
    return from_object(value);
}

CorrectionDecision CorrectionDecision::from_text(std::string_view text) {
    return from_json(fields::parse_record_text(text));
}

}  // namespace kivo::confidence

#include "edit_classification/decision.hpp"

#include "core/error.hpp"
#include "core/record_fields.hpp"

namespace kivo::edit_classification {

namespace {

Kind kind_of(const Json& value) {
    if (!value.is_string()) {
        throw Error("invalid type for field `decision`: " + std::string(fields::kind_name(value)) + ", expected a string");
    }
    const auto& word = value.get_ref<const std::string&>();
    for (Kind k : {Kind::DictionaryCorrection, Kind::SemanticOrStyle, Kind::Uncertain}) {
        if (word == name(k)) return k;
    }
    throw Error("unknown variant `" + word + "`");
}

// Null means absent, as a missing key does.
std::optional<std::string> phrase(const Json* value, std::string_view field) {
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
        throw Error("invalid type for field `" + std::string(field) + "`: " + std::string(fields::kind_name(*value)) +
                    ", expected a string");
    }
    return value->get<std::string>();
}

Decision from_values(const Json* decision, const Json* original, const Json* replacement) {
    if (!decision) throw Error("missing field `decision`");
    return Decision{
        .decision = kind_of(*decision),
        .original = phrase(original, "original"),
        .replacement = phrase(replacement, "replacement"),
    };
}

}  // namespace

std::string_view name(Kind kind) {
    switch (kind) {
        case Kind::DictionaryCorrection: return "dictionary_correction";
        case Kind::SemanticOrStyle: return "semantic_or_style";
        case Kind::Uncertain: return "uncertain";
    }
    return "uncertain";
}

Decision Decision::from_text(std::string_view text) {
    Json value = fields::parse_record_text(text);
    if (value.is_array()) {
        if (value.size() != 3) {
            throw Error("invalid length " + std::to_string(value.size()) + ", expected a verdict of 3 elements");
        }
        return from_values(&value[0], &value[1], &value[2]);
    }
    fields::expect_object(value, "struct Decision");
    for (const auto& [key, _] : value.items()) {
        if (key != "decision" && key != "original" && key != "replacement") {
            throw Error("unknown field `" + key + "`, expected one of `decision`, `original`, `replacement`");
        }
    }
    return from_values(fields::find(value, "decision"), fields::find(value, "original"),
                       fields::find(value, "replacement"));
}

}  // namespace kivo::edit_classification

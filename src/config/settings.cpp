// The settings record's published form, its revision and its defaults, each
// a walk over the settings table.

#include "config/settings.hpp"

#include <vector>

#include "config/default_prompts.hpp"
#include "config/settings_fields.hpp"
#include "core/crypto.hpp"

namespace kivo::config {

namespace {

template <class Object>
void put(Object& object, std::string_view key, const FieldValue& value) {
    std::visit(
        [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>)
                object[std::string(key)] = std::string(v);
            else
                object[std::string(key)] = v;
        },
        value);
}

template <class Object>
Object published_object(const Settings& settings) {
    Object object = Object::object();
    for (const SettingField& field : setting_fields()) {
        if (!field.published()) continue;
        visit_field(field, settings, [&](const auto& value) { object[std::string(field.key)] = value; });
    }
    return object;
}

}  // namespace

std::span<const std::string_view> published_keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> out;
        for (const SettingField& field : setting_fields())
            if (field.published()) out.push_back(field.key);
        return out;
    }();
    return keys;
}

Json Settings::to_json() const { return published_object<Json>(*this); }

std::string Settings::to_canonical_text() const { return dump_compact(published_object<OrderedJson>(*this)); }

std::string Settings::revision_hash() const { return sha256_hex(to_canonical_text()); }

std::string Settings::revision() const { return '"' + revision_hash() + '"'; }

Settings Settings::defaults() {
    Settings settings;
    for (const SettingField& field : setting_fields()) assign_field(field, settings, field.fallback);
    return settings;
}

const Json& default_settings_document() {
    static const Json document = [] {
        Json out = Json::object();
        for (const SettingField& field : setting_fields())
            if (field.published()) put(out, field.key, field.fallback);
        return out;
    }();
    return document;
}

std::string_view beta_defaults_json() {
    static const std::string text = [] {
        OrderedJson out = OrderedJson::object();
        for (const SettingField* field : fields_in_default_document_order()) put(out, field->key, field->fallback);
        return dump_pretty(out) + "\n";
    }();
    return text;
}

std::string_view default_historical_backend() {
    return std::get<std::string_view>(setting_field("stt_backend").fallback);
}

std::string_view default_legacy_notes_file() {
    return std::get<std::string_view>(setting_field("execution_notes_file").fallback);
}

}  // namespace kivo::config

// The generated _help object written into settings.json on every save: a
// note on editing the file, then each published key's text from the
// settings table.

#include "config/settings.hpp"
#include "config/settings_fields.hpp"

namespace kivo::config {

namespace {

constexpr std::string_view usage =
    "Edits reload automatically after a short debounce; kivo reload-config is an optional manual fallback. Refresh an already-open settings form before saving. For concurrent agent edits, acquire an exclusive flock on settings.lock before reading, keep it through writing, then release it. _help is generated; keep your own explanations in _notes or other underscore-prefixed fields, preserved across UI saves. Credentials remain in keys.env and reload automatically when watched; kivo reload-keys is the manual fallback.";

}  // namespace

Json settings_help() {
    Json help = Json::object();
    help["_usage"] = std::string(usage);
    for (const SettingField& field : setting_fields())
        if (field.published()) help[std::string(field.key)] = std::string(field.help);
    return help;
}

}  // namespace kivo::config

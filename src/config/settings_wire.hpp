#pragma once
// The reading form of a settings document: every key of the settings table
// read strictly by its kind, before the conversion's legacy rules
// (Settings::from) make a record of it.

#include <string_view>

#include "config/settings.hpp"
#include "core/json.hpp"

namespace kivo::config {

struct SettingsWire {
    // Each field as found: a nullable one that is absent or null, a hidden one
    // that is absent and a fixed one hold their defaults.
    Settings found;
    // The document read, for the conversion's keys of earlier versions.
    Json document;

    // Whether `key` is absent from the document or null there.
    bool unset(std::string_view key) const;

    // Reads an object; unknown keys are passed over, a required key that is
    // missing or any key of the wrong type throws kivo::Error with a
    // description of the problem (no position).
    static SettingsWire from_json(Json object);
    // Parses `text` (the last of repeated keys counts), then from_json. A
    // syntax error's message carries its line and column.
    static SettingsWire from_json_text(std::string_view text);
};

}  // namespace kivo::config

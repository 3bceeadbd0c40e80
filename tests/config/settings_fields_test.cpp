/*
 * Checks the table of setting rows against the Settings struct, its JSON form and the row lists in
 * other orders. The tests walk setting_fields() and let a row's role, kind, read mode and rule
 * decide what must hold for it. The round-trip test changes one member through its row, writes the
 * result with to_json() and reads it back both directly and through SettingsWire. Failures print
 * the row's key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/default_prompts.hpp"
#include "config/settings.hpp"
#include "config/settings_fields.hpp"
#include "config/settings_wire.hpp"

using namespace kivo;
using namespace kivo::config;

namespace {

// A value of the field's kind other than the one it holds.
void change(const SettingField& field, Settings& settings) {
    // Bool needs its own branch: adding 1 to true gives 2, which converts back to true, so nothing
    // would change.
    visit_field(field, settings, [](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) value = !value;
        else if constexpr (std::is_same_v<T, std::string>) value += "x";
        else value = static_cast<T>(value + 1);
    });
}

}  // namespace

TEST(SettingsTable, OneRowPerKeyAndPerMember) {
    std::set<std::string_view> keys;
    std::vector<FieldMember> members;
    std::size_t published = 0;
    std::vector<std::string_view> hidden, retired;
    for (const SettingField& field : setting_fields()) {
        EXPECT_TRUE(keys.insert(field.key).second) << field.key;
        // The variant's alternatives must stand in the same order as the enumerators of the kind,
        // since the index is compared with the enum value.
        EXPECT_EQ(field.fallback.index(), static_cast<std::size_t>(field.kind)) << field.key;
        EXPECT_EQ(field.published(), !field.help.empty()) << field.key;
        switch (field.role) {
            case FieldRole::published: ++published; break;
            case FieldRole::hidden: hidden.push_back(field.key); break;
            case FieldRole::retired: retired.push_back(field.key); break;
        }
        if (field.role == FieldRole::retired) {
            EXPECT_EQ(field.member.index(), 0u) << field.key;
            continue;
        }
        // Index 0 is the empty alternative that retired rows hold, so a row with a member sits one
        // place after its kind.
        EXPECT_EQ(field.member.index(), static_cast<std::size_t>(field.kind) + 1) << field.key;
        EXPECT_EQ(std::count(members.begin(), members.end(), field.member), 0) << field.key;
        members.push_back(field.member);
    }
    EXPECT_EQ(published, 56u);
    EXPECT_EQ(hidden, (std::vector<std::string_view>{"stt_backend", "execution_notes_file"}));
    EXPECT_EQ(retired, (std::vector<std::string_view>{"dictionary", "llm_timeout_secs"}));
}

TEST(SettingsTable, EveryFieldIsWrittenAndReadUnderItsOwnKey) {
    const Settings defaults = Settings::defaults();
    const Json default_form = defaults.to_json();
    for (const SettingField& field : setting_fields()) {
        // A retired row has no member that change() could reach.
        if (field.role == FieldRole::retired || field.read == FieldRead::fixed) continue;
        Settings changed = defaults;
        change(field, changed);
        const Json form = changed.to_json();
        if (!field.published()) {
            // Changing a hidden member must leave no trace in the written form.
            EXPECT_EQ(form, default_form) << field.key;
            continue;
        }
        Json only_this = default_form;
        // Only the row's own key is copied over the defaults. Equality with the full form then
        // proves that no other key moved, and the inequality after it that this one did.
        only_this[std::string(field.key)] = form[std::string(field.key)];
        EXPECT_EQ(form, only_this) << field.key;
        EXPECT_NE(form, default_form) << field.key;
        EXPECT_EQ(Settings::from_json(form).to_canonical_text(), changed.to_canonical_text()) << field.key;
        EXPECT_EQ(Settings::from(SettingsWire::from_json(form)).to_canonical_text(), changed.to_canonical_text())
            << field.key;
    }
}

TEST(SettingsTable, DefaultsAreTheRowsAndKeepTheirRules) {
    const Settings defaults = Settings::defaults();
    EXPECT_NO_THROW(defaults.validate());
    EXPECT_EQ(Settings::from(SettingsWire::from_json(defaults.to_json())).to_canonical_text(),
              defaults.to_canonical_text());
    EXPECT_EQ(Json::parse(beta_defaults_json()), defaults.to_json());
}

TEST(SettingsTable, EachOrderHoldsItsRowsOnce) {
    auto check_order = fields_in_check_order();
    auto document_order = fields_in_default_document_order();
    for (const SettingField& field : setting_fields()) {
        bool has_rule = !std::holds_alternative<std::monostate>(field.rule);
        // Rows are matched by address, so both orders must point into the very table that
        // setting_fields() returns; copies of rows would count as 0.
        EXPECT_EQ(std::count(check_order.begin(), check_order.end(), &field), has_rule ? 1 : 0) << field.key;
        EXPECT_EQ(std::count(document_order.begin(), document_order.end(), &field), field.published() ? 1 : 0)
            << field.key;
    }
}

/*
 * Checks the help object that is stored with the settings: which keys it explains, and how its
 * text looks once written. The first test works on the parsed object, the second mostly on the
 * bytes from dump_pretty(), where key order and escaping show.
 */
#include <gtest/gtest.h>

#include "config/settings.hpp"

using namespace kivo;
using namespace kivo::config;

TEST(SettingsHelp, OneFlatTextPerPublishedKeyPlusUsage) {
    const Json help = settings_help();
    ASSERT_TRUE(help.is_object());
    // 56 published keys plus _usage.
    EXPECT_EQ(help.size(), 57u);
    EXPECT_EQ(help, settings_help());
    for (std::string_view key : published_keys()) EXPECT_TRUE(help.contains(key)) << key;
    EXPECT_TRUE(help.contains("_usage"));
    EXPECT_FALSE(help.contains("stt_backend"));
    EXPECT_FALSE(help.contains("execution_notes_file"));
    for (const auto& [key, text] : help.items()) {
        ASSERT_TRUE(text.is_string()) << key;
        // Without line breaks, quotes or backslashes, a text needs none of these escapes and reads
        // in the file as it was written.
        EXPECT_EQ(text.get<std::string>().find_first_of("\n\"\\"), std::string::npos) << key;
    }
}

TEST(SettingsHelp, WrittenOrderAndBytes) {
    const std::string text = dump_pretty(settings_help());
    EXPECT_TRUE(text.starts_with("{\n  \"_usage\": \"Edits reload automatically"));
    // Keys come out in byte order: the two names first differ after the shared p, where e sorts
    // before r.
    EXPECT_TRUE(text.find("\"correction_confidence_percent\"") < text.find("\"correction_confidence_prompt\""));
    EXPECT_TRUE(text.find("\"correction_confidence_prompt\"") < text.find("\"correction_dictionary_prompt\""));
    EXPECT_TRUE(text.find("\"onboarding_completed\"") < text.find("\"onboarding_dismissed\""));
    EXPECT_TRUE(text.find("\"onboarding_dismissed\"") < text.find("\"onboarding_step\""));
    EXPECT_TRUE(text.ends_with("Off by default.\"\n}"));
    // The literal is split because a hex escape takes every hex digit that follows; unsplit, the
    // digits of 100 would join \x93.
    EXPECT_NE(text.find("(0\xE2\x80\x93" "100)"), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);

    const Json help = settings_help();
    for (const char* key : {"onboarding_step", "onboarding_dismissed", "onboarding_completed",
                            "screen_vocabulary_prompt", "correction_input_prompt", "soniox_screen_vocabulary"})
        EXPECT_EQ(help[key].get<std::string>().find("Default"), std::string::npos) << key;
    EXPECT_EQ(help["message_composer_apps"].get<std::string>(),
              "Comma-separated, case-insensitive patterns matched against the focused window class and title; X "
              "matches an exact app name or x.com browser title. Default: Gmail, WhatsApp, Signal, Discord, Google "
              "Messages, HEY, Basecamp, X.");
}

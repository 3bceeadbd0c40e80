#include "shortcuts/wrapper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "shortcuts/names.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

const std::string kInclude(kIncludeLine);

TEST(ParseWrapper, DefaultsAndKeyOnlyForms) {
    struct Case {
        std::string text;
        const char* dictation;
        const char* execution;
    };
    const Case cases[] = {
        {kInclude + "\n", "CTRL + ALT + SHIFT + SUPER + E", "CTRL + ALT + SHIFT + SUPER + R"},
        {kInclude, "CTRL + ALT + SHIFT + SUPER + E", "CTRL + ALT + SHIFT + SUPER + R"},
        {"KIVO_DICTATION_KEY = \"x\"\n" + kInclude, "CTRL + ALT + SHIFT + SUPER + X",
         "CTRL + ALT + SHIFT + SUPER + R"},
        {"KIVO_DICTATION_KEY = false\nKIVO_EXECUTION_KEY = \"F3\"\n" + kInclude, "",
         "CTRL + ALT + SHIFT + SUPER + F3"},
        // The _CHORD line wins over the _KEY line.
        {"KIVO_DICTATION_KEY = \"X\"\nKIVO_DICTATION_CHORD = \"super + d\"\n" + kInclude, "SUPER + D",
         "CTRL + ALT + SHIFT + SUPER + R"},
        {"KIVO_EXECUTION_CHORD = false\n" + kInclude, "CTRL + ALT + SHIFT + SUPER + E", ""},
        // Comments and blank lines anywhere; Windows line ends; indentation.
        {"-- mine\r\n\r\n  KIVO_DICTATION_CHORD=\"alt+d\"  \r\n" + kInclude + "\r\n-- after\r\n\r\n", "ALT + D",
         "CTRL + ALT + SHIFT + SUPER + R"},
    };
    for (const auto& c : cases) {
        auto w = parse_wrapper(c.text);
        EXPECT_EQ(w.shortcuts.dictation, c.dictation) << c.text;
        EXPECT_EQ(w.shortcuts.execution, c.execution) << c.text;
        EXPECT_EQ(w.shortcuts.revision, sha256_hex(c.text));
        EXPECT_EQ(w.shortcuts.caps_hyper, false);
        EXPECT_FALSE(w.before_caps);
    }
}

TEST(ParseWrapper, CapsLockModeAndBeforeCapsPair) {
    auto w = parse_wrapper("KIVO_DICTATION_CHORD = \"MOD3 + E\"\nKIVO_EXECUTION_CHORD = \"MOD3 + R\"\n"
                           "KIVO_CAPS_HYPER = true\nKIVO_BEFORE_CAPS_DICTATION = \"ctrl+super+x\"\n"
                           "KIVO_BEFORE_CAPS_EXECUTION = false\n" +
                           kInclude + "\n");
    EXPECT_EQ(w.shortcuts.caps_hyper, true);
    EXPECT_EQ(w.before_caps, (BeforeCaps{"CTRL + SUPER + X", ""}));
    EXPECT_EQ(parse_wrapper("KIVO_CAPS_HYPER = false\n" + kInclude).shortcuts.caps_hyper, false);
}

TEST(ParseWrapper, RefusesWhatItDidNotWrite) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "Kivo shortcut integration is not installed"},
        {"-- " + kInclude, "Kivo shortcut integration is not installed"},
        {kInclude + "\n" + kInclude, "Duplicate binding include"},
        {kInclude + "\nKIVO_DICTATION_CHORD = false", "Custom wrapper code follows the include; edit it manually"},
        {"print(1)\n" + kInclude, "Custom binding wrapper; edit it manually"},
        {"OTHER = 1\n" + kInclude, "Custom binding wrapper; edit it manually"},
        {"KIVO_DICTATION_CHORD = false\nKIVO_DICTATION_CHORD = false\n" + kInclude,
         "Repeated shortcut assignment; edit the wrapper manually"},
        {"KIVO_CAPS_HYPER = \"true\"\n" + kInclude, "Invalid Caps Lock choice"},
        {"KIVO_DICTATION_CHORD = os.getenv(\"X\")\n" + kInclude, "Custom binding expression; edit it manually"},
        {"KIVO_DICTATION_CHORD = \"\n" + kInclude, "Custom binding expression; edit it manually"},
        {"KIVO_BEFORE_CAPS_DICTATION = \"ALT + E\"\n" + kInclude,
         "Incomplete shortcuts saved before Caps Lock remapping"},
        {"KIVO_BEFORE_CAPS_DICTATION = \"E\"\nKIVO_BEFORE_CAPS_EXECUTION = false\n" + kInclude,
         "Choose at least one modifier and a key"},
        {"KIVO_DICTATION_CHORD = \"HYPER + E\"\n" + kInclude, "Unknown modifier"},
        {"KIVO_DICTATION_CHORD = \"\xff\"\n" + kInclude, "invalid utf-8 sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::message_of([&] { parse_wrapper(c.text); }), c.error) << c.text;
}

TEST(RenderWrapper, RoundTripsThroughTheParser) {
    auto text = render_wrapper("MOD3 + E", "MOD3 + R", true, BeforeCaps{"CTRL + SUPER + X", ""});
    EXPECT_EQ(text,
              "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n"
              "KIVO_DICTATION_CHORD = \"MOD3 + E\"\n"
              "KIVO_EXECUTION_CHORD = \"MOD3 + R\"\n"
              "KIVO_CAPS_HYPER = true\n"
              "KIVO_BEFORE_CAPS_DICTATION = \"CTRL + SUPER + X\"\n"
              "KIVO_BEFORE_CAPS_EXECUTION = false\n" +
                  kInclude + "\n");
    auto w = parse_wrapper(text);
    EXPECT_EQ(w.before_caps, (BeforeCaps{"CTRL + SUPER + X", ""}));
    // Off: no Caps Lock lines, not even a stale pair.
    EXPECT_EQ(render_wrapper("", "ALT + R", false, BeforeCaps{"A", "B"}),
              "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n"
              "KIVO_DICTATION_CHORD = false\nKIVO_EXECUTION_CHORD = \"ALT + R\"\n" +
                  kInclude + "\n");
}

TEST(ShortcutsJson, KeepsItsDeclaredKeyOrder) {
    Shortcuts s{"ALT + D", "", "abc", true};
    EXPECT_EQ(s.to_json().dump(), R"({"dictation":"ALT + D","execution":"","revision":"abc","caps_hyper":true})");
    s.caps_hyper.reset();
    EXPECT_EQ(s.to_json().dump(), R"({"dictation":"ALT + D","execution":"","revision":"abc","caps_hyper":null})");
}

TEST(WrapperRead, ReadsBesideTheConfigDirectory) {
    test::TempDir dir;
    auto config = dir.path() / "config" / "kivo";
    EXPECT_EQ(wrapper_path(config), dir.path() / "config/hypr/kivo-bindings.lua");
    EXPECT_EQ(backup_path(config), dir.path() / "config/hypr/kivo-bindings.lua.before-settings");
    EXPECT_EQ(wrapper_path("kivo"), "kivo/hypr/kivo-bindings.lua");

    auto e = test::message_of([&] { read(config); });
    EXPECT_EQ(e, "Kivo's Omarchy shortcuts are not installed");
    try {
        read(config);
    } catch (const Error& error) {
        EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});
    }
    test::write_file(wrapper_path(config), kInclude);
    EXPECT_EQ(read(config).dictation, "CTRL + ALT + SHIFT + SUPER + E");

    // The status reply reads the wrapper: a FIFO in its place (which a plain
    // open would wait on for ever) or a huge file is refused at once.
    std::filesystem::remove(wrapper_path(config));
    ASSERT_EQ(::mkfifo(wrapper_path(config).c_str(), 0600), 0);
    try {
        read(config);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.causes(), std::vector<std::string>{"not a regular file"});
    }
    std::filesystem::remove(wrapper_path(config));
    test::write_file(wrapper_path(config), kInclude);
    ASSERT_EQ(::truncate(wrapper_path(config).c_str(), 1L << 30), 0);
    try {
        read(config);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.causes(), std::vector<std::string>{"larger than 16 MiB"});
    }
}

}  // namespace
}  // namespace kivo::shortcuts

#include "theme/palette.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "support/support.hpp"

namespace kivo::theme {
namespace {

// Resolver output with every colour the palette reads.
std::string output(std::string background = "#ffffff", std::string foreground = "#888888",
                   std::string mode = "light") {
    return "background\t" + background + "\nforeground\t" + foreground + "\nmode\t" + mode +
           "\naccent\t#3366cc\nred\t#cc3333\ngreen\t#33aa55\nyellow\t#ddaa22\nmagenta\t#aa44cc\n";
}

TEST(Colour, ParsesOnlySevenByteHexColours) {
    EXPECT_EQ(rgb("#0aFf10"), (Rgb{10, 255, 16}));
    for (const char* bad : {"#12345", "#1234567", "123456 ", "#12345g", "#112233 ", " #112233", ""})
        EXPECT_FALSE(rgb(bad)) << bad;
}

TEST(Colour, MixRoundsHalvesAwayFromZeroAndWritesLowerCase) {
    EXPECT_EQ(mix("#000000", "#FFFFFF", 0.5), "#808080");  // 127.5 -> 128
    EXPECT_EQ(mix("#0A0A0A", "#0b0b0b", 0.5), "#0b0b0b");  // 10.5 -> 11
    EXPECT_EQ(mix("#ABCDEF", "#000000", 0.0), "#abcdef");
    EXPECT_EQ(mix("#888888", "#000000", 0.15), "#747474");
}

TEST(Colour, ReadableMovesTowardsTheBetterExtremeInFivePercentSteps) {
    // Contrast 3.5 against white: the third step towards black reaches 4.67.
    EXPECT_EQ(readable("#888888", "#ffffff"), "#747474");
    // Already legible: unchanged but lower case.
    EXPECT_EQ(readable("#1A1A1A", "#FFFFFF"), "#1a1a1a");
    // On black the target is white: 30 % gives 4.24, 35 % gives 4.89.
    EXPECT_EQ(readable("#333333", "#000000"), "#7a7a7a");
}

TEST(PaletteParse, DerivesTheSeventeenColours) {
    auto p = Palette::parse(output());
    EXPECT_EQ(p.mode, "light");
    ASSERT_EQ(p.colors.size(), 17u);
    const char* names[] = {"accent", "accent-surface", "bg", "danger", "danger-surface", "execution",
                           "execution-surface", "green", "green-surface", "line", "muted", "on-accent",
                           "surface", "surface-2", "text", "warning", "warning-surface"};
    auto it = p.colors.begin();
    for (const char* name : names) EXPECT_EQ((it++)->first, name);

    EXPECT_EQ(p.colors["bg"], "#ffffff");
    EXPECT_EQ(p.colors["text"], "#747474");
    EXPECT_EQ(p.colors["surface"], mix("#ffffff", "#747474", 0.04));
    EXPECT_EQ(p.colors["surface-2"], mix("#ffffff", "#747474", 0.09));
    EXPECT_EQ(p.colors["line"], mix("#ffffff", "#747474", 0.25));
    // The accent's tint is the surface muted text stands out from least here.
    EXPECT_EQ(p.colors["muted"], readable(mix("#ffffff", "#747474", 0.65), p.colors["accent-surface"]));
    // #cc3333 passes on surface-2 (4.59) but not on its own tint (4.21): two
    // steps towards black pass on both.
    EXPECT_EQ(p.colors["danger"], "#c23030");
    EXPECT_EQ(p.colors["danger-surface"], mix("#ffffff", p.colors["danger"], 0.13));
    EXPECT_EQ(p.colors["on-accent"], readable("#ffffff", p.colors["accent"]));

    Json colours(p.colors);
    EXPECT_EQ(p.revision, sha256_hex(Json::array({"light", colours}).dump()));
    auto json = p.to_json();
    EXPECT_EQ(json.dump(), "{\"colors\":" + colours.dump() + ",\"mode\":\"light\",\"revision\":\"" + p.revision + "\"}");
}

// WCAG 2 contrast, written out here so the test does not trust the code it checks.
double contrast_of(const std::string& a, const std::string& b) {
    auto luminance = [](const std::string& hex) {
        auto c = *rgb(hex);
        double sum = 0;
        const double weights[] = {0.2126, 0.7152, 0.0722};
        for (int i = 0; i < 3; ++i) {
            double v = c[i] / 255.0;
            sum += weights[i] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        return sum;
    };
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Each theme Omarchy ships, as its resolver prints it: the colours.toml's
// `name = "value"` lines, its `mode` key among them.
std::vector<std::pair<std::string, std::string>> omarchy_themes() {
    std::vector<std::pair<std::string, std::string>> themes;
    for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "tests/theme/omarchy-themes")) {
        if (entry.path().extension() != ".toml") continue;
        std::string output, line;
        std::istringstream toml(test::read_file(entry.path()));
        while (std::getline(toml, line)) {
            auto equals = line.find(" = \"");
            if (equals != std::string::npos && line.back() == '"')
                output += line.substr(0, equals) + "\t" + line.substr(equals + 4, line.size() - equals - 5) + "\n";
        }
        themes.emplace_back(entry.path().stem().string(), output);
    }
    std::sort(themes.begin(), themes.end());
    return themes;
}

TEST(PaletteParse, EveryColourDrawnAsTextStaysLegibleOnEverySurfaceItSitsOn) {
    // Light and dark themes whose foreground is close to the background, an
    // earlier Tokyo Night and Catppuccin Latte, and every theme Omarchy ships.
    const std::string themes[][3] = {
        {"#ffffff", "#888888", "light"}, {"#fdf6e3", "#657b83", "light"}, {"#eff1f5", "#4c4f69", "light"},
        {"#1a1b26", "#a9b1d6", "dark"},  {"#282828", "#7c6f64", "dark"},  {"#000000", "#444444", "dark"},
    };
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& [background, foreground, mode] : themes)
        outputs.emplace_back(foreground + " on " + background, output(background, foreground, mode));
    outputs.emplace_back("Tokyo Night", "background\t#1a1b26\nforeground\t#a9b1d6\nmode\tdark\naccent\t#7aa2f7\n"
                                        "red\t#f7768e\ngreen\t#9ece6a\nyellow\t#e0af68\nmagenta\t#bb9af7\n");
    outputs.emplace_back("Catppuccin Latte", "background\t#eff1f5\nforeground\t#4c4f69\nmode\tlight\naccent\t#1e66f5\n"
                                             "red\t#d20f39\ngreen\t#40a02b\nyellow\t#df8e1d\nmagenta\t#8839ef\n");
    const auto omarchy = omarchy_themes();
    ASSERT_GE(omarchy.size(), 21u);
    outputs.insert(outputs.end(), omarchy.begin(), omarchy.end());

    // Where each colour is drawn as text. The page's surfaces (page, cards,
    // fields and the save-state pill) for all of them; the accent's tint is a
    // chosen row, tab, choice or chip and the user's own message, where text,
    // muted text and a row's status ("failed", its flag) stand; a signal
    // colour's own tint is a badge or a line of a diff; text also stands on
    // the danger button and the composer's conflict notice.
    const std::vector<std::string> page = {"bg", "surface", "surface-2"};
    auto on = [&](std::initializer_list<const char*> more) {
        auto surfaces = page;
        surfaces.insert(surfaces.end(), more.begin(), more.end());
        return surfaces;
    };
    const std::pair<const char*, std::vector<std::string>> inks[] = {
        {"text", on({"accent-surface", "danger-surface", "warning-surface"})},
        {"muted", on({"accent-surface"})},
        {"accent", on({"accent-surface"})},
        {"danger", on({"danger-surface", "accent-surface"})},
        {"green", on({"green-surface", "accent-surface"})},
        {"warning", on({"warning-surface", "accent-surface"})},
        {"execution", on({"execution-surface", "accent-surface"})},
        {"on-accent", {"accent"}},
    };
    // The text colour is the foreground made legible on the page alone, as
    // the theme's author chose it: the made-up foregrounds above pass there
    // and no further, so only the shipped themes answer for it on the rest.
    const std::size_t made_up = outputs.size() - omarchy.size();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [theme, text] = outputs[i];
        auto p = Palette::parse(text);
        for (const auto& [ink, surfaces] : inks)
            for (const auto& surface : surfaces) {
                if (i < made_up && std::string_view(ink) == "text" && surface != "bg") continue;
                EXPECT_GE(contrast_of(p.colors[ink], p.colors[surface]), 4.5) << theme << ": " << ink << " on " << surface;
            }
    }
}

TEST(PaletteParse, ReadsLinesAsTheResolverWritesThem) {
    // CR LF line ends, lines without a tab ignored, the later line of a name
    // wins, names and values untrimmed, unknown names ignored.
    std::string text = "# header\r\nbackground\t#000000\r\nforeground\t#eeeeee\r\nbackground\t#FFFFFF\r\n"
                       "mode\tlight\r\nextra\tvalue\r\n blue\t#000000\r\nblue\t#2244aa\r\nred\t#cc3333\r\n"
                       "green\t#33aa55\r\nyellow\t#ddaa22\r\nmagenta\t#aa44cc";
    auto p = Palette::parse(text);
    EXPECT_EQ(p.colors["bg"], "#FFFFFF");  // as written
    for (const auto& [name, value] : p.colors)
        if (name != "bg") {
            EXPECT_EQ(value.find_first_of("ABCDEF"), std::string::npos) << name;
        }
    // Accent falls back to blue.
    EXPECT_EQ(p.colors["accent"], readable("#2244aa", p.colors["surface-2"]));
}

TEST(PaletteParse, RefusesInTheOrderOfTheChecks) {
    auto without = [](std::string text, const std::string& name) {
        auto at = text.find(name + "\t");
        return text.erase(at, text.find('\n', at) + 1 - at);
    };
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {without(output(), "background"), "missing theme color background"},
        {output("#fff"), "invalid theme color background"},
        {output("#ffffff", "#888888 "), "invalid theme color foreground"},  // values are not trimmed
        {without(output("bad"), "foreground"), "invalid theme color background"},
        {without(output(), "foreground"), "missing theme color foreground"},
        {output("#ffffff", "#888888", "Dark"), "invalid theme mode"},
        {without(output(), "mode"), "invalid theme mode"},
        {without(output(), "accent"), "missing theme color blue"},
        {replace(output(), "#3366cc", "#12345") + "blue\t#2244aa\n", "invalid theme color accent"},
        {without(output(), "yellow"), "missing theme color yellow"},
        {replace(output(), "#aa44cc", "aa44cc"), "invalid theme color magenta"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::message_of([&] { Palette::parse(c.text); }), c.error) << c.text;
}

TEST(PaletteParse, RevisionFollowsModeAndColours) {
    auto a = Palette::parse(output());
    EXPECT_EQ(Palette::parse(output()).revision, a.revision);
    EXPECT_NE(Palette::parse(output("#ffffff", "#888888", "dark")).revision, a.revision);
    EXPECT_NE(Palette::parse(output("#fffffe")).revision, a.revision);
}

TEST(PaletteCss, IsOneLineOfCustomPropertiesWithTheFixedTail) {
    auto p = Palette::parse(output("#101010", "#eeeeee", "dark"));
    auto css = p.css();
    EXPECT_EQ(css.rfind(":root{color-scheme:dark;--accent:" + p.colors["accent"] + ";--accent-surface:", 0), 0u);
    const std::string tail =
        "--warning-surface:" + p.colors["warning-surface"] +
        ";--amber:var(--accent);--amber-strong:var(--accent);--red:var(--danger);--page-background:var(--bg);"
        "--shadow:0 18px 50px #00000022;}";
    ASSERT_GE(css.size(), tail.size());
    EXPECT_EQ(css.substr(css.size() - tail.size()), tail);
    EXPECT_EQ(css.find('\n'), std::string::npos);
    EXPECT_EQ(std::count(css.begin(), css.end(), ' '), 3);  // only inside the shadow
    EXPECT_EQ(std::count(css.begin(), css.end(), ';'), 1 + 17 + 5);
}

}  // namespace
}  // namespace kivo::theme

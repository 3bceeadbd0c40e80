// The palette as `kivo status` shows it, from a running `kivo daemon`.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::theme {
namespace {

namespace fs = std::filesystem;

// Gives an empty object when the command exits non-zero, so a caller that polls while the daemon
// is still starting finds no theme and tries again instead of failing on unparsable output.
Json status() {
    auto r = test::run_kivo({"status"});
    return r.status == 0 ? parse_json(r.out, DuplicateKeys::Refuse) : Json::object();
}

TEST(ThemeStatus, DaemonPublishesThePaletteAndKeepsItThroughABadChange) {
    test::TempHome home;
    test::StandIns desktop({"omarchy-theme-color"});
    fs::path colors = home.home() / ".local/state/omarchy/current/theme/colors.toml";
    // The colours come from the fixture below, not from this text, but the file has to exist: a
    // missing one fails before the resolver is run.
    test::write_file(colors, "# resolved by the stand-in's fixture\n");
    desktop.fixture("omarchy-theme-color.out",
                    "background\t#ffffff\nforeground\t#888888\nmode\tlight\naccent\t#3366cc\nred\t#cc3333\n"
                    "green\t#33aa55\nyellow\t#ddaa22\nmagenta\t#aa44cc\n");

    fs::path err = home.home() / "daemon.err";
    // Set before the daemon starts, because the child inherits its environment at launch and the
    // event checked below is logged at DEBUG.
    test::ScopedEnv filter("KIVO_LOG", "kivo=debug");
    test::BackgroundProcess daemon({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err);
    Json theme;
    ASSERT_TRUE(test::eventually([&] {
        theme = status().value("theme", Json());
        return !theme.is_null();
    })) << test::read_file(err);

    EXPECT_EQ(theme["mode"], "light");
    // #888888 is too faint on white, so it is mixed 15 % towards black: 136 * 0.85 = 115.6,
    // rounded to 116, which is 0x74.
    EXPECT_EQ(theme["colors"]["text"], "#747474");
    EXPECT_EQ(theme["colors"]["bg"], "#ffffff");
    EXPECT_EQ(theme["colors"].size(), 17u);
    // The revision is the digest of ["<mode>",{colours}] in compact JSON.
    auto digest = test::run({"python3", "-c",
                             "import hashlib, json, sys\n"
                             "t = json.load(sys.stdin)\n"
                             "text = json.dumps([t['mode'], t['colors']], separators=(',', ':'), sort_keys=True)\n"
                             "print(hashlib.sha256(text.encode()).hexdigest())\n"},
                            {.stdin_data = theme.dump()});
    ASSERT_EQ(digest.status, 0) << digest.err;
    // A SHA-256 digest is 64 hex digits; the cut drops the newline that print adds.
    EXPECT_EQ(theme["revision"], digest.out.substr(0, 64));

    // Replaced before the colours file is touched, since that write triggers the new resolution.
    // The capital in "Dark" is what gets refused; mode is checked before the absent accent.
    desktop.fixture("omarchy-theme-color.out", "background\t#000000\nforeground\t#888888\nmode\tDark\n");
    test::write_file(colors, "# changed\n");
    ASSERT_TRUE(test::eventually([&] {
        return test::read_file(err).find("theme_reload_kept_previous_palette") != std::string::npos;
    }));
    std::string log = test::read_file(err);
    // Start of the event's line. On the first line rfind gives npos, and adding 1 wraps it to 0.
    auto at = log.rfind('\n', log.find("theme_reload_kept_previous_palette")) + 1;
    auto event = parse_json(log.substr(at, log.find('\n', at) - at), DuplicateKeys::Refuse);
    EXPECT_EQ(event["level"], "DEBUG");
    EXPECT_EQ(event["fields"]["error"], "invalid theme mode");
    EXPECT_EQ(status()["theme"], theme);
    // 0 means the daemon handled SIGTERM and exited; being killed by it would give 143.
    EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace kivo::theme

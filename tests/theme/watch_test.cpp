#include "theme/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "runtime/task.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::theme {
namespace {

namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A colours file as Omarchy writes it; the stand-in resolver reads it back.
std::string colors_toml(const std::string& background) {
    return "background = \"" + background +
           "\"\nforeground = \"#888888\"\naccent = \"#3366cc\"\nred = \"#cc3333\"\ngreen = \"#33aa55\"\n"
           "yellow = \"#ddaa22\"\nmagenta = \"#aa44cc\"\n";
}

rt::Awaitable<void> nothing() { co_return; }

// Resolves on a task of its own, as the watcher does: the process runner's
// waits must run on a strand.
Palette resolve_on(rt::Runtime& runtime, const fs::path& colors) {
    auto task = rt::spawn(runtime.executor(), resolve(colors));
    return runtime.block_on(task.join());
}

// The watcher on the default colours file of a temporary home, with the
// stand-in resolver and every published palette recorded.
struct WatchFixture : ::testing::Test {
    ~WatchFixture() override {
        // The watcher is parked on its own channel: let the abort reach it
        // before the runtime stops.
        if (task.valid()) {
            task.abort();
            runtime.block_on(task.wait());
        }
        runtime.shutdown();
    }

    void start() {
        Publish publish = [this](Palette palette) {
            std::lock_guard lock(mutex);
            published.push_back(std::move(palette));
            return nothing();
        };
        task = rt::spawn(runtime.executor(), watch(colors, std::move(publish)));
    }
    std::vector<Palette> palettes() {
        std::lock_guard lock(mutex);
        return published;
    }
    std::size_t runs() const { return desktop.calls_of("omarchy-theme-color").size(); }
    // Waits for the n-th palette, then a while longer to see that no further
    // resolver run follows.
    bool settles_at(std::size_t n_runs, std::size_t n_palettes) {
        if (!test::eventually([&] { return palettes().size() >= n_palettes && runs() >= n_runs; })) return false;
        std::this_thread::sleep_for(400ms);
        return runs() == n_runs && palettes().size() == n_palettes;
    }
    // Makes `change` and waits for what the watcher makes of it. When `change`
    // took well under the 75 ms settle pause, exactly one more resolution must
    // follow. One that a loaded machine stretched beyond the pause may rightly
    // be resolved more than once, so it is only waited out, and a repeatable
    // change is made again until it is quick. A quick burst can be stretched
    // too, on the watcher's side (a thread held off the processor between two
    // reads of its events): a repeatable one is made again until it resolves
    // once; one that resolves more than once every time is the fault.
    bool resolved_once(const std::function<void()>& change, bool repeatable) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const auto runs_before = runs();
            const auto palettes_before = palettes().size();
            const auto begun = Clock::now();
            change();
            const bool quick = Clock::now() - begun < 30ms;
            if (quick && !repeatable) return settles_at(runs_before + 1, palettes_before + 1);
            if (!test::eventually([&] { return palettes().size() > palettes_before; })) return false;
            for (auto seen = runs(); std::this_thread::sleep_for(400ms), runs() != seen;) seen = runs();
            if (!repeatable) return true;
            if (quick && runs() == runs_before + 1 && palettes().size() == palettes_before + 1) return true;
        }
        return false;  // never once quick and resolved once
    }

    test::TempHome home;
    test::StandIns desktop{{"omarchy-theme-color"}};
    test::LogCapture log;
    fs::path current = home.home() / ".local/state/omarchy/current";
    fs::path colors = current / "theme" / "colors.toml";
    std::mutex mutex;
    std::vector<Palette> published;
    rt::Runtime runtime{2};
    rt::Task<void> task;
};

TEST_F(WatchFixture, WithoutAThemeRetriesQuietlyAndFillsInOnceItAppears) {
    auto start_time = Clock::now();
    start();
    ASSERT_TRUE(test::eventually([&] { return log.count("theme_reload_kept_previous_palette") == 1; }));
    EXPECT_GE(Clock::now() - start_time, 300ms);  // three pauses between four attempts
    auto event = log.events("theme_reload_kept_previous_palette").at(0);
    EXPECT_EQ(event["level"], "DEBUG");
    EXPECT_EQ(event["target"], "kivo::theme");
    EXPECT_EQ(event["fields"]["error"], "No such file or directory");
    EXPECT_EQ(runs(), 0u);  // a missing file never reaches the resolver
    EXPECT_EQ(log.count("theme_notifications_unavailable"), 0);

    // Its directories appear below the watched .local.
    test::write_file(colors, colors_toml("#ffffff"));
    ASSERT_TRUE(test::eventually([&] { return !palettes().empty(); }));
    EXPECT_EQ(palettes().back().colors.at("bg"), "#ffffff");
    EXPECT_EQ(palettes().back().colors.at("text"), "#747474");
    EXPECT_EQ(desktop.calls_of("omarchy-theme-color").back(),
              (std::vector<std::string>{"--file", colors.string(), "--all"}));
}

TEST_F(WatchFixture, OneResolutionPerBurstAndForEachThemeChange) {
    // Dark backgrounds: the resolver would take a light one for a light theme
    // and light.mode would change nothing.
    test::write_file(colors, colors_toml("#181818"));
    start();
    ASSERT_TRUE(settles_at(1, 1));
    EXPECT_EQ(palettes().back().mode, "dark");

    // Each burst ends on a colour of its own, so one made again still changes
    // the palette.
    int burst = 0;
    std::string last;
    ASSERT_TRUE(resolved_once(
        [&] {
            char colour[8];
            std::snprintf(colour, sizeof colour, "#0101%02x", ++burst);
            last = colour;
            for (int i = 0; i < 10; ++i) test::write_file(colors, colors_toml(i % 2 ? last : "#020202"));
        },
        true));
    EXPECT_EQ(palettes().back().colors.at("bg"), last);

    ASSERT_TRUE(resolved_once([&] { test::write_file(current / "theme" / "light.mode", ""); }, false));
    EXPECT_EQ(palettes().back().mode, "light");
    const auto light = palettes().back();

    // A new theme directory takes the old one's place.
    ASSERT_TRUE(resolved_once(
        [&] {
            test::write_file(current / "theme.next" / "colors.toml", colors_toml("#101010"));
            fs::rename(current / "theme", current / "theme.old");
            fs::rename(current / "theme.next", current / "theme");
        },
        false));
    EXPECT_EQ(palettes().back().colors.at("bg"), "#101010");
    EXPECT_EQ(palettes().back().mode, "dark");
    EXPECT_NE(palettes().back().revision, light.revision);

    // The watchers moved onto the new directory.
    ASSERT_TRUE(resolved_once([&] { test::write_file(colors, colors_toml("#202020")); }, false));
    EXPECT_EQ(palettes().back().colors.at("bg"), "#202020");
    const auto n_runs = runs();
    const auto n_palettes = palettes().size();
    test::write_file(current / "theme.old" / "colors.toml", colors_toml("#303030"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(runs(), n_runs);
    EXPECT_EQ(palettes().size(), n_palettes);
}

TEST_F(WatchFixture, AFailedResolutionKeepsThePaletteInForce) {
    test::write_file(colors, colors_toml("#ffffff"));
    start();
    ASSERT_TRUE(settles_at(1, 1));

    desktop.fixture("omarchy-theme-color.out", "background\t#ffffff\nforeground\t#888888\nmode\tDark\n");
    test::write_file(colors, colors_toml("#000000"));
    ASSERT_TRUE(test::eventually([&] { return log.count("theme_reload_kept_previous_palette") == 1; }));
    EXPECT_EQ(runs(), 5u);  // four attempts
    EXPECT_EQ(palettes().size(), 1u);
    EXPECT_EQ(log.events("theme_reload_kept_previous_palette").at(0)["fields"]["error"], "invalid theme mode");
}

TEST_F(WatchFixture, ResolvesOnceWhenNothingCanBeWatched) {
    test::ScopedEnv missing_home("HOME", (home.home() / "gone").string());
    colors = home.home() / "gone/.local/state/omarchy/current/theme/colors.toml";
    start();
    ASSERT_TRUE(test::eventually([&] { return log.count("theme_reload_kept_previous_palette") == 1; }));
    EXPECT_EQ(log.count("theme_notifications_unavailable"), 1);
    EXPECT_EQ(log.events("theme_notifications_unavailable").at(0)["level"], "WARN");
}

TEST(Resolve, ResolverFailures) {
    test::TempHome home;
    test::StandIns desktop({"omarchy-theme-color"});
    rt::Runtime runtime(2);
    fs::path colors = home.home() / "colors.toml";
    auto resolve_error = [&] {
        return test::message_of([&] { resolve_on(runtime, colors); });
    };
    EXPECT_EQ(resolve_error(), "No such file or directory");

    test::write_file(colors, colors_toml("#ffffff"));
    EXPECT_EQ(resolve_on(runtime, colors).colors.at("bg"), "#ffffff");

    desktop.fixture("omarchy-theme-color.status", "3\n");
    EXPECT_EQ(resolve_error(), "Omarchy palette resolver failed");
    desktop.remove_fixture("omarchy-theme-color.status");

    desktop.fixture("omarchy-theme-color.out", "background\t#ffffff\nforeground\t\xff\n");
    EXPECT_EQ(resolve_error(), "invalid utf-8 sequence");

    test::StandIns no_resolver(std::vector<std::string>{});
    EXPECT_NE(resolve_error().find("No such file or directory"), std::string::npos);
}

TEST(Resolve, AResolverThatHangsIsKilledAfterThreeSeconds) {
    test::TempHome home;
    test::StandIns desktop({"omarchy-theme-color"});
    rt::Runtime runtime(2);
    fs::path colors = home.home() / "colors.toml";
    test::write_file(colors, colors_toml("#ffffff"));
    // Still running at 3 s, it would record itself at 4 s.
    desktop.fixture("omarchy-theme-color.delay", "4\n");
    test::write_file(desktop.state_dir() / "omarchy-theme-color.apply" / "finished", "");

    auto start = Clock::now();
    EXPECT_EQ(test::message_of([&] { resolve_on(runtime, colors); }), "deadline has elapsed");
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 10s);
    std::this_thread::sleep_until(start + 5s);
    EXPECT_FALSE(fs::exists(desktop.state_dir() / "finished"));
}

}  // namespace
}  // namespace kivo::theme

// The shortcut labels of `kivo status`, read from the bindings wrapper on
// every request.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shortcuts/names.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

namespace fs = std::filesystem;

TEST(StatusLabels, FollowTheWrapperOnEveryRequest) {
    test::TempHome home;
    fs::path err = home.home() / "daemon.err";
    test::BackgroundProcess daemon({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);

    auto labels = [] {
        auto r = test::run_kivo({"status"});
        auto status = parse_json(r.out, DuplicateKeys::Refuse);
        return std::pair{status["dictation_shortcut"], status["execution_shortcut"]};
    };
    EXPECT_EQ(labels(), std::pair(Json(nullptr), Json(nullptr)));

    fs::path wrapper = home.home() / "config/hypr/kivo-bindings.lua";
    test::write_file(wrapper, std::string(kIncludeLine) + "\n");
    EXPECT_EQ(labels(), std::pair(Json("CTRL + ALT + SHIFT + SUPER + E"), Json("CTRL + ALT + SHIFT + SUPER + R")));

    test::write_file(wrapper, "KIVO_DICTATION_CHORD = \"alt+d\"\nKIVO_EXECUTION_CHORD = false\n" +
                                  std::string(kIncludeLine) + "\n");
    EXPECT_EQ(labels(), std::pair(Json("ALT + D"), Json("")));

    // A wrapper edited beyond the rules leaves the last labels.
    test::write_file(wrapper, "os.execute('x')\n" + std::string(kIncludeLine) + "\n");
    EXPECT_EQ(labels(), std::pair(Json("ALT + D"), Json("")));
    EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace kivo::shortcuts

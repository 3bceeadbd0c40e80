// `kivo execution-catalog` run as a user runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "catalog_home.hpp"
#include "config/settings.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;

TEST(ExecutionCatalogCommand, PrintsTheConfiguredCatalogIndented) {
    CatalogHome h;
    h.program("gio");
    h.program("omarchy");
    // The user's entry hides zentmail.desktop, and the system entry with the same id must not
    // bring it back.
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\nHidden=True\n");
    CatalogHome::write(h.system_apps(1) / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\n");
    // Without a Name the application is called after its file, mail. The URL in Exec makes it a
    // web app, whose host is printed in lower case and apart from its path.
    CatalogHome::write(h.system_apps(1) / "mail.desktop",
                       "[Desktop Entry]\nExec=/o/omarchy-launch-webapp https://Mail.Example.ORG/app\n");
    // The array form is read by position. No parameters are given, so the printed schema is an
    // object that takes none, and the bare omarchy is resolved to the program placed above.
    h.manifest("lock.json", R"([null, "lock_screen", "Lock", ["omarchy", "system", "lock"]])");

    auto result = test::run_kivo({"execution-catalog"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto system = h.system_apps(1).string();
    const auto bin = h.bin().string();
    // The output is compared byte for byte, so key order, the two-space indent and the closing
    // newline all count.
    EXPECT_EQ(result.out, R"({
  "applications": [
    {
      "desktop_file": ")" + system + R"(/mail.desktop",
      "id": "mail.desktop",
      "name": "mail",
      "startup_wm_class": null,
      "webapp": {
        "host": "mail.example.org",
        "path": "/app"
      }
    }
  ],
  "builtins": [
    "launch_app",
    "open_url"
  ],
  "extensions": [
    {
      "argv": [
        ")" + bin + R"(/omarchy",
        "system",
        "lock"
      ],
      "description": "Lock",
      "name": "lock_screen",
      "parameters": {
        "additionalProperties": false,
        "properties": {},
        "type": "object"
      },
      "stdin_json": false
    }
  ],
  "runtime": {
    "gio": ")" + bin + R"(/gio",
    "hyprctl": null
  },
  "version": 1
}
)");
    EXPECT_TRUE(fs::is_directory(h.home.config_dir()));
    EXPECT_TRUE(fs::is_directory(h.home.runtime_dir()));

    // The settings file decides what is offered; applications stay listed.
    auto settings = config::Settings::defaults();
    // Both switches go off together, so the checks below do not tell which of them empties which
    // list.
    settings.execution_enabled = false;
    settings.execution_desktop_enabled = false;
    test::write_file(h.config_dir() / "settings.json", dump_pretty(settings.to_json()));
    result = test::run_kivo({"execution-catalog"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Json printed = Json::parse(result.out);
    EXPECT_EQ(printed["builtins"], Json::array());
    EXPECT_EQ(printed["extensions"], Json::array());
    EXPECT_EQ(printed["applications"].size(), 1u);
}

TEST(ExecutionCatalogCommand, AFailedCatalogPrintsNothing) {
    CatalogHome h;
    fs::create_directories(h.tools());
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain read would hang the command.
    ASSERT_EQ(::mkfifo((h.tools() / "x.json").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    auto result = test::run_kivo({"execution-catalog"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a FIFO is refused, never waited on
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("could not read execution tool manifest"), std::string::npos) << result.err;
    // The FIFO has to go before a manifest of the same name is written, since opening it for
    // writing would block without a reader.
    fs::remove(h.tools() / "x.json");

    // missing-program is not placed in bin, and one manifest whose command cannot be found fails
    // the whole catalog rather than being left out.
    h.manifest("x.json", R"({"name": "n", "description": "", "argv": ["missing-program"]})");
    result = test::run_kivo({"execution-catalog"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("execution tool command is unavailable"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kivo::execution

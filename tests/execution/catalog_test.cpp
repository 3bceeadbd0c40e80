// The catalog as loaded from a home's application directories, tools.d and
// PATH, and as the settings narrow it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog_home.hpp"
#include "core/error.hpp"
#include "execution/catalog.hpp"

namespace kivo::execution {
namespace {

// Each test fills a CatalogHome with desktop files, manifests and programs, then compares what
// load_catalog or configured_catalog returns. The home points XDG_DATA_DIRS and PATH at itself, so
// it has to stay alive for as long as anything is loaded from it. Files are read afresh on each
// load, which lets a test change one and load again. The id lists are compared in the order the
// catalog gives them, so order is part of what is checked, not only membership.
std::vector<std::string> ids(const CatalogData& data) {
    std::vector<std::string> out;
    for (const auto& app : data.apps) out.push_back(app.id);
    return out;
}

// argv[0] is a bare program name on purpose, because the catalog must replace it with the path
// found on PATH. The manifest gives neither parameters nor stdin_json, so the loaded extension
// shows their defaults: an object schema without properties, and false.
constexpr const char* kLockManifest =
    R"({"name": "lock_screen", "description": "Lock the desktop screen", "argv": ["omarchy", "system", "lock"]})";

// Roots are taken in the order user, share1, share2. An id belongs to the first root with a usable
// file for it, even if that file only hides the application.
TEST(Catalog, TheFirstFileOfAnIdDecidesIt) {
    CatalogHome h;
    // Hidden, yet it still claims the id: the visible copy in share1 must not bring
    // zentmail.desktop back into the list.
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\nHidden=True\n");
    CatalogHome::write(h.system_apps(1) / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\n");
    CatalogHome::write(h.system_apps(1) / "viewer.desktop", "[Desktop Entry]\nName=Viewer One\n");
    CatalogHome::write(h.system_apps(2) / "viewer.desktop", "[Desktop Entry]\nName=Viewer Two\n");
    // The subdirectory becomes part of the id, joined with a dash: apps/org.zent.View.desktop
    // gives apps-org.zent.View.desktop.
    CatalogHome::write(h.system_apps(2) / "apps" / "org.zent.View.desktop", "[Desktop Entry]\nName=View\n");
    // Written last and in the last root, but first in the result: the list is sorted by id across
    // all roots, not root by root.
    CatalogHome::write(h.system_apps(2) / "aaa.desktop", "[Desktop Entry]\nName=First\n");
    // An unreadable file does not take its id: the later root's file does.
    ASSERT_EQ(::mkfifo((h.user_apps() / "piped.desktop").c_str(), 0600), 0);
    // The pipe made above has no writer, so a plain blocking open of it would hang the load
    // instead of failing.
    CatalogHome::write(h.system_apps(1) / "piped.desktop", "[Desktop Entry]\nName=Piped\n");
    // A lone 0xE9 byte followed by a newline is é in Latin-1 but not valid UTF-8, so this file
    // counts as unreadable.
    CatalogHome::write(h.user_apps() / "latin1.desktop", "[Desktop Entry]\nName=Caf\xe9\n");
    CatalogHome::write(h.system_apps(2) / "latin1.desktop", "[Desktop Entry]\nName=Cafe\n");
    // A path that is not UTF-8 cannot be launched by its path: left out.
    CatalogHome::write(h.system_apps(1) / "bad\xff" / "x.desktop", "[Desktop Entry]\nName=Bad\n");
    // The share1 file above would get the id x.desktop too, since a component that is not UTF-8
    // drops out of an id. It must not claim that id, so this file's path is the one expected
    // below.
    CatalogHome::write(h.system_apps(2) / "x.desktop", "[Desktop Entry]\nName=X\n");

    auto data = load_catalog(h.config_dir());
    EXPECT_EQ(ids(data), (std::vector<std::string>{"aaa.desktop", "apps-org.zent.View.desktop", "latin1.desktop",
                                                    "piped.desktop", "viewer.desktop", "x.desktop"}));
    const auto& apps = data.catalog["applications"];
    // Stops the test on a wrong count, because the checks below index into the array.
    ASSERT_EQ(apps.size(), 6u);
    // Keys without a value are present as null, not left out, so a reader of the document can rely
    // on the same five keys.
    EXPECT_EQ(apps[1], (Json{{"desktop_file", (h.system_apps(2) / "apps" / "org.zent.View.desktop").string()},
                             {"id", "apps-org.zent.View.desktop"},
                             {"name", "View"},
                             {"startup_wm_class", nullptr},
                             {"webapp", nullptr}}));
    EXPECT_EQ(apps[2]["name"], "Cafe");
    EXPECT_EQ(apps[3]["name"], "Piped");
    EXPECT_EQ(apps[4]["name"], "Viewer One");
    EXPECT_EQ(apps[5]["desktop_file"], (h.system_apps(2) / "x.desktop").string());
}

TEST(Catalog, ApplicationDirectories) {
    CatalogHome h;
    const auto home = h.home.home().string();
    // nullopt leaves the variable unset, which is a different input from an empty string; the
    // table has both.
    struct Case {
        std::optional<std::string> data_home, data_dirs;
        std::vector<std::string> dirs;
    };
    // An unset, empty or relative XDG_DATA_HOME falls back to ~/.local/share, and an unset or
    // empty XDG_DATA_DIRS to the two /usr directories. In a list, unusable entries are dropped one
    // by one: rel:/s1::/s2/ loses rel and the empty entry and keeps /s1 and /s2.
    const Case cases[] = {
        {home + "/dh", "/s1:/s2", {home + "/dh/applications", "/s1/applications", "/s2/applications"}},
        {std::nullopt, std::nullopt,
         {home + "/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {"relative", "", {home + "/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {"", "rel:/s1::/s2/", {home + "/.local/share/applications", "/s1/applications", "/s2/applications"}},
    };
    for (const auto& c : cases) {
        test::ScopedEnv data_home("XDG_DATA_HOME", c.data_home), data_dirs("XDG_DATA_DIRS", c.data_dirs);
        std::vector<std::string> got;
        // Normalised first, so that a trailing slash as in /s2/ cannot make equal directories
        // compare unequal.
        for (const auto& dir : application_dirs()) got.push_back(dir.lexically_normal().string());
        EXPECT_EQ(got, c.dirs) << c.data_home.value_or("(unset)") << " " << c.data_dirs.value_or("(unset)");
    }
}

TEST(Catalog, RuntimeProgramsAndExtensions) {
    CatalogHome h;
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\n");
    // Loads the catalog again on each call, so each check sees the files and PATH as they are at
    // that moment.
    auto runtime = [&] { return load_catalog(h.config_dir()).catalog["runtime"]; };
    // A missing program is null and does not make the load fail.
    EXPECT_EQ(runtime(), (Json{{"gio", nullptr}, {"hyprctl", nullptr}}));

    h.program("gio");
    auto hyprctl = h.program("hyprctl");
    fs::permissions(hyprctl, fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
    EXPECT_EQ(runtime(), (Json{{"gio", (h.bin() / "gio").string()}, {"hyprctl", nullptr}}));

    // Relative PATH entries are never searched, whatever the working directory.
    fs::permissions(hyprctl, fs::perms::owner_all);
    {
        // The working directory belongs to the whole process, so it is put back before the check.
        // From the home, the entry "bin" names the very directory that holds both programs, so a
        // search of relative entries would find them.
        const auto cwd = fs::current_path();
        fs::current_path(h.home.home());
        test::ScopedEnv path("PATH", "bin::.");
        auto found = runtime();
        fs::current_path(cwd);
        EXPECT_EQ(found, (Json{{"gio", nullptr}, {"hyprctl", nullptr}}));
    }
    {
        // With PATH unset there is no fallback to a default search path, so programs installed on
        // the machine cannot show up.
        test::ScopedEnv no_path("PATH", std::nullopt);
        EXPECT_EQ(runtime(), (Json{{"gio", nullptr}, {"hyprctl", nullptr}}));
    }
    EXPECT_EQ(resolve_program((h.bin() / "gio").string()), h.bin() / "gio");
    // Directories normally carry execute bits, so a test of permissions alone would accept this
    // one.
    EXPECT_EQ(resolve_program(h.bin().string()), std::nullopt);  // a directory
    EXPECT_EQ(resolve_program(""), std::nullopt);

    h.program("omarchy");
    h.manifest("lock.json", kLockManifest);
    auto data = load_catalog(h.config_dir());
    // The whole document is compared as text, which fixes key order and version as well. "shell"
    // is among the built-ins because load_catalog applies no settings; configured_catalog does
    // that.
    EXPECT_EQ(dump_compact(data.catalog),
              R"({"applications":[{"desktop_file":")" + (h.user_apps() / "zentmail.desktop").string() +
                  R"(","id":"zentmail.desktop","name":"Zentmail","startup_wm_class":null,"webapp":null}],)"
                  R"("builtins":["launch_app","open_url","shell"],)"
                  R"("extensions":[{"argv":[")" + (h.bin() / "omarchy").string() +
                  R"(","system","lock"],"description":"Lock the desktop screen","name":"lock_screen",)"
                  R"("parameters":{"additionalProperties":false,"properties":{},"type":"object"},"stdin_json":false}],)"
                  R"("runtime":{"gio":")" + (h.bin() / "gio").string() + R"(","hyprctl":")" +
                  (h.bin() / "hyprctl").string() + R"("},"version":1})");
    EXPECT_EQ(data.paths.gio, (h.bin() / "gio").string());
    EXPECT_EQ(data.extensions.size(), 1u);
}

// First each settings row is applied to the same home, then one application's name is padded up to
// the size limit and one byte past it.
TEST(Catalog, SettingsNarrowItAndSizeIsBounded) {
    CatalogHome h;
    h.desktop_programs();
    h.program("zentctl");
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\n");
    // Extensions come in the order of their manifest file names: a.json, capture-note.json,
    // z.json. Sorted by their own names, zentctl would be last instead of first.
    h.manifest("a.json", R"({"name": "zentctl", "description": "", "argv": ["zentctl"]})");
    // File name and extension name are crossed with z.json, so the notes setting is shown to act
    // on the name inside the manifest, not on the file's name.
    h.manifest("capture-note.json", R"({"name": "capture_note", "description": "", "argv": ["zentctl"]})");
    h.manifest("z.json", R"({"name": "capture-note", "description": "", "argv": ["zentctl"]})");

    struct Case {
        const char* name;
        void (*change)(config::Settings&);
        Json builtins;
        std::vector<std::string> extensions;
    };
    const Case cases[] = {
        {"defaults", [](config::Settings&) {}, {"launch_app", "open_url"}, {"zentctl", "capture_note", "capture-note"}},
        {"shell on", [](config::Settings& s) { s.execution_shell_enabled = true; },
         {"launch_app", "open_url", "shell"}, {"zentctl", "capture_note", "capture-note"}},
        {"desktop off, shell on",
         [](config::Settings& s) {
             s.execution_desktop_enabled = false;
             s.execution_shell_enabled = true;
         },
         {"shell"}, {"zentctl", "capture_note", "capture-note"}},
        {"notes off: only capture_note goes", [](config::Settings& s) { s.execution_notes_enabled = false; },
         {"launch_app", "open_url"}, {"zentctl", "capture-note"}},
        {"every voice setting off",
         [](config::Settings& s) {
             // The rows above show that neither desktop nor notes alone removes zentctl. Here it
             // goes as well, once execution_enabled is off.
             s.execution_enabled = false;
             s.execution_desktop_enabled = false;
             s.execution_notes_enabled = false;
         },
         Json::array(), {}},
    };
    for (const auto& c : cases) {
        // Starts from fresh defaults for each row, so no change carries over to the next.
        auto settings = config::Settings::defaults();
        c.change(settings);
        auto data = configured_catalog(h.config_dir(), settings);
        EXPECT_EQ(data.catalog["builtins"], c.builtins) << c.name;
        // The extension structs and the JSON document are separate copies of the list, and
        // narrowing has to reach both.
        std::vector<std::string> names, document_names;
        for (const auto& e : data.extensions) names.push_back(e.name);
        for (const auto& e : data.catalog["extensions"]) document_names.push_back(e["name"]);
        EXPECT_EQ(names, c.extensions) << c.name;
        EXPECT_EQ(document_names, c.extensions) << c.name;
        EXPECT_EQ(data.catalog["applications"].size(), 1u) << c.name;  // never narrowed here
        EXPECT_EQ(configured_tools(h.config_dir(), settings), data.catalog) << c.name;
    }

    // The document as loaded, with every built-in, is what the limit measures.
    const auto base = dump_compact(load_catalog(h.config_dir()).catalog).size();
    // Each n adds exactly one byte to the JSON, as it needs no escaping. With a base of 900 and a
    // limit of 1000, 100 of them would reach the limit exactly. The base must be below the limit,
    // or the unsigned subtraction wraps.
    const std::string fits(kMaxCatalogBytes - base, 'n');
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail" + fits + "\n");
    // The limit is inclusive: a document of exactly this size still loads.
    EXPECT_EQ(dump_compact(load_catalog(h.config_dir()).catalog).size(), kMaxCatalogBytes);
    CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail" + fits + "n\n");
    // One byte more fails the whole load; nothing is cut to make it fit.
    EXPECT_EQ(test::message_of([&] { load_catalog(h.config_dir()); }), "execution catalog is too large");
}

}  // namespace
}  // namespace kivo::execution

// Desktop entries: the files of an application directory with their ids,
// what one file decides, and the web-app target of its Exec line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "execution/desktop_files.hpp"
#include "support/support.hpp"

namespace kivo::execution {
namespace {

namespace fs = std::filesystem;

// The tests follow a desktop entry from the directory walk to its parsed fields.
// desktop_files::visit appends the pairs of id and path it finds, and ordered returns them sorted
// by id. read_desktop_entry works on text handed to it, with the id and path passed alongside, so
// its tests need no files. webapp_target looks at a single Exec value, and its answer appears as
// the webapp field of an entry.
std::vector<std::string> ids_of(const std::vector<desktop_files::Pair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.id);
    return out;
}

// An id is the path below the root with each slash turned into a dash, so
// kde/org.kde.dolphin.desktop becomes kde-org.kde.dolphin.desktop.
TEST(DesktopFiles, IdsDepthAndOrder) {
    test::TempDir dir;
    const auto root = dir.path() / "applications";
    auto touch = [&](const fs::path& relative) { test::write_file(root / relative, "[Desktop Entry]\n"); };
    // Created first but expected last, so the result cannot simply follow the order of creation.
    touch("zed.desktop");
    touch("kde/org.kde.dolphin.desktop");
    touch("a/b/c/d/e/f/six-deep.desktop");    // six levels of subdirectories
    touch("a/b/c/d/e/f/g/seven-deep.desktop");  // seven: not searched
    touch("notes.txt");
    touch("desktop");          // no extension
    touch("Upper.DESKTOP");    // the extension is compared exactly
    touch("b.desktop.bak");
    fs::create_directories(root / "empty.desktop");  // a directory is searched, not recorded
    fs::create_symlink(root / "kde", root / "linked");  // a link to a directory is followed

    const auto pairs = desktop_files::ordered(root);
    // The dolphin file is listed twice, once by each route to it, because the id comes from the
    // path walked and not from the file the link leads to.
    EXPECT_EQ(ids_of(pairs), (std::vector<std::string>{"a-b-c-d-e-f-six-deep.desktop", "kde-org.kde.dolphin.desktop",
                                                        "linked-org.kde.dolphin.desktop", "zed.desktop"}));
    EXPECT_EQ(pairs[1].path, root / "kde" / "org.kde.dolphin.desktop");

    // A missing directory has nothing, and a loop of links ends at the depth limit.
    EXPECT_TRUE(desktop_files::ordered(dir.path() / "missing").empty());
    test::TempDir loop_dir;
    fs::create_directories(loop_dir.path() / "apps");
    fs::create_symlink(loop_dir.path() / "apps", loop_dir.path() / "apps" / "again");
    test::write_file(loop_dir.path() / "apps" / "x.desktop", "");
    // x.desktop is found once in apps itself and once through each of six levels of "again", so 1
    // + 6 = 7, each with a longer id.
    EXPECT_EQ(desktop_files::ordered(loop_dir.path() / "apps").size(), 7u);
}

// Joining with dashes can make two files share an id: a-b.desktop and a/b.desktop both become
// a-b.desktop. Both stay in the list, and their order has to be predictable.
TEST(DesktopFiles, EqualIdsKeepListingOrderAndBadComponentsAreLeftOut) {
    test::TempDir dir;
    const auto root = dir.path();
    test::write_file(root / "a-b.desktop", "");
    test::write_file(root / "a" / "b.desktop", "");
    std::vector<desktop_files::Pair> listed;
    // Gives the raw listing order to compare with. Nothing may be written to the directory between
    // this call and ordered, or the two walks could list it differently.
    desktop_files::visit(root, root, 0, listed);
    const auto sorted = desktop_files::ordered(root);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].id, "a-b.desktop");
    EXPECT_EQ(sorted[1].id, "a-b.desktop");
    EXPECT_EQ(sorted[0].path, listed[0].path);  // stable: the listing decides

    // A directory name that is not UTF-8 drops out of the id.
    test::write_file(root / "\xff" / "c.desktop", "");
    std::vector<desktop_files::Pair> below;
    // The walk starts in the subdirectory at depth 1, but the id is still built from the root
    // given first. The bad component leaves no dash behind, and the pair itself stays in the list.
    desktop_files::visit(root, root / "\xff", 1, below);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].id, "c.desktop");
}

// A masked entry is nullopt, not an error, so the caller can tell a file that hides its
// application from one it could not read.
TEST(DesktopEntry, WhatOneFileDecides) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> app;  // "name|wm class|host path", or nullopt: masked
    };
    // Flattens an entry to one string so that a row can state its whole expectation; a dash marks
    // an absent field.
    auto describe = [](const std::optional<AppEntry>& e) -> std::optional<std::string> {
        if (!e) return std::nullopt;
        return e->name + "|" + e->startup_wm_class.value_or("-") + "|" +
               (e->webapp ? e->webapp->host + " " + e->webapp->path : "-");
    };
    // Type has to be exactly Application when present, while Hidden and NoDisplay accept "true" in
    // any case and treat other words such as "no" as false. Without a Name in the right group, the
    // name is the file name less its extension: org.zent.View. A blank window class counts as
    // absent, and a carriage return at the end of a line is trimmed.
    const Case cases[] = {
        {"plain", "[Desktop Entry]\nType=Application\nName=Zentmail\nStartupWMClass= zent \n", "Zentmail|zent|-"},
        {"no Type, no Name: the file name", "[Desktop Entry]\nExec=zentmail\n", "org.zent.View|-|-"},
        {"no group at all", "Name=Other\n", "org.zent.View|-|-"},
        {"localised Name ignored", "[Desktop Entry]\nName[de]=Post\nName=Mail\nName[fr]=Courrier\n", "Mail|-|-"},
        {"later key wins, spaces trimmed", "[Desktop Entry]\n  Name = First \nName=Second\r\n", "Second|-|-"},
        {"other groups ignored", "[Desktop Action new]\nName=New\n[Desktop Entry]\nName=Main\n[X]\nName=X\n",
         "Main|-|-"},
        {"group header must match exactly", "[desktop entry]\nName=Lower\n", "org.zent.View|-|-"},
        {"comments and lines without =", "[Desktop Entry]\n# Name=Comment\nName\nName=Real\n", "Real|-|-"},
        {"blank window class", "[Desktop Entry]\nName=A\nStartupWMClass=   \n", "A|-|-"},
        {"Type Link", "[Desktop Entry]\nType=Link\nName=L\n", std::nullopt},
        {"Type in other case", "[Desktop Entry]\nType=application\n", std::nullopt},
        {"NoDisplay TRUE", "[Desktop Entry]\nName=N\nNoDisplay=TRUE\n", std::nullopt},
        {"Hidden True", "[Desktop Entry]\nName=H\nHidden=True\n", std::nullopt},
        {"Hidden false", "[Desktop Entry]\nName=H\nHidden=false\nNoDisplay=no\n", "H|-|-"},
        {"web app", "[Desktop Entry]\nName=Mail\nExec=/o/omarchy-launch-webapp https://Mail.Example.ORG/app\n",
         "Mail|-|mail.example.org /app"},
    };
    for (const auto& c : cases) {
        auto entry = read_desktop_entry(c.text, "org.zent.View.desktop", "/apps/org.zent.View.desktop");
        EXPECT_EQ(describe(entry), c.app) << c.name;
        // Masked rows have no entry to look into.
        if (entry) {
            EXPECT_EQ(entry->id, "org.zent.View.desktop");
            EXPECT_EQ(entry->desktop_file, "/apps/org.zent.View.desktop");
        }
    }
    // A file name that is not UTF-8 cannot name the application.
    EXPECT_EQ(read_desktop_entry("", "x.desktop", "/apps/\xff.desktop")->name, "Application");
}

TEST(DesktopEntry, WebAppTargets) {
    struct Case {
        const char* exec;
        std::optional<WebAppTarget> target;
    };
    const Case cases[] = {
        {"/o/omarchy-launch-webapp https://Mail.Example.ORG/app", WebAppTarget{"mail.example.org", "/app"}},
        {"omarchy-launch-webapp https://example.org", WebAppTarget{"example.org", "/"}},
        {"omarchy-launch-webapp\thttp://example.org/a/b?x=1 --extra", WebAppTarget{"example.org", "/a/b"}},
        {"omarchy-launch-webapp HTTPS://example.org/", WebAppTarget{"example.org", "/"}},
        {"/o/omarchy-launch-webapp \"https://mail.example.org/app\"", std::nullopt},  // quoted
        {"omarchy-launch-webapp ftp://example.org/", std::nullopt},
        {"omarchy-launch-webapp mailto:a@example.org", std::nullopt},
        {"omarchy-launch-webapp https:///nohost", std::nullopt},
        {"omarchy-launch-webapp", std::nullopt},
        {"/o/omarchy-launch-webapps https://example.org/", std::nullopt},
        {"chromium https://example.org/", std::nullopt},
        {"env omarchy-launch-webapp https://example.org/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(webapp_target(c.exec), c.target) << c.exec;
}

}  // namespace
}  // namespace kivo::execution

#pragma once
// A private home for catalog tests: the user's application directory, two
// system ones (XDG_DATA_DIRS), the config directory's tools.d, and a PATH of
// its own that holds only the programs a test puts there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/support.hpp"

namespace kivo::execution {

namespace fs = std::filesystem;

class CatalogHome {
public:
    CatalogHome()
        : data_dirs_("XDG_DATA_DIRS", (home.home() / "share1").string() + ":" + (home.home() / "share2").string()),
          path_("PATH", bin().string()) {
        fs::create_directories(bin());
    }

    fs::path user_apps() const { return home.home() / "data" / "applications"; }
    fs::path system_apps(int n) const { return home.home() / ("share" + std::to_string(n)) / "applications"; }
    fs::path bin() const { return home.home() / "bin"; }
    fs::path config_dir() const { return home.config_dir(); }
    fs::path tools() const { return config_dir() / "tools.d"; }

    // A file with `text`, its directories made.
    static void write(const fs::path& path, std::string_view text) { test::write_file(path, text); }
    // An executable that does nothing, in bin().
    fs::path program(const std::string& name) const {
        auto path = bin() / name;
        write(path, "#!/bin/sh\nexit 0\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // gio and hyprctl, as on a Hyprland desktop.
    void desktop_programs() const {
        program("gio");
        program("hyprctl");
    }
    void manifest(const std::string& file, std::string_view text) const { write(tools() / file, text); }

    test::TempHome home;

private:
    test::ScopedEnv data_dirs_;
    test::ScopedEnv path_;
};

}  // namespace kivo::execution

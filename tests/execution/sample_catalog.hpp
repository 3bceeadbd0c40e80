#pragma once
// A catalog built in memory for the tables: two applications (one a web
// app), one extension with a schema, gio and hyprctl, every built-in.

#include "core/json.hpp"
#include "execution/catalog.hpp"

namespace kivo::execution {

inline Json zentctl_schema() {
    return Json::parse(R"({"type": "object", "additionalProperties": false, "required": ["heading"],
        "properties": {"heading": {"type": "string"}, "priority": {"type": "integer", "enum": [1, 2, 3]},
                       "tags": {"type": "array"}, "done": {"type": "boolean"}}})");
}

inline CatalogData sample_catalog() {
    CatalogData c;
    c.apps = {
        AppEntry{.id = "mail-web.desktop",
                 .name = "Mail",
                 .desktop_file = "/apps/mail-web.desktop",
                 .webapp = WebAppTarget{"mail.example.org", "/app"}},
        AppEntry{.id = "zentmail.desktop",
                 .name = "Zentmail",
                 .desktop_file = "/apps/zentmail.desktop",
                 .startup_wm_class = "Zentmail"},
    };
    c.extensions = {ExtensionEntry{.name = "zentctl",
                                   .description = "File a task",
                                   .parameters = zentctl_schema(),
                                   .argv = {"/opt/zent/zentctl", "file"},
                                   .stdin_json = true},
                    ExtensionEntry{.name = "lock_screen",
                                   .description = "Lock",
                                   .parameters = Json::parse(
                                       R"({"type":"object","properties":{},"additionalProperties":false})"),
                                   .argv = {"/usr/bin/omarchy", "system", "lock"}}};
    c.paths = {.gio = "/usr/bin/gio", .hyprctl = "/usr/bin/hyprctl"};
    c.catalog = catalog_value(c.apps, c.extensions, c.paths);
    return c;
}

}  // namespace kivo::execution

#pragma once
// The embedded file table, generated at build time from the browser bundle
// (cmake/web_assets.cmake): only assets.cpp reads it.

#include "daemon/assets/assets.hpp"

#include <array>
#include <span>
#include <string_view>

namespace kivo::daemon::assets::detail {

struct Entry {
    std::string_view path;
    File file;
};

std::span<const Entry> table();

}  // namespace kivo::daemon::assets::detail

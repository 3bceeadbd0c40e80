#pragma once
// The window a collection is bound to: the target handed in by the caller,
// found again among Hyprland's windows, with its rectangle, process id and
// the identity the collection reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

struct Target {
    std::string address;  // "0x" and one or more hexadecimal digits
    std::string cls;      // not empty

    // Reads the object's own "address" and "class"; nothing when either is
    // missing, not a string, or breaks its rule. "title" is not read.
    static std::optional<Target> from_value(const Json& target);
    // Byte-for-byte equal address and class; titles may differ.
    bool matches(const Json& window) const;
};

// The window's rectangle in the compositor's layout coordinates.
struct Geometry {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;   // 1 to 16,384
    std::int64_t height = 0;  // 1 to 16,384

    // From "at" and "size" (whole numbers only); nothing when unusable.
    static std::optional<Geometry> from_window(const Json& window);
};

struct WindowIdentity {
    std::string address;
    std::string cls;
    std::string title;
    Geometry geometry;

    // Missing or non-string members read as empty text.
    static WindowIdentity from_window(const Json& window, const Geometry& geometry);
    // {address, at: [x, y], class, size: [width, height], title}.
    Json public_value() const;
};

// The window's "pid": a non-negative whole number, else nothing.
std::optional<std::uint64_t> window_pid(const Json& window);

// The target among the compositor's windows: the focused one when it matches,
// else the first match of the client list (asked for only then). Each
// `hyprctl` run is bounded by `limit`.
runtime::Awaitable<std::optional<Json>> find_window(Target target, std::chrono::milliseconds limit);

}  // namespace kivo::collected_context

/*
 * Works out which clients belong to a page, what size and place its window gets, and the Hyprland
 * expressions that apply them. `page_for_path` turns a path into a slug and title, and
 * `PageWindow::matches` is the single test on which `page_windows` and `new_page` both rest. The
 * result of `page_geometry` feeds the window rule and the resize and move expressions. Hyprland's
 * JSON is not taken on faith: missing or mistyped members and integer overflow lead to an empty
 * result or a default.
 */
#include "webapp/page.hpp"

#include <cmath>
#include <limits>

namespace kivo::webapp {

namespace {

// `window_rule` spells this marker again inside a regular expression, with its dots bracketed, so
// the two must change together.
constexpr std::string_view kLocalClassMarker = "-127.0.0.1__";
constexpr std::string_view kTitlePrefix = "Kivo \xC2\xB7 ";  // "Kivo · "
// Written out again as 1280 in the fallback clause of `window_rule`; keep both equal.
constexpr std::int64_t kMaxWidth = 1280;
// Twice `kTopGap`, which leaves the same gap of 60 below the window as above it. Changing one of
// them alone shifts the window off the vertical centre.
constexpr std::int64_t kHeightMargin = 120;
constexpr std::int64_t kTopGap = 60;
constexpr std::int64_t kDefaultBorder = 2;

struct PageRow {
    std::string_view path;
    std::string_view title;
    std::string_view slug;
};

// `PageWindow::is_onboarding` compares with the slug "onboarding", so renaming it in this table
// alone would switch off the special handling of the setup page.
constexpr PageRow kPages[] = {
    {"/prompt", "Settings", "prompt"},
    {"/history", "History", "history"},
    {"/feedback", "Feedback", "feedback"},
    {"/composer", "Message composer", "composer"},
    {"/bookmarks", "Flagged", "bookmarks"},
    {"/execution", "Voice actions", "execution"},
    {"/onboarding", "Welcome", "onboarding"},
    {"/correction", "Correction review", "correction"},
    {"/dictionary", "Dictionary", "dictionary"},
    {"/action-conversation", "Discuss request", "action-conversation"},
};

std::optional<std::int64_t> member_i64(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return json_to_i64(*it);
}

std::optional<double> member_number(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Rounds down, so 1706.67 becomes 1706. The range check has to come before the cast, because
// converting a double that does not fit is undefined behaviour.
std::optional<std::int64_t> floor_to_i64(double value) {
    double f = std::floor(value);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(f);
}

// a - b - c ..., nullopt on overflow.
template <typename... Rest>
std::optional<std::int64_t> minus(std::int64_t a, Rest... rest) {
    std::int64_t out = a;
    // Subtracts from left to right and stops at the first overflow, even if a later operand would
    // have brought the value back into range.
    for (std::int64_t b : {static_cast<std::int64_t>(rest)...})
        if (__builtin_sub_overflow(out, b, &out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> plus(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> twice(std::int64_t a) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, std::int64_t{2}, &out)) return std::nullopt;
    return out;
}

// The address goes in without escaping, so it must hold nothing that could end the quoted string
// around it.
std::string window_ref(std::string_view address) { return "address:" + std::string(address); }

}  // namespace

PageWindow page_for_path(std::string_view path) {
    // Without "?" or "#" the search gives npos and the whole path is kept; "/history?day=1#top" is
    // looked up as "/history".
    std::string_view bare = path.substr(0, path.find_first_of("?#"));
    for (const auto& row : kPages)
        if (row.path == bare) return PageWindow{std::string(row.slug), std::string(row.title)};
    // A trailing slash is enough to land here: "/history/" equals no row.
    return PageWindow{"", "Settings"};
}

bool PageWindow::matches(const Json& client) const {
    if (!client.is_object()) return false;
    auto cls = client.find("class");
    if (cls == client.end() || !cls->is_string()) return false;
    const auto& class_name = cls->get_ref<const std::string&>();
    if (class_name.find(std::string(kLocalClassMarker) + slug + "-") != std::string::npos) return true;
    // The setup window is recognised by its class alone: a stale title must
    // never make another page pass for it.
    if (is_onboarding()) return false;
    // The title may decide from here on, but only for a window of the local interface. This finds
    // a window whose class carries another page's slug while its title shows this page.
    if (class_name.find(kLocalClassMarker) == std::string::npos) return false;
    auto t = client.find("title");
    if (t == client.end() || !t->is_string()) return false;
    const auto& window_title = t->get_ref<const std::string&>();
    std::string expected = std::string(kTitlePrefix) + title;
    // Accepts the bare title or the title with a further part: "Kivo · History · Monday" matches,
    // "Kivo · Historyx" does not.
    return window_title == expected || window_title.starts_with(expected + " \xC2\xB7 ");
}

std::int64_t border_from_option(const std::optional<std::string>& output) {
    if (!output) return kDefaultBorder;
    auto parsed = try_parse_json(*output, DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_object()) return kDefaultBorder;
    auto it = parsed->find("int");
    if (it == parsed->end()) return kDefaultBorder;
    auto value = json_to_i64(*it);
    if (!value) return kDefaultBorder;
    return *value < 0 ? 0 : *value;
}

std::optional<PageGeometry> page_geometry(const Json& monitors, std::int64_t border) {
    if (!monitors.is_array()) return std::nullopt;
    const Json* monitor = nullptr;
    for (const auto& m : monitors) {
        if (!m.is_object()) continue;
        auto f = m.find("focused");
        if (f != m.end() && f->is_boolean() && f->get<bool>()) {
            monitor = &m;
            break;
        }
    }
    if (!monitor) return std::nullopt;

    // Checked before the divisions below, which a zero or negative scale would turn into infinite
    // or negative sizes.
    auto scale = member_number(*monitor, "scale");
    if (!scale || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
    auto width = member_number(*monitor, "width");
    auto height = member_number(*monitor, "height");
    if (!width || !height) return std::nullopt;
    // Odd transforms are the quarter turns, so the sides trade places: 2560x1440 with transform 1
    // is laid out as 1440x2560.
    if (auto transform = member_i64(*monitor, "transform"); transform && *transform >= 0 && *transform % 2 == 1)
        std::swap(width, height);

    auto reserved = monitor->find("reserved");
    if (reserved == monitor->end() || !reserved->is_array() || reserved->size() < 4) return std::nullopt;
    std::int64_t edges[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = json_to_i64((*reserved)[i]);
        if (!v) return std::nullopt;
        edges[i] = *v;
    }
    const auto [left, top, right, bottom] = edges;

    // From pixels to logical units, in which the remaining values are counted: 3840x2160 at scale
    // 1.5 gives 2560x1440.
    auto logical_width = floor_to_i64(*width / *scale);
    auto logical_height = floor_to_i64(*height / *scale);
    if (!logical_width || !logical_height) return std::nullopt;
    auto borders = twice(border);
    if (!borders) return std::nullopt;

    auto usable_width = minus(*logical_width, left, right);
    if (!usable_width) return std::nullopt;
    // The borders are drawn outside the window's own size, so both are taken off before the cap. A
    // usable width of 2560 with border 2 leaves 2556, which is then capped at 1280.
    auto window_width = minus(*usable_width, *borders);
    if (!window_width || *window_width <= 0) return std::nullopt;
    *window_width = std::min(*window_width, kMaxWidth);
    // With height 1440, border 2, 30 reserved at the top and none at the bottom, this is 1440 - 4
    // - 30 - 0 - 120 = 1286.
    auto window_height = minus(*logical_height, *borders, top, bottom, kHeightMargin);
    if (!window_height || *window_height <= 0) return std::nullopt;

    auto monitor_x = member_i64(*monitor, "x");
    auto monitor_y = member_i64(*monitor, "y");
    if (!monitor_x || !monitor_y) return std::nullopt;

    // Measured against the usable width with the borders still in it, so halving it leaves room
    // for them: usable 1000 and border 2 give width 996, spare 4 and an offset of 2, exactly one
    // border.
    auto spare = minus(*usable_width, *window_width);
    if (!spare) return std::nullopt;
    auto x_offset = plus(left, *spare / 2);
    auto y_top = plus(top, border);
    if (!x_offset || !y_top) return std::nullopt;
    // Continuing the example, 30 + 2 + 60 = 92. The window then ends at 92 + 1286 = 1378, its
    // border at 1380, leaving 60 of the 1440 below.
    auto y_offset = plus(*y_top, kTopGap);
    if (!y_offset) return std::nullopt;
    return PageGeometry{*window_width, *window_height, *x_offset, *y_offset, *monitor_x, *monitor_y};
}

std::set<std::string> page_windows(const Json& clients, const PageWindow& page) {
    std::set<std::string> out;
    if (!clients.is_array()) return out;
    for (const auto& client : clients) {
        if (!page.matches(client)) continue;
        auto a = client.find("address");
        if (a != client.end() && a->is_string()) out.insert(a->get<std::string>());
    }
    return out;
}

// Returns a copy of the client, which stays valid after the list is gone. Callers read its
// "address" as a string without checking, relying on the test made here.
std::optional<Json> new_page(const Json& clients, const PageWindow& page, const std::set<std::string>& known) {
    if (!clients.is_array()) return std::nullopt;
    for (const auto& client : clients) {
        if (!page.matches(client)) continue;
        auto a = client.find("address");
        if (a == client.end() || !a->is_string()) continue;
        if (known.count(a->get<std::string>())) continue;
        return client;
    }
    return std::nullopt;
}

std::string window_rule(const PageWindow& page, const std::optional<PageGeometry>& geometry) {
    std::string clause;
    if (geometry) {
        clause = "size = { " + std::to_string(geometry->width) + ", " + std::to_string(geometry->height) +
                 " }, move = { " + std::to_string(geometry->x_offset) + ", " + std::to_string(geometry->y_offset) +
                 " }";
    } else {
        // With no geometry the sums are left to Hyprland: the height is an expression over the
        // monitor's height, and centring takes the place of computed offsets.
        clause = "center = true, size = { 1280, \"(monitor_h-" + std::to_string(kHeightMargin) + ")\" }";
    }
    // The rule goes by class alone, and the anchored pattern wants text both before the marker and
    // after the slug's dash. An empty slug gives the name "kivo--float".
    return "hl.window_rule({ name = \"kivo-" + page.slug + "-float\", match = { class = \"^.+-127[.]0[.]0[.]1__" +
           page.slug + "-.+$\" }, float = true, " + clause + " })";
}

std::string focus_expression(std::string_view address) {
    return "hl.dsp.focus({ window = \"" + window_ref(address) + "\" })";
}

std::string float_expression(std::string_view address) {
    return "hl.dsp.window.float({ action = \"set\", window = \"" + window_ref(address) + "\" })";
}

// Here `x` and `y` carry the width and height, and `relative = false` makes them a target size
// rather than a change.
std::string resize_expression(const PageGeometry& g, std::string_view address) {
    return "hl.dsp.window.resize({ x = " + std::to_string(g.width) + ", y = " + std::to_string(g.height) +
           ", relative = false, window = \"" + window_ref(address) + "\" })";
}

// Adds the monitor's origin, unlike `window_rule`, which passes the offsets alone: origin 2560
// with offset 640 moves the window to 3200.
std::string move_expression(const PageGeometry& g, std::string_view address) {
    // Saturating: an absurd monitor origin must not wrap around.
    auto x = plus(g.monitor_x, g.x_offset).value_or(g.monitor_x > 0 ? std::numeric_limits<std::int64_t>::max()
                                                                   : std::numeric_limits<std::int64_t>::min());
    // A sum can overflow only when both terms have the same sign, so the sign of the origin is
    // enough to pick the end to clamp to.
    auto y = plus(g.monitor_y, g.y_offset).value_or(g.monitor_y > 0 ? std::numeric_limits<std::int64_t>::max()
                                                                   : std::numeric_limits<std::int64_t>::min());
    return "hl.dsp.window.move({ x = " + std::to_string(x) + ", y = " + std::to_string(y) +
           ", relative = false, window = \"" + window_ref(address) + "\" })";
}

std::string center_expression(std::string_view address) {
    return "hl.dsp.window.center({ window = \"" + window_ref(address) + "\" })";
}

}  // namespace kivo::webapp

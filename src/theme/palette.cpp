#include "theme/palette.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace kivo::theme {

namespace {

constexpr double kLegibleContrast = 4.5;
constexpr const char* kWhite = "#ffffff";
constexpr const char* kBlack = "#000000";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex(const Rgb& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c[0], c[1], c[2]);
    return text;
}

Rgb valid_rgb(std::string_view text) {
    auto c = rgb(text);
    if (!c) throw Error("invalid colour " + std::string(text));
    return *c;
}

// WCAG 2 relative luminance.
double luminance(const Rgb& c) {
    auto linear = [](std::uint8_t channel) {
        double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
}

double contrast(const Rgb& a, const Rgb& b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

using Pairs = std::map<std::string, std::string, std::less<>>;

// "name<TAB>value" lines, neither side trimmed; the last line of a name wins.
Pairs read_pairs(std::string_view output) {
    Pairs pairs;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        pairs.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return pairs;
}

double contrast(std::string_view a, std::string_view b) {
    return contrast(valid_rgb(a), valid_rgb(b));
}

// `colour` made legible on each of `backgrounds`: moved by `readable` against
// the one it stands out from least until that one passes too. The surfaces
// are all near the page's background, so each move only raises the others'
// contrast; a round per background is enough.
std::string readable_on(std::string colour, std::initializer_list<std::string_view> backgrounds) {
    for (std::size_t round = 0; round < backgrounds.size(); ++round) {
        auto least = std::min_element(backgrounds.begin(), backgrounds.end(), [&](auto a, auto b) {
            return contrast(colour, a) < contrast(colour, b);
        });
        if (contrast(colour, *least) >= kLegibleContrast) break;
        colour = readable(colour, *least);
    }
    return colour;
}

// The tinted surface of a signal colour (a badge, a chosen row).
std::string tint_of(std::string_view bg, std::string_view colour) {
    return mix(bg, colour, 0.13);
}

const std::string& colour_of(const Pairs& pairs, const std::string& name) {
    auto it = pairs.find(name);
    if (it == pairs.end()) throw Error("missing theme color " + name);
    if (!rgb(it->second)) throw Error("invalid theme color " + name);
    return it->second;
}

}  // namespace

std::optional<Rgb> rgb(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    Rgb out{};
    for (int i = 0; i < 3; ++i) {
        int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = std::uint8_t(hi * 16 + lo);
    }
    return out;
}

std::string mix(std::string_view a, std::string_view b, double t) {
    Rgb ca = valid_rgb(a), cb = valid_rgb(b), out{};
    for (int i = 0; i < 3; ++i) {
        double v = std::round(ca[i] * (1.0 - t) + cb[i] * t);  // halves away from zero
        out[i] = std::uint8_t(std::clamp(v, 0.0, 255.0));
    }
    return hex(out);
}

std::string readable(std::string_view colour, std::string_view background) {
    const Rgb bg = valid_rgb(background);
    // A tie goes to black.
    const char* target = contrast({255, 255, 255}, bg) > contrast({0, 0, 0}, bg) ? kWhite : kBlack;
    for (int i = 0; i <= 20; ++i) {
        std::string candidate = mix(colour, target, i / 20.0);
        if (contrast(valid_rgb(candidate), bg) >= kLegibleContrast) return candidate;
    }
    return target;
}

Palette Palette::parse(std::string_view output) {
    const Pairs pairs = read_pairs(output);
    const std::string& bg = colour_of(pairs, "background");
    const std::string& foreground = colour_of(pairs, "foreground");
    const std::string text = readable(foreground, bg);

    auto mode = pairs.find("mode");
    if (mode == pairs.end() || (mode->second != "light" && mode->second != "dark"))
        throw Error("invalid theme mode");

    Palette palette;
    palette.mode = mode->second;
    auto& colors = palette.colors;
    colors["bg"] = bg;
    colors["text"] = text;
    colors["surface"] = mix(bg, text, 0.04);
    colors["surface-2"] = mix(bg, text, 0.09);
    colors["line"] = mix(bg, text, 0.25);

    // A colour drawn as text is legible on every surface it is drawn on. Of
    // the page's surfaces (page, cards, the save-state pill) surface-2 is the
    // nearest the text colour: legible there, it is on all of them. A signal
    // colour is also drawn on its own tint (a badge, a deletion in a diff),
    // which follows the colour, so the two are settled together; and on the
    // accent's tint, the chosen row, where a history row shows its status
    // ("failed") and its flag. The accent comes first, so that tint is known
    // before the others are settled.
    const std::pair<const char*, std::string> signals[] = {
        {"accent", pairs.count("accent") ? "accent" : "blue"},
        {"danger", "red"},
        {"green", "green"},
        {"warning", "yellow"},
        {"execution", "magenta"},
    };
    for (const auto& [name, source] : signals) {
        const bool accent = std::string_view(name) == "accent";
        std::string colour = readable(colour_of(pairs, source), colors["surface-2"]);
        for (int round = 0; round < 3; ++round) {
            const std::string tint = tint_of(bg, colour);
            const std::string& chosen = accent ? tint : colors["accent-surface"];
            if (std::min(contrast(colour, tint), contrast(colour, chosen)) >= kLegibleContrast) break;
            colour = readable_on(colour, {colors["surface-2"], tint, chosen});
        }
        colors[std::string(name) + "-surface"] = tint_of(bg, colour);
        colors[name] = std::move(colour);
    }
    // Muted text also sits on the accent's tint: chosen rows, the user's own
    // messages.
    colors["muted"] = readable_on(mix(bg, text, 0.65), {colors["surface-2"], colors["accent-surface"]});
    colors["on-accent"] = readable(bg, colors["accent"]);

    palette.revision = sha256_hex(dump_compact(Json::array({palette.mode, Json(colors)})));
    return palette;
}

std::string Palette::css() const {
    std::string out = ":root{color-scheme:" + mode + ";";
    for (const auto& [name, value] : colors) out += "--" + name + ":" + value + ";";
    out +=
        "--amber:var(--accent);--amber-strong:var(--accent);--red:var(--danger);"
        "--page-background:var(--bg);--shadow:0 18px 50px #00000022;}";
    return out;
}

Json Palette::to_json() const {
    return Json{{"revision", revision}, {"mode", mode}, {"colors", Json(colors)}};
}

}  // namespace kivo::theme

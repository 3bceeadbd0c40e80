#include "http/router.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace kivo::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

runtime::Awaitable<Response> answered(Response response) { co_return response; }

std::optional<std::string> decode_path_param(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        int high = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
        int low = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!unicode::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Router::Pattern Router::compile(const std::string& pattern) {
    Pattern out;
    std::string_view rest(pattern);
    rest.remove_prefix(1);  // the leading "/"
    for (;;) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.starts_with("{*") && segment.ends_with("}"))
            out.segments.push_back({Segment::Kind::Rest, std::string(segment)});
        else if (segment.starts_with("{") && segment.ends_with("}"))
            out.segments.push_back({Segment::Kind::Param, std::string(segment)});
        else
            out.segments.push_back({Segment::Kind::Literal, std::string(segment)});
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

bool Router::fits(const Pattern& pattern, std::string_view path, std::vector<std::string_view>& raw) {
    raw.clear();
    if (!path.starts_with('/')) return false;
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < pattern.segments.size(); ++i) {
        const auto& segment = pattern.segments[i];
        if (segment.kind == Segment::Kind::Rest) {
            if (rest.empty()) return false;
            raw.push_back(rest);
            return true;
        }
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (segment.kind == Segment::Kind::Literal) {
            if (piece != segment.text) return false;
        } else {
            if (piece.empty()) return false;
            raw.push_back(piece);
        }
        bool last = i + 1 == pattern.segments.size();
        if (last) return slash == std::string_view::npos;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

Router::Router(std::vector<Route> routes, Handler fallback)
    : routes_(std::move(routes)), fallback_(std::move(fallback)) {
    for (const auto& route : routes_) {
        auto same = std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) {
            return p.routes.front()->pattern == route.pattern;
        });
        if (same != patterns_.end()) {
            same->routes.push_back(&route);
            continue;
        }
        auto compiled = compile(route.pattern);
        compiled.routes.push_back(&route);
        patterns_.push_back(std::move(compiled));
    }
    // Literal segments before parameters before the rest of a path, so a
    // fixed path always wins over a pattern that would also take it.
    auto kinds = [](const Pattern& p) {
        std::vector<int> k;
        for (const auto& s : p.segments) k.push_back(static_cast<int>(s.kind));
        return k;
    };
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [&](const Pattern& a, const Pattern& b) { return kinds(a) < kinds(b); });
}

Router::Match Router::match(Method method, std::string_view path) const {
    Match out;
    std::vector<std::string_view> raw;
    for (const auto& pattern : patterns_) {
        if (!fits(pattern, path, raw)) continue;
        Method wanted = method == Method::Head ? Method::Get : method;
        const Route* found = nullptr;
        for (const auto* route : pattern.routes)
            if (route->method == wanted) {
                found = route;
                break;
            }
        if (!found) {
            out.kind = Match::Kind::WrongMethod;
            std::vector<std::string_view> names;
            for (const auto* route : pattern.routes) {
                names.push_back(method_name(route->method));
                if (route->method == Method::Get) names.push_back(method_name(Method::Head));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out.allow += ", ";
                out.allow += names[i];
            }
            return out;
        }
        for (auto piece : raw) {
            auto decoded = decode_path_param(piece);
            if (!decoded) {
                out.kind = Match::Kind::BadParam;
                out.params.clear();
                return out;
            }
            out.params.push_back(std::move(*decoded));
        }
        out.kind = Match::Kind::Route;
        out.route = found;
        return out;
    }
    out.kind = Match::Kind::Fallback;
    return out;
}

}  // namespace kivo::http

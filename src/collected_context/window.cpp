#include "collected_context/window.hpp"

#include <vector>

#include "collected_context/runner.hpp"

namespace kivo::collected_context {

namespace {

constexpr std::size_t kHyprctlOutputCap = 65536;
constexpr std::int64_t kMaxSide = 16384;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_address(const std::string& address) {
    if (address.size() <= 2 || !address.starts_with("0x")) return false;
    for (std::size_t i = 2; i < address.size(); ++i)
        if (!is_hex_digit(address[i])) return false;
    return true;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The first two elements of the array member `key`, both whole numbers.
std::optional<std::pair<std::int64_t, std::int64_t>> pair_member(const Json& window, const char* key) {
    const Json* array = member(window, key);
    if (!array || !array->is_array() || array->size() < 2) return std::nullopt;
    auto first = json_to_i64((*array)[0]);
    auto second = json_to_i64((*array)[1]);
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

std::optional<Json> parse_whole(const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    return try_parse_json(*output, DuplicateKeys::KeepLast);
}

}  // namespace

std::optional<Target> Target::from_value(const Json& target) {
    const Json* address = member(target, "address");
    const Json* cls = member(target, "class");
    if (!address || !address->is_string() || !cls || !cls->is_string()) return std::nullopt;
    Target out{address->get<std::string>(), cls->get<std::string>()};
    if (!valid_address(out.address) || out.cls.empty()) return std::nullopt;
    return out;
}

bool Target::matches(const Json& window) const {
    const Json* a = member(window, "address");
    const Json* c = member(window, "class");
    return a && a->is_string() && c && c->is_string() && a->get_ref<const std::string&>() == address &&
           c->get_ref<const std::string&>() == cls;
}

std::optional<Geometry> Geometry::from_window(const Json& window) {
    auto at = pair_member(window, "at");
    auto size = pair_member(window, "size");
    if (!at || !size) return std::nullopt;
    auto side_ok = [](std::int64_t v) { return v >= 1 && v <= kMaxSide; };
    if (!side_ok(size->first) || !side_ok(size->second)) return std::nullopt;
    return Geometry{at->first, at->second, size->first, size->second};
}

WindowIdentity WindowIdentity::from_window(const Json& window, const Geometry& geometry) {
    return WindowIdentity{string_member(window, "address"), string_member(window, "class"),
                          string_member(window, "title"), geometry};
}

Json WindowIdentity::public_value() const {
    return Json{{"address", address},
                {"at", Json::array({geometry.x, geometry.y})},
                {"class", cls},
                {"size", Json::array({geometry.width, geometry.height})},
                {"title", title}};
}

std::optional<std::uint64_t> window_pid(const Json& window) {
    const Json* pid = member(window, "pid");
    if (!pid) return std::nullopt;
    return json_to_u64(*pid);
}

runtime::Awaitable<std::optional<Json>> find_window(Target target, std::chrono::milliseconds limit) {
    std::vector<std::string> focused{"activewindow", "-j"};
    auto active_output = co_await run("hyprctl", std::move(focused), std::nullopt, limit, kHyprctlOutputCap);
    auto active = parse_whole(active_output);
    if (active && target.matches(*active)) co_return std::move(*active);
    std::vector<std::string> all{"clients", "-j"};
    auto clients_output = co_await run("hyprctl", std::move(all), std::nullopt, limit, kHyprctlOutputCap);
    auto clients = parse_whole(clients_output);
    if (!clients || !clients->is_array()) co_return std::nullopt;
    for (auto& window : *clients)
        if (target.matches(window)) co_return std::move(window);
    co_return std::nullopt;
}

}  // namespace kivo::collected_context

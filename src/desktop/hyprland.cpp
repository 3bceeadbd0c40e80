#include "desktop/hyprland.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop/hyprctl.hpp"
#include "desktop/window_address.hpp"

namespace kivo::desktop {

namespace {

std::string lenient_trimmed(std::string_view bytes) { return unicode::trim(unicode::encode(unicode::decode(bytes))); }

const std::string* string_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? *it : Json(nullptr);
}

bool is_own_submap(std::string_view name) {
    return std::find(std::begin(kOwnSubmaps), std::end(kOwnSubmaps), name) != std::end(kOwnSubmaps);
}

std::string window_ref(std::string_view address) { return "address:" + std::string(address); }

runtime::Awaitable<std::string> clients_output() {
    std::vector<std::string> args{"clients", "-j"};
    co_return co_await hypr_output(std::move(args));
}

// A composer page before its own title is set: the browser shows its address.
bool untitled_composer_page(const Json& client, const std::string& title) {
    const std::string* cls = string_member(client, "class");
    return cls && cls->find("-127.0.0.1__composer-") != std::string::npos &&
           (title == "Kivo · Message composer" || title == "127.0.0.1_/composer");
}

}  // namespace

std::string validated_submap(std::string_view name) {
    if (name == "reset" || name == "default") return "reset";
    if (is_own_submap(name)) return std::string(name);
    throw Error("invalid desktop submap");
}

std::string submap_expression(std::string_view name) { return "hl.dsp.submap(\"" + std::string(name) + "\")"; }

std::string focus_expression(std::string_view address) {
    return "hl.dsp.focus({ window = \"" + window_ref(address) + "\" })";
}

std::string close_expression(std::string_view address) {
    return "hl.dsp.window.close({ window = \"" + window_ref(address) + "\" })";
}

std::string shortcut_expression(std::string_view address, std::string_view mods, std::string_view key) {
    return "hl.dsp.send_shortcut({ window = \"" + window_ref(address) + "\", mods = \"" + std::string(mods) +
           "\", key = \"" + std::string(key) + "\" })";
}

runtime::Awaitable<std::string> current_submap() {
    std::vector<std::string> args{"submap"};
    auto out = co_await hypr_output(std::move(args));
    co_return lenient_trimmed(out);
}

runtime::Awaitable<void> submap(std::string name) {
    auto canonical = validated_submap(name);
    if (canonical != "reset") {
        co_await hypr_dispatch(submap_expression(canonical));
        co_return;
    }
    // Only the program's own submaps are left; the user's stay.
    if (is_own_submap(co_await current_submap())) co_await hypr_dispatch(submap_expression("reset"));
}

runtime::Awaitable<Json> active_window() {
    std::vector<std::string> args{"activewindow", "-j"};
    auto out = co_await hypr_output(std::move(args));
    auto parsed = try_parse_json(out, DuplicateKeys::KeepLast);
    if (!parsed) throw Error("Hyprland returned invalid active-window data");
    co_return std::move(*parsed);
}

runtime::Awaitable<Json> active_target() {
    auto window = co_await active_window();
    co_return Json{{"address", member_or_null(window, "address")},
                   {"class", member_or_null(window, "class")},
                   {"title", member_or_null(window, "title")}};
}

std::optional<std::string> first_window_with_title(const Json& clients, std::string_view marker) {
    if (marker.empty() || !clients.is_array()) return std::nullopt;
    for (const auto& client : clients) {
        const std::string* title = string_member(client, "title");
        if (!title || title->find(marker) == std::string::npos) continue;
        const std::string* address = string_member(client, "address");
        if (address && valid_target_address(*address)) return *address;
    }
    return std::nullopt;
}

runtime::Awaitable<std::optional<std::string>> window_address_with_title(std::string marker) {
    if (marker.empty()) co_return std::nullopt;
    auto parsed = try_parse_json(co_await clients_output(), DuplicateKeys::KeepLast);
    if (!parsed) throw Error("Hyprland returned invalid client data");
    co_return first_window_with_title(*parsed, marker);
}

bool has_title_in_clients(std::string_view clients_output, std::string_view marker) {
    if (marker.empty()) throw Error("window title marker is empty");
    auto parsed = try_parse_json(clients_output, DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_array()) throw Error("Hyprland returned invalid client data");
    bool found = false;
    for (const auto& client : *parsed) {
        const std::string* title = string_member(client, "title");
        if (!title) throw Error("Hyprland returned invalid client data");
        if (title->find(marker) != std::string::npos || untitled_composer_page(client, *title)) found = true;
    }
    return found;
}

runtime::Awaitable<bool> has_window_with_title(std::string marker) {
    auto out = co_await clients_output();
    co_return has_title_in_clients(out, marker);
}

runtime::Awaitable<void> focus_window(std::string address) {
    if (!valid_target_address(address)) throw Error("focus target is invalid");
    co_await hypr_dispatch(focus_expression(address));
}

runtime::Awaitable<void> focus_window_with_title(std::string marker) {
    auto address = co_await window_address_with_title(std::move(marker));
    if (!address) throw Error("window with the requested title is not open");
    co_await focus_window(std::move(*address));
}

runtime::Awaitable<void> close_window_with_title(std::string marker) {
    auto address = co_await window_address_with_title(std::move(marker));
    if (address) co_await hypr_dispatch(close_expression(*address));
}

std::string onboarding_window_address(const Json& clients) {
    if (!clients.is_array()) throw Error("Invalid window list");
    for (const auto& client : clients) {
        const std::string* title = string_member(client, "title");
        const std::string* cls = string_member(client, "class");
        const std::string* address = string_member(client, "address");
        if (title && *title == "Kivo · Welcome" && cls && cls->find("-127.0.0.1__onboarding-") != std::string::npos &&
            address && valid_target_address(*address))
            return *address;
    }
    throw Error("The setup window was not found. Close this window manually.");
}

runtime::Awaitable<void> close_onboarding_window() {
    auto output = co_await clients_output();
    auto address = onboarding_window_address(parse_json(output, DuplicateKeys::KeepLast));
    co_await hypr_dispatch(close_expression(address));
}

}  // namespace kivo::desktop

#include "execution/focus.hpp"

#include <cstdint>
#include <limits>

#include "core/error.hpp"
#include "desktop/hyprctl.hpp"
#include "desktop/hyprland.hpp"
#include "desktop/window_address.hpp"

namespace kivo::execution {

namespace {

using runtime::Awaitable;

// Web-app windows are named by the browser that shows them: its prefix, the
// site's key, then the end or a profile suffix ("-Default").
constexpr std::string_view kBrowserPrefixes[] = {"brave-",  "chromium-",       "chrome-", "google-chrome-",
                                                  "msedge-", "microsoft-edge-", "opera-",  "vivaldi-",
                                                  "helium-"};
constexpr std::int64_t kUnranked = std::numeric_limits<std::int64_t>::max();

bool raised(const CancelFlag& cancel) { return cancel && cancel->load(); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view without_desktop_suffix(std::string_view text) {
    constexpr std::string_view kSuffix = ".desktop";
    return text.ends_with(kSuffix) ? text.substr(0, text.size() - kSuffix.size()) : text;
}

const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string_view text_or_empty(const Json& object, const char* key) {
    const std::string* text = text_member(object, key);
    return text ? std::string_view(*text) : std::string_view();
}

// How an application's windows are recognised, read from a window match.
struct Target {
    std::string desktop_id;
    std::string name;
    std::optional<std::string> startup_wm_class;
    std::optional<std::string> webapp_key;  // host in lower case, "_", path with "/" as "_"
};

std::optional<Target> target_of(const Json& window_match) {
    const std::string* desktop_id = text_member(window_match, "desktop_id");
    const std::string* name = text_member(window_match, "name");
    if (!desktop_id || !name) return std::nullopt;
    Target target{*desktop_id, *name, std::nullopt, std::nullopt};
    if (const std::string* wm_class = text_member(window_match, "startup_wm_class")) target.startup_wm_class = *wm_class;
    auto webapp = window_match.find("webapp");
    if (webapp != window_match.end() && webapp->is_object()) {
        const std::string* host = text_member(*webapp, "host");
        const std::string* path = text_member(*webapp, "path");
        if (host && path) {
            std::string key;
            for (char c : *host) key += ascii_lower(c);
            key += '_';
            for (char c : *path) key += c == '/' ? '_' : c;
            target.webapp_key = std::move(key);
        }
    }
    return target;
}

bool is_webapp_window(std::string_view window_class, std::string_view key) {
    for (auto prefix : kBrowserPrefixes) {
        if (!window_class.starts_with(prefix)) continue;
        auto rest = window_class.substr(prefix.size());
        if (rest.starts_with(key) && (rest.size() == key.size() || rest[key.size()] == '-')) return true;
    }
    return false;
}

bool class_names_target(std::string_view window_class, const Target& target) {
    if (target.startup_wm_class) return equal_ignoring_ascii_case(window_class, *target.startup_wm_class);
    if (target.webapp_key) return is_webapp_window(window_class, *target.webapp_key);
    return class_matches_identifier(window_class, target.desktop_id, target.name);
}

std::int64_t rank_of(const Json& client) {
    auto it = client.find("focusHistoryID");
    if (it == client.end() || !it->is_number_integer()) return kUnranked;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kUnranked) ? it->get<std::int64_t>()
                                                                                 : kUnranked;
    auto rank = it->get<std::int64_t>();
    return rank >= 0 ? rank : kUnranked;
}

Awaitable<RunRecord> run(std::vector<std::string> argv, std::chrono::seconds timeout, const CancelFlag& cancel) {
    co_return co_await run_process(std::move(argv), std::nullopt, timeout, cancel);
}

Json with_action(const RunRecord& record, const char* action) {
    Json result = record.to_json();
    result["action"] = action;
    return result;
}

Json cancelled_between_steps() { return Json{{"ok", false}, {"status", "cancelled"}}; }

}  // namespace

bool class_matches_identifier(std::string_view window_class, std::string_view desktop_id, std::string_view name) {
    const std::string_view candidates[] = {desktop_id, without_desktop_suffix(desktop_id), name};
    for (auto form : {window_class, without_desktop_suffix(window_class)})
        for (auto candidate : candidates)
            if (equal_ignoring_ascii_case(form, candidate)) return true;
    return false;
}

std::optional<std::string> select_matching_client(const Json& clients, const Json& window_match) {
    auto target = target_of(window_match);
    if (!target || !clients.is_array()) return std::nullopt;
    const std::string* best = nullptr;
    std::int64_t best_rank = kUnranked;
    for (const auto& client : clients) {
        const std::string* address = text_member(client, "address");
        if (!address || !desktop::valid_target_address(*address)) continue;
        if (!class_names_target(text_or_empty(client, "class"), *target) &&
            !class_names_target(text_or_empty(client, "initialClass"), *target))
            continue;
        auto rank = rank_of(client);
        if (!best || rank < best_rank || (rank == best_rank && *address < *best)) {
            best = address;
            best_rank = rank;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

Awaitable<Json> launch_or_focus_app(std::string gio, std::string desktop_file, std::string hyprctl,
                                    Json window_match, CancelFlag cancel) {
    if (raised(cancel)) co_return cancelled_between_steps();
    // Each argv is named first: g++ 12 may destroy a temporary argument of a
    // co_await expression twice.
    std::vector<std::string> query_argv{hyprctl, "clients", "-j"};
    auto query = co_await run(std::move(query_argv), kClientQueryTimeout, cancel);
    if (query.status == RunStatus::Cancelled) co_return query.to_json();
    if (!query.ok) throw Error("Hyprland client query failed");
    auto clients = try_parse_json(query.out, DuplicateKeys::KeepLast);
    if (!clients) throw Error("Hyprland client query returned invalid JSON");
    if (!clients->is_array()) throw Error("Hyprland client query returned a non-array");

    if (auto address = select_matching_client(*clients, window_match)) {
        if (raised(cancel)) co_return cancelled_between_steps();
        // select_matching_client passes only "0x" and hex digits; the check
        // stays here too, where the address enters an expression.
        if (!desktop::valid_target_address(*address)) throw Error("Hyprland focus dispatch failed");
        std::vector<std::string> focus_argv{hyprctl, "dispatch", desktop::focus_expression(*address)};
        auto focus = co_await run(std::move(focus_argv), kFocusTimeout, cancel);
        if (focus.status == RunStatus::Cancelled) co_return focus.to_json();
        if (!focus.ok || !desktop::dispatch_accepted(focus.out)) throw Error("Hyprland focus dispatch failed");
        co_return with_action(focus, "focused");
    }
    if (raised(cancel)) co_return cancelled_between_steps();
    std::vector<std::string> launch_argv{gio, "launch", desktop_file};
    auto launch = co_await run(std::move(launch_argv), kLaunchTimeout, cancel);
    co_return with_action(launch, "launched");
}

}  // namespace kivo::execution

#include "desktop/context.hpp"

#include <string>
#include <vector>

#include "core/error.hpp"
#include "desktop/async_process.hpp"
#include "desktop/hyprland.hpp"
#include "desktop/page_title.hpp"

namespace kivo::desktop {

namespace {

Json unavailable(const char* reason) { return Json{{"available", false}, {"reason", reason}}; }

Json title_id_or_null(const Json& title, std::string_view prefix) {
    if (!title.is_string()) return nullptr;
    auto id = title_id(title.get_ref<const std::string&>(), prefix);
    return id ? Json(*id) : Json(nullptr);
}

Json member_or_null(const Json& window, const char* key) {
    if (!window.is_object()) return nullptr;
    auto it = window.find(key);
    return it != window.end() ? *it : Json(nullptr);
}

}  // namespace

const char* const kAccessibilityProbe = R"PY(
import json, sys

def result(value):
    print(json.dumps(value, ensure_ascii=False))

def probe(pid):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    try:
        Atspi.set_timeout(80, 80)
    except Exception:
        pass
    desktop = Atspi.get_desktop(0)
    queue = []
    for i in range(min(desktop.get_child_count(), 128)):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            queue.append((app, 0))
    taken = 0
    while queue and taken < 250:
        node, depth = queue.pop(0)
        taken += 1
        if node is None:
            continue
        try:
            if node.get_role() == Atspi.Role.PASSWORD_TEXT:
                continue
            states = node.get_state_set()
            text = node.get_text_iface() if states.contains(Atspi.StateType.FOCUSED) else None
            if text is not None:
                count = text.get_character_count()
                caret = min(max(text.get_caret_offset(), 0), count)
                start = max(0, caret - 2500)
                end = min(count, caret + 1500)
                found = {"available": True, "text": text.get_text(start, end), "caret_offset": caret - start}
                if text.get_n_selections() > 0:
                    selection = text.get_selection(0)
                    found["selection"] = text.get_text(
                        selection.start_offset, min(selection.end_offset, selection.start_offset + 1000))
                return found
            if depth < 12:
                for i in range(min(node.get_child_count(), 80)):
                    queue.append((node.get_child_at_index(i), depth + 1))
        except Exception:
            continue
    return {"available": False, "reason": "No accessible focused text for this application"}

try:
    result(probe(int(sys.argv[1])))
except Exception:
    result({"available": False, "reason": "Accessibility unavailable"})
)PY";

runtime::Awaitable<Json> accessible_context(std::uint64_t pid, std::chrono::milliseconds limit) {
    RunOptions options;
    options.timeout = limit;
    options.capture_stderr = false;
    options.on_timeout = RunOptions::OnTimeout::Kill;
    std::vector<std::string> argv{"python3", "-c", kAccessibilityProbe, std::to_string(pid)};
    RunResult result;
    try {
        result = co_await run(std::move(argv), std::move(options));
    } catch (const Error&) {
        co_return unavailable("Accessibility unavailable");
    }
    if (!result.success() || result.out_truncated) co_return unavailable("Accessibility unavailable");
    auto parsed = try_parse_json(result.out, DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_object()) co_return unavailable("Accessibility unavailable");
    co_return std::move(*parsed);
}

runtime::Awaitable<Json> context(bool accessibility, std::chrono::milliseconds probe_limit) {
    Json window;
    try {
        window = co_await active_window();
    } catch (const Error&) {
        co_return Json{{"available", false}, {"enabled", accessibility}};
    }
    Json accessible;
    const auto pid = json_to_u64(member_or_null(window, "pid"));
    if (!accessibility) {
        accessible = unavailable("disabled");
    } else if (!pid) {
        accessible = unavailable("window PID unavailable");
    } else {
        accessible = co_await accessible_context(*pid, probe_limit);
    }
    const Json title = member_or_null(window, "title");
    co_return Json{{"accessible", std::move(accessible)},
                   {"address", member_or_null(window, "address")},
                   {"class", member_or_null(window, "class")},
                   {"composer_id", title_id_or_null(title, kComposerTitlePrefix)},
                   {"enabled", accessibility},
                   {"review_id", title_id_or_null(title, kReviewTitlePrefix)},
                   {"title", title}};
}

}  // namespace kivo::desktop

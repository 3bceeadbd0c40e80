#include "collected_context/accessibility.hpp"

namespace kivo::collected_context {

// Every read of an accessible object may fail (the application went away, a
// call timed out): such a read counts as its neutral value and the walk goes
// on. Only the bindings, the desktop's own children and the arguments are
// essential.
const char* const kProbeScript = R"PY(
import json, sys, time

VISIBLE_BUDGET = 7000
MAX_NODES = 500
MAX_SECONDS = 0.70
MAX_DEPTH = 14
MAX_CHILDREN = 100
MAX_TOP = 128

def answer(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()

def read(call, neutral):
    try:
        value = call()
    except Exception:
        return neutral
    return neutral if value is None else value

def role_word(role):
    nick = getattr(role, "value_nick", None)
    if isinstance(nick, str):
        return nick.lower()
    return str(role).split(".")[-1].lower()

def probe(Atspi, pid, title, started):
    desktop = Atspi.get_desktop(0)
    apps = []
    for i in range(min(desktop.get_child_count(), MAX_TOP)):
        app = desktop.get_child_at_index(i)
        if app is not None and read(app.get_process_id, None) == pid:
            apps.append(app)
    if len(apps) != 1:
        return {"available": False, "reason": "accessible application ambiguous"}
    app = apps[0]

    windows = []
    for i in range(min(read(app.get_child_count, 0), MAX_TOP)):
        child = read(lambda: app.get_child_at_index(i), None)
        role = read(child.get_role, None) if child is not None else None
        if role in (Atspi.Role.FRAME, Atspi.Role.DIALOG):
            windows.append(child)
    if title:
        windows = [w for w in windows if read(w.get_name, "") == title]
    if len(windows) != 1:
        return {"available": False, "reason": "accessible window cannot be resolved"}

    queue = [(windows[0], 0)]
    head = 0
    visited = 0
    visible = []
    visible_chars = 0
    taken = set()
    exhausted = False
    focused = None
    sensitive = False
    while head < len(queue) and visited < MAX_NODES and time.monotonic() - started < MAX_SECONDS:
        node, depth = queue[head]
        head += 1
        visited += 1
        role = read(node.get_role, None)
        if role == Atspi.Role.PASSWORD_TEXT:
            sensitive = True
            break
        states = read(node.get_state_set, None)
        showing = states is not None and read(lambda: states.contains(Atspi.StateType.SHOWING), False)
        is_focused = states is not None and read(lambda: states.contains(Atspi.StateType.FOCUSED), False)
        text = read(node.get_text_iface, None)
        if text is not None and showing:
            budget = VISIBLE_BUDGET - visible_chars
            if budget <= 0:
                exhausted = True
            else:
                count = read(text.get_character_count, 0)
                content = read(lambda: text.get_text(0, min(count, budget)), "").strip()[:budget]
                if content and content not in taken:
                    kind = "heading" if role is not None and "heading" in role_word(role) else "text"
                    visible.append([kind, content])
                    visible_chars += len(content)
                    taken.add(content)
        if is_focused and text is not None:
            focused = text
        if depth < MAX_DEPTH:
            for i in range(min(read(node.get_child_count, 0), MAX_CHILDREN)):
                child = read(lambda: node.get_child_at_index(i), None)
                if child is not None:
                    queue.append((child, depth + 1))

    if sensitive:
        return {"available": False, "sensitive": True, "reason": "password field detected"}
    result = {
        "available": True,
        "truncated": head < len(queue) or visited >= MAX_NODES or exhausted,
        "visible": visible,
        "visible_text_scope": "best-effort accessible document text",
    }
    if focused is not None:
        count = read(focused.get_character_count, 0)
        caret = min(max(read(focused.get_caret_offset, 0), 0), count)
        start = max(0, caret - 2500)
        end = min(count, caret + 1500)
        entry = {
            "text": read(lambda: focused.get_text(start, end), "").strip()[:4000],
            "caret_offset": caret - start,
        }
        if read(focused.get_n_selections, 0) > 0:
            selection = read(lambda: focused.get_selection(0), None)
            if selection is not None:
                low = selection.start_offset
                high = min(selection.end_offset, low + 1000)
                entry["selection"] = read(lambda: focused.get_text(low, high), "").strip()[:1000]
        result["focused"] = entry
    return result

def main():
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        try:
            Atspi.set_timeout(80, 80)
        except Exception:
            pass
        started = time.monotonic()
        pid = int(sys.argv[1])
        title = sys.argv[2]
        result = probe(Atspi, pid, title, started)
    except Exception:
        result = {"available": False, "reason": "accessibility unavailable"}
    answer(result)

main()
)PY";

}  // namespace kivo::collected_context

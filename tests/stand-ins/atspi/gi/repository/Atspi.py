"""Stand-in for the AT-SPI 2 bindings (gi.repository.Atspi 2.0).

Only the calls the real bindings offer exist, with their argument counts; a
call on a node without the interface it belongs to fails as the real one
does. The tree comes from the JSON file named by KIVO_ATSPI_TREE:

  {"desktop": [node, ...], "sleep_ms": N, "broken": ["get_child_count"]}

A node: {"role": nick, "name": text, "pid": n, "states": [nick, ...],
"text": text, "caret": n, "selections": [[start, end], ...],
"children": [node, ...], "broken": [method, ...]}; a method listed in
"broken" raises, as a call to a vanished application does.
"""

import json
import os
import time

import gi

if gi._required.get("Atspi") != "2.0":
    raise ImportError("gi.require_version('Atspi', '2.0') must come before importing Atspi")


class _Enum:
    def __init__(self, type_name, prefix, nick, value):
        self.value_nick = nick
        self.value_name = prefix + nick.upper().replace("-", "_")
        self._type = type_name
        self._value = value

    def __int__(self):
        return self._value

    def __repr__(self):
        return "<enum %s of type %s>" % (self.value_name, self._type)

    __str__ = __repr__


def _enum(name, prefix, nicks):
    members = {}
    namespace = {}
    for value, nick in enumerate(nicks):
        member = _Enum("Atspi." + name, prefix, nick, value)
        members[nick] = member
        namespace[nick.upper().replace("-", "_")] = member
    cls = type(name, (), namespace)
    cls._by_nick = members
    return cls


Role = _enum("Role", "ATSPI_ROLE_", [
    "invalid", "application", "frame", "dialog", "window", "panel", "filler", "text", "paragraph",
    "heading", "label", "password-text", "push-button", "entry", "document-web", "document-text",
    "section", "list", "list-item", "link", "static", "menu-bar", "page-tab", "scroll-pane"])
StateType = _enum("StateType", "ATSPI_STATE_", [
    "invalid", "active", "enabled", "focusable", "focused", "showing", "visible", "editable",
    "sensitive", "selected"])

_timeouts = []


def set_timeout(val, startup_time):
    _timeouts.append((int(val), int(startup_time)))


class Range:
    def __init__(self, start_offset, end_offset):
        self.start_offset = start_offset
        self.end_offset = end_offset


class StateSet:
    def __init__(self, states):
        self._states = states

    def contains(self, state):
        if not isinstance(state, _Enum) or state._type != "Atspi.StateType":
            raise TypeError("argument state: Expected Atspi.StateType")
        return state.value_nick in self._states


class _NotImplemented(Exception):
    """What GLib.Error says for an interface the object lacks."""


class Accessible:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a node of the tree fixture is not an object: %r" % (spec,))
        unknown = set(spec) - {"role", "name", "pid", "states", "text", "caret", "selections", "children",
                               "broken"}
        if unknown:
            raise ValueError("unknown node keys in the tree fixture: %s" % sorted(unknown))
        self._spec = spec
        self._children = [Accessible(c) for c in spec.get("children", [])]
        role = spec.get("role", "panel")
        if role not in Role._by_nick:
            raise ValueError("unknown role %r in the tree fixture" % role)
        self._role = Role._by_nick[role]
        for state in spec.get("states", []):
            if state not in StateType._by_nick:
                raise ValueError("unknown state %r in the tree fixture" % state)

    def _check(self, method):
        if method in self._spec.get("broken", []):
            raise RuntimeError("GDBus.Error:org.freedesktop.DBus.Error.NoReply: %s failed" % method)

    def _text_check(self, method):
        self._check(method)
        if "text" not in self._spec:
            raise _NotImplemented("atspi_error: The application no longer exists or lacks Text")

    # Atspi.Accessible
    def get_child_count(self):
        self._check("get_child_count")
        return len(self._children)

    def get_child_at_index(self, child_index):
        self._check("get_child_at_index")
        if child_index < 0 or child_index >= len(self._children):
            raise RuntimeError("atspi_error: child index out of range")
        return self._children[child_index]

    def get_process_id(self):
        self._check("get_process_id")
        if "pid" not in self._spec:
            raise RuntimeError("atspi_error: process id unavailable")
        return self._spec["pid"]

    def get_role(self):
        self._check("get_role")
        return self._role

    def get_role_name(self):
        self._check("get_role_name")
        return self._role.value_nick.replace("-", " ")

    def get_name(self):
        self._check("get_name")
        return self._spec.get("name", "")

    def get_state_set(self):
        self._check("get_state_set")
        return StateSet(set(self._spec.get("states", [])))

    def get_text_iface(self):
        self._check("get_text_iface")
        return self if "text" in self._spec else None

    # Atspi.Text
    def get_character_count(self):
        self._text_check("get_character_count")
        return len(self._spec["text"])

    def get_text(self, start_offset, end_offset):
        self._text_check("get_text")
        text = self._spec["text"]
        if end_offset == -1:
            end_offset = len(text)
        return text[max(start_offset, 0):max(end_offset, 0)]

    def get_caret_offset(self):
        self._text_check("get_caret_offset")
        return self._spec.get("caret", 0)

    def get_n_selections(self):
        self._text_check("get_n_selections")
        return len(self._spec.get("selections", []))

    def get_selection(self, selection_num):
        self._text_check("get_selection")
        start, end = self._spec.get("selections", [])[selection_num]
        return Range(start, end)


class _Desktop(Accessible):
    def __init__(self, tree):
        super().__init__({"role": "invalid", "children": tree.get("desktop", []),
                          "broken": tree.get("broken", [])})


def get_desktop(i):
    path = os.environ.get("KIVO_ATSPI_TREE")
    if not path:
        raise RuntimeError("AT-SPI: Couldn't connect to accessibility bus")
    with open(path, encoding="utf-8") as f:
        tree = json.load(f)
    if tree.get("sleep_ms"):
        time.sleep(tree["sleep_ms"] / 1000.0)
    if i != 0:
        raise RuntimeError("atspi_error: no desktop %d" % i)
    return _Desktop(tree)

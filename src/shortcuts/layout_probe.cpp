#include "shortcuts/caps_hyper.hpp"

namespace kivo::shortcuts {

// Builds each keyboard's keymap in memory from its XKB rule names, never
// touching an input device, and presses every key of every layout on a fresh
// state: a key other than Hyper itself that turns on Mod3 means the layout
// already uses Hyper's modifier. The virtual Level Five key sits on Mod3 in
// ordinary layouts and is skipped.
const std::string_view kLayoutProbe = R"PY(import ctypes
import json
import sys

LAYOUTS = "Could not inspect keyboard layouts"
CUSTOM = "Could not inspect a custom keyboard layout; keep its current mapping"
TAKEN = "This keyboard layout already uses Hyper's modifier; keep its current mapping"
HYPER_SYMS = (0xFFED, 0xFFEE)
STATE_MODS_EFFECTIVE = 8
KEY_DOWN = 1
MOD_INVALID = 0xFFFFFFFF
FIELDS = ("rules", "model", "layout", "variant", "options")


class Failure(Exception):
    pass


class RuleNames(ctypes.Structure):
    _fields_ = [(name, ctypes.c_char_p) for name in FIELDS]


def load():
    xkb = ctypes.CDLL("libxkbcommon.so.0")
    p, u32, i = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int
    for name, result, args in (
        ("xkb_context_new", p, [i]),
        ("xkb_context_unref", None, [p]),
        ("xkb_keymap_new_from_names", p, [p, ctypes.POINTER(RuleNames), i]),
        ("xkb_keymap_unref", None, [p]),
        ("xkb_keymap_mod_get_index", u32, [p, ctypes.c_char_p]),
        ("xkb_keymap_num_layouts", u32, [p]),
        ("xkb_keymap_min_keycode", u32, [p]),
        ("xkb_keymap_max_keycode", u32, [p]),
        ("xkb_keymap_key_get_name", ctypes.c_char_p, [p, u32]),
        ("xkb_state_new", p, [p]),
        ("xkb_state_unref", None, [p]),
        ("xkb_state_update_mask", i, [p, u32, u32, u32, u32, u32, u32]),
        ("xkb_state_key_get_one_sym", u32, [p, u32]),
        ("xkb_state_update_key", i, [p, u32, i]),
        ("xkb_state_serialize_mods", u32, [p, i]),
    ):
        function = getattr(xkb, name)
        function.restype = result
        function.argtypes = args
    return xkb


def rule_value(keyboard, name):
    value = keyboard.get(name) if isinstance(keyboard, dict) else None
    return value.encode() if isinstance(value, str) and value else None


def check_keyboard(xkb, context, keyboard):
    names = RuleNames(*(rule_value(keyboard, name) for name in FIELDS))
    keymap = xkb.xkb_keymap_new_from_names(context, ctypes.byref(names), 0)
    if not keymap:
        raise Failure(CUSTOM)
    try:
        index = xkb.xkb_keymap_mod_get_index(keymap, b"Mod3")
        if index == MOD_INVALID:
            raise Failure(LAYOUTS)
        mod3 = 1 << index
        first = xkb.xkb_keymap_min_keycode(keymap)
        last = xkb.xkb_keymap_max_keycode(keymap)
        for layout in range(xkb.xkb_keymap_num_layouts(keymap)):
            for key in range(first, last + 1):
                if xkb.xkb_keymap_key_get_name(keymap, key) == b"LVL5":
                    continue
                state = xkb.xkb_state_new(keymap)
                if not state:
                    raise Failure(LAYOUTS)
                try:
                    xkb.xkb_state_update_mask(state, 0, 0, 0, 0, 0, layout)
                    sym = xkb.xkb_state_key_get_one_sym(state, key)
                    xkb.xkb_state_update_key(state, key, KEY_DOWN)
                    mods = xkb.xkb_state_serialize_mods(state, STATE_MODS_EFFECTIVE)
                    if mods & mod3 and sym not in HYPER_SYMS:
                        raise Failure(TAKEN)
                finally:
                    xkb.xkb_state_unref(state)
    finally:
        xkb.xkb_keymap_unref(keymap)


def main():
    try:
        keyboards = json.load(sys.stdin)
        if not isinstance(keyboards, list):
            raise Failure(LAYOUTS)
        xkb = load()
        context = xkb.xkb_context_new(0)
        if not context:
            raise Failure(LAYOUTS)
        try:
            for keyboard in keyboards:
                check_keyboard(xkb, context, keyboard)
        finally:
            xkb.xkb_context_unref(context)
    except Failure as failure:
        print(failure.args[0])
        return 1
    except Exception:
        print(LAYOUTS)
        return 1
    return 0


sys.exit(main())
)PY";

}  // namespace kivo::shortcuts

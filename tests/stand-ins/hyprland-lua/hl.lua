-- A strict stand-in for the `hl` table of Hyprland's Lua configuration, as
-- Hyprland documents it: hl.bind(keys, dispatcher, opts),
-- hl.define_submap(name, [reset,] fn), hl.dsp.exec_cmd(cmd),
-- hl.dsp.submap(name), hl.dispatch(dispatcher), hl.exec_cmd(cmd),
-- hl.config(table), hl.get_config(key), hl.get_current_submap() and
-- hl.on(event, fn). It records what a configuration
-- asks for, and raises an error, as Hyprland reports a configuration error,
-- for anything the real interface refuses and for every part of `hl` it does
-- not know, so a configuration cannot pass here by leaning on something
-- unchecked.
--
-- Dispatchers are functions, as Hyprland's are: calling one (from a bind, or
-- through hl.dispatch) hands its action to the executor given to M.new, which
-- the key-event driver (keys.lua) uses to run commands and switch submaps,
-- and which says which submap is current.

local M = {}

-- Modifier names hl.bind accepts, with Hyprland's modifier bits.
M.modifier_bits = {
  SHIFT = 1, CAPS = 2, CTRL = 4, CONTROL = 4, ALT = 8, MOD1 = 8, MOD2 = 16, MOD3 = 32,
  SUPER = 64, WIN = 64, LOGO = 64, MOD4 = 64, META = 64, MOD5 = 128,
}

-- The XKB key symbol names known here, spelt exactly as xkbcommon spells
-- them (the part after XKB_KEY_).
M.keysyms = {}
for c in ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"):gmatch(".") do
  M.keysyms[c] = true
end
for i = 1, 35 do
  M.keysyms["F" .. i] = true
end
for _, name in ipairs({ "space", "Return", "Escape", "Tab", "Print", "Super_L", "Super_R", "Hyper_L", "Hyper_R",
                        "Caps_Lock", "Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R",
                        "Multi_key" }) do
  M.keysyms[name] = true
end

-- The XKB keycode of the key that types each symbol on a US keyboard (the
-- evdev code + 8); a Caps Lock key is the same key whatever it types.
M.keycodes = {
  Escape = 9, Return = 36, Tab = 23, space = 65, Print = 107, Caps_Lock = 66,
  Control_L = 37, Control_R = 105, Shift_L = 50, Shift_R = 62, Alt_L = 64, Alt_R = 108,
  Super_L = 133, Super_R = 134,
}
for i, c in ipairs({ "1", "2", "3", "4", "5", "6", "7", "8", "9", "0" }) do M.keycodes[c] = 9 + i end
for _, row in ipairs({ { "qwertyuiop", 24 }, { "asdfghjkl", 38 }, { "zxcvbnm", 52 } }) do
  for i = 1, #row[1] do
    local c = row[1]:sub(i, i)
    M.keycodes[c], M.keycodes[c:upper()] = row[2] + i - 1, row[2] + i - 1
  end
end
for i = 1, 10 do M.keycodes["F" .. i] = 66 + i end
M.keycodes.F11, M.keycodes.F12 = 95, 96
for i = 13, 24 do M.keycodes["F" .. i] = 178 + i end

-- A key name in a bind resolves as xkb_keysym_from_name(name,
-- XKB_KEYSYM_CASE_INSENSITIVE) resolves it, lower case preferred: "E" and
-- "e" are the symbol e, "SUPER_L" is Super_L. Returns the symbol's spelling
-- as a key edge names it, or nil.
local by_lower = {}
for name in pairs(M.keysyms) do
  local low = name:lower()
  if by_lower[low] == nil or name == low then by_lower[low] = name end
end
function M.keysym_of(name)
  return by_lower[name:lower()]
end

-- The events hl.on takes here, with what their handlers are given:
-- "input.keyboard.key" (keycode, time in ms, state: 1 down, 0 up), before
-- the binds see the edge; "keybinds.submap" (the submap's name, "" for the
-- default one), at every switch Hyprland takes.
M.events = { ["input.keyboard.key"] = true, ["keybinds.submap"] = true }

-- BindOptions fields and their types.
local bind_options = {
  repeating = "boolean", locked = "boolean", release = "boolean", non_consuming = "boolean",
  auto_consuming = "boolean", transparent = "boolean", ignore_mods = "boolean",
  dont_inhibit = "boolean", long_press = "boolean", submap_universal = "boolean",
  click = "boolean", drag = "boolean", description = "string", desc = "string", device = "table",
}

-- The configuration keys known here (keyboard options only) and their types.
local config_keys = {
  ["input.kb_file"] = "string", ["input.kb_layout"] = "string", ["input.kb_model"] = "string",
  ["input.kb_options"] = "string", ["input.kb_rules"] = "string", ["input.kb_variant"] = "string",
}

local function strict(name, t)
  return setmetatable(t, {
    __index = function(_, k) error(name .. "." .. tostring(k) .. " is not known to the stand-in", 2) end,
    __newindex = function(_, k) error(name .. "." .. tostring(k) .. " cannot be assigned", 2) end,
  })
end

local function trim(s)
  return (s:match("^%s*(.-)%s*$"))
end

-- What a dispatcher or a top-level call does, when no executor is given
-- (while the configuration loads, in the default submap): it is only
-- written down.
local function recording_executor(record)
  return {
    exec = function(command) record.dispatched[#record.dispatched + 1] = { kind = "exec", arg = command } end,
    submap = function(name) record.dispatched[#record.dispatched + 1] = { kind = "submap", arg = name } end,
    current = function() return "" end,
  }
end

-- A fresh `hl`, with these configuration values in force (a key missing here
-- reads as ""), handing the actions of dispatchers to `executor` (see
-- recording_executor: exec(command), submap(name), and current(), the
-- submap current now, "" for the default one). Returns the table and the record of what was asked
-- for:
--   record.binds       in order: keys, modmask, key, submap ("" outside any),
--                      submap_reset, release, ignore_mods, non_consuming,
--                      universal, catchall, description, dispatcher, and
--                      actions (what the dispatcher does, when it is one of
--                      hl.dsp's: { kind = "exec"/"submap", arg = ... })
--   record.submaps     the names given to hl.define_submap, in order
--   record.config      the values set
--   record.dispatched  what ran while loading (hl.dispatch, hl.exec_cmd)
--   record.handlers    event name -> the functions given to hl.on, in order
function M.new(initial, executor)
  local values = {}
  for k, v in pairs(initial or {}) do
    assert(config_keys[k], "unknown initial key " .. k)
    values[k] = v
  end
  local record = { binds = {}, submaps = {}, config = {}, dispatched = {}, handlers = {} }
  local run = executor or recording_executor(record)
  -- hl.dsp's dispatchers, with what each one does.
  local dispatchers = setmetatable({}, { __mode = "k" })
  local function dispatcher(action)
    local f = function() return run[action.kind](action.arg) end
    dispatchers[f] = action
    return f
  end

  local dsp = strict("hl.dsp", {})
  rawset(dsp, "exec_cmd", function(cmd, rules)
    if type(cmd) ~= "string" or cmd == "" then error("hl.dsp.exec_cmd: a command is required", 2) end
    if rules ~= nil and type(rules) ~= "table" then error("hl.dsp.exec_cmd: rules must be a table", 2) end
    return dispatcher({ kind = "exec", arg = cmd })
  end)
  rawset(dsp, "submap", function(name)
    if type(name) ~= "string" or name == "" then error("hl.dsp.submap: a submap name is required", 2) end
    return dispatcher({ kind = "submap", arg = name })
  end)

  local hl = strict("hl", {})
  rawset(hl, "dsp", dsp)

  -- The submap hl.bind puts binds in: "" outside hl.define_submap.
  local current_submap, current_reset = "", ""

  rawset(hl, "define_submap", function(name, reset_or_fn, fn)
    if type(name) ~= "string" or name == "" then error("hl.define_submap: a submap name is required", 2) end
    local reset = ""
    if fn ~= nil then
      if type(reset_or_fn) ~= "string" then error("hl.define_submap: the reset submap must be a name", 2) end
      reset = reset_or_fn
    else
      fn = reset_or_fn
    end
    if type(fn) ~= "function" then error("hl.define_submap: a function is required", 2) end
    local seen = false
    for _, known in ipairs(record.submaps) do seen = seen or known == name end
    if not seen then record.submaps[#record.submaps + 1] = name end
    local outer, outer_reset = current_submap, current_reset
    current_submap, current_reset = name, reset
    local ok, err = pcall(fn)
    current_submap, current_reset = outer, outer_reset
    if not ok then error("hl.define_submap: error in submap \"" .. name .. "\": " .. tostring(err), 2) end
  end)

  rawset(hl, "bind", function(keys, bound, opts)
    if type(keys) ~= "string" then error("hl.bind: keys must be a string", 2) end
    local modmask, key, catchall = 0, nil, false
    if keys == "catchall" then
      if current_submap == "" then error("hl.bind: catchall keybinds are only allowed in submaps.", 2) end
      catchall = true
    else
      for part in (keys .. "+"):gmatch("([^+]*)%+") do
        part = trim(part)
        if part == "" then error("hl.bind: empty part in \"" .. keys .. "\"", 2) end
        local bit = M.modifier_bits[part:upper()]
        if bit and key == nil then
          if modmask & bit ~= 0 then error("hl.bind: modifier " .. part .. " twice in \"" .. keys .. "\"", 2) end
          modmask = modmask | bit
        elseif key ~= nil then
          error("hl.bind: modifiers come before one key in \"" .. keys .. "\"", 2)
        elseif M.keysym_of(part) then
          key = part
        else
          error("hl.bind: unknown key symbol " .. part .. " in \"" .. keys .. "\"", 2)
        end
      end
      if key == nil then error("hl.bind: no key in \"" .. keys .. "\"", 2) end
    end
    if type(bound) ~= "function" then
      error("hl.bind: the dispatcher must come from hl.dsp or be a function", 2)
    end
    opts = opts or {}
    if type(opts) ~= "table" then error("hl.bind: options must be a table", 2) end
    for k, v in pairs(opts) do
      if bind_options[k] == nil then error("hl.bind: unknown option " .. tostring(k), 2) end
      if type(v) ~= bind_options[k] then error("hl.bind: option " .. k .. " must be a " .. bind_options[k], 2) end
    end
    if opts.click and opts.drag then error("hl.bind: click and drag exclude each other", 2) end
    if opts.repeating and (opts.release or opts.long_press) then
      error("hl.bind: repeating excludes release and long_press", 2)
    end
    local entry = {
      keys = keys, modmask = modmask, key = key, sym = key and M.keysym_of(key), catchall = catchall,
      submap = current_submap, submap_reset = current_reset,
      release = opts.release == true or opts.click == true or opts.drag == true,
      ignore_mods = opts.ignore_mods == true, non_consuming = opts.non_consuming == true,
      universal = opts.submap_universal == true, long_press = opts.long_press == true,
      transparent = opts.transparent == true,
      -- Options the keyboard driver does not model (keys.lua refuses a
      -- configuration that uses them).
      unmodelled = {},
      description = opts.description or opts.desc,
      dispatcher = bound, actions = dispatchers[bound] and { dispatchers[bound] } or nil,
    }
    for _, name in ipairs({ "repeating", "long_press", "click", "drag", "auto_consuming", "device" }) do
      if opts[name] ~= nil and opts[name] ~= false then entry.unmodelled[#entry.unmodelled + 1] = name end
    end
    record.binds[#record.binds + 1] = entry
    return strict("HL.Keybind", {})
  end)

  -- hl.on(event, fn) (src/config/lua/bindings/LuaBindingsToplevel.cpp,
  -- hlOn): fn runs at each such event, with the event's arguments. Hyprland
  -- knows many events; the stand-in only those the keyboard sends, and
  -- refuses the others rather than never send them.
  rawset(hl, "on", function(name, fn)
    if type(name) ~= "string" then error("on: bad argument 1: expected a string", 2) end
    if type(fn) ~= "function" then error("hl.on: a function is required", 2) end
    if not M.events[name] then error("hl.on: the event \"" .. name .. "\" is not known to the stand-in", 2) end
    record.handlers[name] = record.handlers[name] or {}
    table.insert(record.handlers[name], fn)
    return strict("HL.EventSubscription", {})
  end)

  rawset(hl, "dispatch", function(d)
    if type(d) ~= "function" then error("hl.dispatch: expected a dispatcher function", 2) end
    return d()
  end)

  rawset(hl, "exec_cmd", function(cmd, rules)
    if type(cmd) ~= "string" or cmd == "" then error("hl.exec_cmd: expected command as first argument", 2) end
    if rules ~= nil and type(rules) ~= "table" then error("hl.exec_cmd: rules must be a table", 2) end
    run.exec(cmd)
  end)

  rawset(hl, "config", function(tbl)
    if type(tbl) ~= "table" then error("hl.config: a table is required", 2) end
    local function walk(t, prefix)
      for k, v in pairs(t) do
        if type(k) ~= "string" then error("hl.config: keys are names", 3) end
        local path = prefix == "" and k or prefix .. "." .. k
        if type(v) == "table" and config_keys[path] == nil then
          walk(v, path)
        elseif config_keys[path] == nil then
          error("hl.config: unknown option " .. path, 3)
        elseif type(v) ~= config_keys[path] then
          error("hl.config: " .. path .. " must be a " .. config_keys[path], 3)
        else
          values[path] = v
          record.config[path] = v
        end
      end
    end
    walk(tbl, "")
  end)

  -- Hyprland's query (src/config/lua/bindings/LuaBindingsQuery.cpp,
  -- hlGetCurrentSubmap): the name of the submap current now, "" for the
  -- default one.
  rawset(hl, "get_current_submap", function()
    return run.current()
  end)

  rawset(hl, "get_config", function(key)
    if type(key) ~= "string" then error("hl.get_config: a key is required", 2) end
    if config_keys[key] == nil then return nil, "no such option " .. key end
    return values[key] or ""
  end)

  -- Swaps the executor that dispatchers hand their actions to (the driver
  -- runs the binds of one key edge with its own).
  record.executor = function(e)
    local outer = run
    run = e or recording_executor(record)
    return outer
  end
  return hl, record
end

-- The submaps Hyprland can enter: those that hold at least one bind, in the
-- order they were first defined.
function M.registered(record)
  local holds = {}
  for _, b in ipairs(record.binds) do holds[b.submap] = true end
  local out = {}
  for _, name in ipairs(record.submaps) do
    if holds[name] then out[#out + 1] = name end
  end
  return out
end

return M

-- A strict stand-in for the `hl` table of Hyprland's Lua configuration, as
-- Hyprland documents it: hl.bind(keys, dispatcher, opts), hl.dsp.exec_cmd(cmd),
-- hl.config(table) and hl.get_config(key). It records what a configuration
-- asks for, and raises an error, as Hyprland reports a configuration error,
-- for anything the real interface refuses and for every part of `hl` it does
-- not know, so a configuration cannot pass here by leaning on something
-- unchecked.

local M = {}

-- Modifier names hl.bind accepts, with Hyprland's modifier bits.
local modifier_bits = {
  SHIFT = 1, CAPS = 2, CTRL = 4, CONTROL = 4, ALT = 8, MOD1 = 8, MOD2 = 16, MOD3 = 32,
  SUPER = 64, WIN = 64, LOGO = 64, MOD4 = 64, META = 64, MOD5 = 128,
}

-- The XKB key symbol names known here, spelt exactly as xkbcommon spells
-- them (the part after XKB_KEY_).
local keysyms = {}
for c in ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"):gmatch(".") do
  keysyms[c] = true
end
for i = 1, 35 do
  keysyms["F" .. i] = true
end
for _, name in ipairs({ "space", "Return", "Escape", "Tab", "Print", "Super_L", "Super_R",
                        "Hyper_L", "Hyper_R", "Caps_Lock" }) do
  keysyms[name] = true
end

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

-- A fresh `hl`, with these configuration values in force (a key missing here
-- reads as ""). Returns the table and the record of what was asked for:
-- record.binds (in order) and record.config (the values set).
function M.new(initial)
  local values = {}
  for k, v in pairs(initial or {}) do
    assert(config_keys[k], "unknown initial key " .. k)
    values[k] = v
  end
  local record = { binds = {}, config = {} }
  local dispatchers = setmetatable({}, { __mode = "k" })

  local dsp = strict("hl.dsp", {})
  rawset(dsp, "exec_cmd", function(cmd, rules)
    if type(cmd) ~= "string" or cmd == "" then error("hl.dsp.exec_cmd: a command is required", 2) end
    if rules ~= nil and type(rules) ~= "table" then error("hl.dsp.exec_cmd: rules must be a table", 2) end
    local d = { kind = "exec_cmd", command = cmd }
    dispatchers[d] = true
    return d
  end)

  local hl = strict("hl", {})
  rawset(hl, "dsp", dsp)

  rawset(hl, "bind", function(keys, dispatcher, opts)
    if type(keys) ~= "string" then error("hl.bind: keys must be a string", 2) end
    local modmask, key = 0, nil
    for part in (keys .. "+"):gmatch("([^+]*)%+") do
      part = trim(part)
      if part == "" then error("hl.bind: empty part in \"" .. keys .. "\"", 2) end
      local bit = modifier_bits[part:upper()]
      if bit and key == nil then
        if modmask & bit ~= 0 then error("hl.bind: modifier " .. part .. " twice in \"" .. keys .. "\"", 2) end
        modmask = modmask | bit
      elseif key ~= nil then
        error("hl.bind: modifiers come before one key in \"" .. keys .. "\"", 2)
      elseif keysyms[part] then
        key = part
      else
        error("hl.bind: unknown key symbol " .. part .. " in \"" .. keys .. "\"", 2)
      end
    end
    if key == nil then error("hl.bind: no key in \"" .. keys .. "\"", 2) end
    if type(dispatcher) ~= "function" and not dispatchers[dispatcher] then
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
      keys = keys, modmask = modmask, key = key,
      release = opts.release == true or opts.click == true or opts.drag == true,
      ignore_mods = opts.ignore_mods == true, non_consuming = opts.non_consuming == true,
      description = opts.description or opts.desc,
      command = type(dispatcher) == "table" and dispatcher.command or nil,
    }
    record.binds[#record.binds + 1] = entry
    return strict("HL.Keybind", {})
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

  rawset(hl, "get_config", function(key)
    if type(key) ~= "string" then error("hl.get_config: a key is required", 2) end
    if config_keys[key] == nil then return nil, "no such option " .. key end
    return values[key] or ""
  end)

  return hl, record
end

return M

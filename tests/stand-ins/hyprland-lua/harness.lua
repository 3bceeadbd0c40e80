-- Loads a Hyprland configuration file (the user's hyprland.lua, or a Kivo
-- bindings wrapper as hyprland.lua's dofile line runs it), with the strict
-- `hl` stand-in in place, and returns what it asked Hyprland for. Fails when
-- the files leave globals behind other than the wrapper's own KIVO_* names.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local standin = dofile(here .. "hl.lua")

local M = {}

function M.load(file, initial, executor)
  local before = {}
  for k in pairs(_G) do before[k] = true end
  local hl, record = standin.new(initial, executor)
  -- The files the configuration runs, as Hyprland reads them: a change to
  -- any of them is a new configuration.
  record.sources = {}
  local plain_dofile = dofile
  local function reading(path)
    local f = io.open(path, "rb")
    if f then
      record.sources[#record.sources + 1] = path .. "\n" .. f:read("a")
      f:close()
    end
    return plain_dofile(path)
  end
  _G.hl, _G.dofile = hl, reading
  local ok, err = pcall(reading, file)
  _G.hl, _G.dofile = nil, plain_dofile
  local leaked = {}
  for k in pairs(_G) do
    if not before[k] then
      if type(k) == "string" and k:match("^KIVO_") then
        _G[k] = nil
      else
        leaked[#leaked + 1] = tostring(k)
        _G[k] = nil
      end
    end
  end
  if not ok then return nil, tostring(err) end
  if #leaked > 0 then
    table.sort(leaked)
    return nil, "globals left behind: " .. table.concat(leaked, ", ")
  end
  record.hl, record.file, record.initial = hl, file, initial
  return record
end

-- What a bind does, one action after another: { kind = "exec"/"submap", arg }.
-- A bind on a function of its own is asked as Hyprland runs it: in a fresh
-- load of the configuration, right after the handlers of
-- "input.keyboard.key" saw the edge the bind is on (its key going down, or
-- coming up for a release bind), with a recording executor (the stand-in's
-- hl.dispatch and hl.exec_cmd only write down) and `current` the submap
-- current then (default: the bind's own).
function M.actions(record, bind, current)
  if bind.actions then return bind.actions end
  local fresh = assert(M.load(record.file, record.initial))
  local index
  for i, b in ipairs(record.binds) do
    if b == bind then index = i end
  end
  bind = fresh.binds[index]
  local seen = {}
  local executor = {
    exec = function(command) seen[#seen + 1] = { kind = "exec", arg = command } end,
    submap = function(name) seen[#seen + 1] = { kind = "submap", arg = name } end,
    current = function() return current or bind.submap end,
  }
  local code = bind.sym and standin.keycodes[bind.sym]
  for _, handler in ipairs(fresh.handlers["input.keyboard.key"] or {}) do
    local ok, err = M.call(fresh, handler, executor, code or 0, 0, bind.release and 0 or 1)
    if not ok then error("the handler of input.keyboard.key fails: " .. tostring(err), 0) end
  end
  seen = {}
  local ok, err = M.call(fresh, bind, executor)
  if not ok then error("the bind on " .. bind.keys .. " fails: " .. tostring(err), 0) end
  return seen
end

-- Runs a bind's dispatcher (or a function of the configuration's own, such
-- as an event's handler, with these arguments) as Hyprland does: with `hl`
-- in place (a function of the configuration's own reaches it as a global),
-- its actions going to `executor`. A call from inside another (a handler of
-- a switch that a bind makes) gives the outer one its executor back.
-- Returns pcall's results.
function M.call(record, bind, executor, ...)
  local fn = type(bind) == "function" and bind or bind.dispatcher
  local outer_executor, outer_hl = record.executor(executor), rawget(_G, "hl")
  _G.hl = record.hl
  local results = table.pack(pcall(fn, ...))
  _G.hl = outer_hl
  record.executor(outer_executor)
  return table.unpack(results, 1, results.n)
end

-- One line per registered submap, per bind and per option set, in a fixed
-- form:
--   submap|<name>
--   bind|<submap, empty outside any>|<keys>|press or release|<actions>|<description>|<flags>
--   config|<key>|<value>
-- where <actions> is each action as "exec:<command>" or "submap:<name>",
-- joined by " ; ", as the bind does them while its own submap is current.
function M.lines(record)
  local out = {}
  for _, name in ipairs(standin.registered(record)) do out[#out + 1] = "submap|" .. name end
  for _, b in ipairs(record.binds) do
    local flags = {}
    if b.ignore_mods then flags[#flags + 1] = "ignore_mods" end
    if b.non_consuming then flags[#flags + 1] = "non_consuming" end
    if b.universal then flags[#flags + 1] = "submap_universal" end
    if b.transparent then flags[#flags + 1] = "transparent" end
    local actions = {}
    for _, a in ipairs(M.actions(record, b)) do actions[#actions + 1] = a.kind .. ":" .. a.arg end
    out[#out + 1] = table.concat({ "bind", b.submap, b.keys, b.release and "release" or "press",
                                   table.concat(actions, " ; "), b.description or "",
                                   table.concat(flags, ",") }, "|")
  end
  local keys = {}
  for k in pairs(record.config) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do out[#out + 1] = "config|" .. k .. "|" .. record.config[k] end
  return out
end

return M

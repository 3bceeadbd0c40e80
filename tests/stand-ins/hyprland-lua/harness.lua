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
  _G.hl = hl
  local ok, err = pcall(dofile, file)
  _G.hl = nil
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
  record.hl = hl
  return record
end

-- What a bind does, one action after another: { kind = "exec"/"submap", arg }.
-- A bind on a function of its own is asked by calling it with a recording
-- executor (the stand-in's hl.dispatch and hl.exec_cmd only write down),
-- with `current` the submap current then (default: the bind's own).
function M.actions(record, bind, current)
  if bind.actions then return bind.actions end
  local seen = {}
  local ok, err = M.call(record, bind, {
    exec = function(command) seen[#seen + 1] = { kind = "exec", arg = command } end,
    submap = function(name) seen[#seen + 1] = { kind = "submap", arg = name } end,
    current = function() return current or bind.submap end,
  })
  if not ok then error("the bind on " .. bind.keys .. " fails: " .. tostring(err), 0) end
  return seen
end

-- Runs a bind's dispatcher as Hyprland does when the bind fires: with `hl`
-- in place (a function of the configuration's own reaches it as a global),
-- its actions going to `executor`. Returns pcall's results.
function M.call(record, bind, executor)
  record.executor(executor)
  _G.hl = record.hl
  local ok, err = pcall(bind.dispatcher)
  _G.hl = nil
  record.executor(nil)
  return ok, err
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

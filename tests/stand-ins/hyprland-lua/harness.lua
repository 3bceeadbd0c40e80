-- Loads a Kivo bindings wrapper as the user's hyprland.lua does (one dofile
-- line), with the strict `hl` stand-in in place, and returns what it asked
-- Hyprland for. Fails when the files leave globals behind other than the
-- wrapper's own KIVO_* names.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local standin = dofile(here .. "hl.lua")

local M = {}

function M.load(wrapper, initial)
  local before = {}
  for k in pairs(_G) do before[k] = true end
  local hl, record = standin.new(initial)
  _G.hl = hl
  local ok, err = pcall(dofile, wrapper)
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
  return record
end

-- One line per bind and per option set, in a fixed form:
--   bind|<keys>|press or release|<command>|<description>|<flags>
--   config|<key>|<value>
function M.lines(record)
  local out = {}
  for _, b in ipairs(record.binds) do
    local flags = {}
    if b.ignore_mods then flags[#flags + 1] = "ignore_mods" end
    if b.non_consuming then flags[#flags + 1] = "non_consuming" end
    out[#out + 1] = table.concat({ "bind", b.keys, b.release and "release" or "press", b.command or "",
                                   b.description or "", table.concat(flags, ",") }, "|")
  end
  local keys = {}
  for k in pairs(record.config) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do out[#out + 1] = "config|" .. k .. "|" .. record.config[k] end
  return out
end

return M

-- lua5.4 keys.lua <rules> <configuration> [<edge>...]
--
-- The keyboard of the Hyprland stand-in from the command line: loads the
-- configuration (the user's hyprland.lua, or a Kivo wrapper) under the
-- strict `hl` stand-in, as Hyprland does when it starts or reloads, then
-- sends each key edge through its binds as Hyprland's bind handling does
-- (keyboard.lua, where each rule is ported from Hyprland's source and cited).
-- An edge is +<keysym> (the key goes down) or -<keysym> (it comes up), a key
-- named by the XKB symbol it types without Shift: +Super_L +e -e -Super_L.
-- An edge may end in @<modifiers> (@SUPER, @SUPER+SHIFT, @ for none): the
-- modifier state Hyprland reads for that edge, set as hyprtester's test
-- plugin sets it (keybind(): m_lastMods, then the key); without it the state
-- is that of the keys held.
--
-- <rules> chooses whose key handling the edges meet: 0.56.2 (the release) or
-- main (after the rewrite of the bind handling).
--
-- Hyprland keeps its configuration's Lua state from one key edge to the next
-- until it reloads; so does this driver between runs. It keeps a journal of
-- what reached the configuration's functions since the configuration was
-- loaded (the edges, with the modifiers read and their times, and the
-- switches of submap made through hyprctl), and each run loads the
-- configuration afresh and replays the journal to it, with the commands of
-- the replayed edges dropped. A new configuration (any file it runs changed)
-- or a `hyprctl reload` starts a new journal: a fresh Lua state, the keys
-- still held, no bind shadowed.
--
-- Hyprland starts a bind's command and goes on without waiting for it
-- (CKeybindManager::spawn), so the commands of edges that come together run
-- side by side: the commands of one run's edges all start once its last edge
-- has been handled, and the run ends when they have all ended (waiting
-- between runs keeps a table of gestures in order). What a command changes
-- (Kivo switching the submap through hyprctl) counts from the next run on.
--
-- State lives in $KIVO_STANDIN_DIR beside the hyprctl stand-in's:
--   hyprctl.current-submap  the submap in force, which hyprctl reads and
--                           switches too ("default" when missing)
--   hyprctl.submaps         written at every run: the submaps the
--                           configuration registers, which hyprctl accepts
--   hyprland.submap.events  the switches hyprctl made ("submap <name>") and
--                           its reloads ("reload") since the last run, which
--                           the run hands to the configuration first
--   hyprland.kb_options     input.kb_options in force before the
--                           configuration's own (optional)
--   hyprland.exec.late      a command ending in its first line starts once
--                           the other commands of its run have ended
--                           (optional)
--   hyprland.exec.serial    the commands of a run start one after the other
--                           (optional)
--   hyprland.held           the keys held down, in the order they went down,
--                           each with the modifiers and the submap of its press
--   hyprland.shadowed       the binds shadowed now (their numbers in the
--                           configuration's order)
--   hyprland.lua-state      the journal the configuration's Lua state is
--                           rebuilt from
--   hyprland.keys.log       what each edge did, one line per event:
--     <edge> TAB <submap at the edge> TAB exec TAB <command> TAB <exit status> TAB <output>
--     <edge> TAB <submap at the edge> TAB submap TAB <name> TAB <reply>
--     <edge> TAB <submap at the edge> TAB window   (the window got the edge)
--   where a command that a switch made through hyprctl ran has the edge
--   "switch" and the submap before it.
-- The same lines are printed. A tab, line feed or backslash in a field is
-- written \t, \n, \\. A configuration error, an unknown key, a key pressed
-- twice or let go unpressed, an unknown rule set: the message on standard
-- error, exit status 1.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local harness = dofile(here .. "harness.lua")
local keyboard = dofile(here .. "keyboard.lua")

local finish  -- runs the commands of the edges handled so far
local function fail(message)
  if finish then finish() end
  io.stderr:write("keys.lua: ", message, "\n")
  os.exit(1)
end

local dir = os.getenv("KIVO_STANDIN_DIR")
if not dir or dir == "" then fail("KIVO_STANDIN_DIR is not set") end
local rules, config = arg[1], arg[2]
if rules ~= "0.56.2" and rules ~= "main" then fail("usage: keys.lua 0.56.2|main <configuration> [<edge>...]") end
if not config then fail("usage: keys.lua 0.56.2|main <configuration> [<edge>...]") end

local function read(name)
  local f = io.open(dir .. "/" .. name, "rb")
  if not f then return nil end
  local text = f:read("a")
  f:close()
  return text
end

-- Replaced whole, as the stand-ins' own state changes (a reader sees the old
-- or the new content, never a part).
local function replace(name, text)
  local tmp = dir .. "/." .. name .. ".keys"
  local f = assert(io.open(tmp, "wb"))
  f:write(text)
  f:close()
  assert(os.rename(tmp, dir .. "/" .. name))
end

local function first_line(text)
  return text and text:match("^[^\n]*"):match("^%s*(.-)%s*$") or ""
end

local function escape(text)
  return (text:gsub("\\", "\\\\"):gsub("\t", "\\t"):gsub("\n", "\\n"))
end

local function unescape(text)
  return (text:gsub("\\(.)", { ["\\"] = "\\", t = "\t", n = "\n" }))
end

local function split_tabs(line)
  local out = {}
  for field in (line .. "\t"):gmatch("([^\t]*)\t") do out[#out + 1] = unescape(field) end
  return out
end

local initial_options = first_line(read("hyprland.kb_options"))
local record, err = harness.load(config, { ["input.kb_options"] = initial_options })
if not record then fail(err) end
for _, bind in ipairs(record.binds) do
  if #bind.unmodelled > 0 then
    fail("the bind on " .. bind.keys .. " uses " .. table.concat(bind.unmodelled, ", ") ..
         ", which the keyboard does not model")
  end
end
local names = dofile(here .. "hl.lua").registered(record)
replace("hyprctl.submaps", #names > 0 and table.concat(names, "\n") .. "\n" or "")

local options = {}
for option in ((record.config["input.kb_options"] or initial_options) .. ","):gmatch("([^,]*),") do
  options[option:match("^%s*(.-)%s*$")] = true
end

local function held_lines(keys)
  local lines = {}
  for _, h in ipairs(keys) do
    local deferred = {}
    for _, n in ipairs(h.deferred) do deferred[#deferred + 1] = tostring(n) end
    lines[#lines + 1] = table.concat({ h.name, h.mods, h.sent and "1" or "0", h.submap,
                                       table.concat(deferred, ",") }, "\t")
  end
  return lines
end

local function parse_held(f)
  local deferred = {}
  for n in (f[5] or ""):gmatch("%d+") do deferred[#deferred + 1] = tonumber(n) end
  return { name = f[1], mods = tonumber(f[2]), sent = f[3] == "1", submap = f[4] or "", deferred = deferred }
end

-- Hyprland's state of the keys.
local held, shadowed = {}, {}
for line in (read("hyprland.held") or ""):gmatch("[^\n]+") do held[#held + 1] = parse_held(split_tabs(line)) end
for n in (read("hyprland.shadowed") or ""):gmatch("%d+") do shadowed[tonumber(n)] = true end

local current = first_line(read("hyprctl.current-submap"))
if current == "default" then current = "" end

-- The journal: its first line names the configuration ("C", the files it
-- ran), then the keys held when it was loaded ("H") and the binds shadowed
-- then ("S"), then what reached it: "E" an edge (its text, the modifiers
-- read, its time), "M" a switch made through hyprctl.
local sources = escape(table.concat(record.sources, "\0"))
local journal, live = {}, false
local kb, replaying_submap

local function start(keys, shadows, submap)
  journal = { "C\t" .. sources }
  for _, line in ipairs(held_lines(keys)) do journal[#journal + 1] = "H\t" .. line end
  local numbers = {}
  for n in pairs(shadows) do numbers[#numbers + 1] = n end
  table.sort(numbers)
  journal[#journal + 1] = "S\t" .. table.concat(numbers, ",") .. "\t" .. submap
  kb = keyboard.new(record, { rules = rules, options = options, held = keys, shadowed = shadows, submap = submap,
                               switched = function(name)
                                 if live then replace("hyprctl.current-submap", (name == "" and "default" or name) .. "\n") end
                               end })
end

local lines = {}
for line in (read("hyprland.lua-state") or ""):gmatch("[^\n]+") do lines[#lines + 1] = line end
if lines[1] == "C\t" .. sources then
  -- The same configuration: its Lua state is rebuilt as it was.
  local keys, shadows, submap, i = {}, {}, "", 2
  while lines[i] and lines[i]:sub(1, 2) == "H\t" do
    keys[#keys + 1] = parse_held(split_tabs(lines[i]:sub(3)))
    i = i + 1
  end
  local s = split_tabs((lines[i] or "S\t\t"):sub(3))
  for n in (s[1] or ""):gmatch("%d+") do shadows[tonumber(n)] = true end
  submap = s[2] or ""
  start(keys, shadows, submap)
  for j = i + 1, #lines do
    local f = split_tabs(lines[j]:sub(3))
    local ok, problem = pcall(function()
      if lines[j]:sub(1, 1) == "E" then kb.edge(f[1], tonumber(f[3]), tonumber(f[2])) else kb.switch(f[1], true) end
    end)
    if not ok then fail("the configuration's state cannot be rebuilt: " .. tostring(problem)) end
    journal[#journal + 1] = lines[j]
  end
  -- Keys the state files no longer hold (a test let go of them by hand):
  -- the journal starts again from the files.
  if table.concat(held_lines(kb.state()), "\n") ~= table.concat(held_lines(held), "\n") then
    start(held, shadowed, current)
  end
else
  -- Hyprland reloaded (or starts): the keys still held, nothing shadowed.
  start(held, lines[1] and {} or shadowed, current)
end

-- The run's events, in the order of its edges; an exec's line is complete
-- once its command has ended.
local events = {}
live = true

-- What hyprctl did since the last run reaches the configuration first.
local pending = read("hyprland.submap.events")
os.remove(dir .. "/hyprland.submap.events")
for line in (pending or ""):gmatch("[^\n]+") do
  if line == "reload" then
    local keys = kb.state()
    record, err = harness.load(config, { ["input.kb_options"] = initial_options })
    if not record then fail(err) end
    sources = escape(table.concat(record.sources, "\0"))
    start(keys, {}, kb.submap())
  else
    local name = line:match("^submap (.*)$") or ""
    if name == "default" then name = "" end
    local _, commands = kb.switch(name, true)
    journal[#journal + 1] = "M\t" .. escape(name)
    for _, c in ipairs(commands) do events[#events + 1] = c end
  end
end
-- A submap the state files name and no switch led to (a test's fixture).
if kb.submap() ~= current then
  local _, commands = kb.switch(current, true)
  journal[#journal + 1] = "M\t" .. escape(current)
  for _, c in ipairs(commands) do events[#events + 1] = c end
end

local function save()
  local keys, shadows = kb.state()
  local lines = held_lines(keys)
  replace("hyprland.held", #lines > 0 and table.concat(lines, "\n") .. "\n" or "")
  local numbers = {}
  for n in pairs(shadows) do numbers[#numbers + 1] = n end
  table.sort(numbers)
  replace("hyprland.shadowed", #numbers > 0 and table.concat(numbers, "\n") .. "\n" or "")
  replace("hyprland.lua-state", table.concat(journal, "\n") .. "\n")
end

-- The edges' time (milliseconds since boot, as a keyboard stamps them).
local uptime = io.open("/proc/uptime", "rb")
local now_ms = uptime and math.floor(tonumber(uptime:read("a"):match("^[%d.]+")) * 1000) or 0
if uptime then uptime:close() end

-- Every command of the run starts before the first is waited for. A
-- command whose text ends in the first line of hyprland.exec.late starts
-- only once the others have ended: the order a loaded machine may give
-- commands that Hyprland started together. With hyprland.exec.serial, each
-- starts once the one before has ended, in the order of their edges: all the
-- run's edges were handled before the first command could change anything
-- (a Kivo that switches its submap late).
finish = function()
  save()
  local done = events
  events = {}
  local late = first_line(read("hyprland.exec.late"))
  local serial = read("hyprland.exec.serial") ~= nil
  local function is_late(command) return serial or (late ~= "" and command:sub(-#late) == late) end
  local running, results = {}, {}
  local function collect(fields)
    local p = running[fields]
    local out = p:read("a")
    local _, _, status = p:close()
    results[fields] = { tostring(status), (out:gsub("%s+$", "")) }
  end
  for _, fields in ipairs(done) do
    if fields.command and not is_late(fields.command) then
      running[fields] = assert(io.popen("exec 2>&1; " .. fields.command))
    end
  end
  for _, fields in ipairs(done) do
    if running[fields] then collect(fields) end
  end
  for _, fields in ipairs(done) do
    if fields.command and is_late(fields.command) then
      running[fields] = assert(io.popen("exec 2>&1; " .. fields.command))
      collect(fields)
    end
  end
  local log = assert(io.open(dir .. "/hyprland.keys.log", "ab"))
  for _, fields in ipairs(done) do
    if results[fields] then
      fields[#fields + 1] = results[fields][1]
      fields[#fields + 1] = results[fields][2]
    end
    for i, f in ipairs(fields) do fields[i] = escape(f) end
    local line = table.concat(fields, "\t") .. "\n"
    log:write(line)
    log:flush()
    io.stdout:write(line)
  end
  log:close()
end

for i = 3, #arg do
  local time = now_ms + i - 3
  local ok, out, mods = pcall(kb.edge, arg[i], time)
  if not ok then fail(out) end
  journal[#journal + 1] = "E\t" .. escape(arg[i]) .. "\t" .. mods .. "\t" .. time
  for _, e in ipairs(out) do events[#events + 1] = e end
end
finish()

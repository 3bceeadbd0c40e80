-- lua5.4 keys.lua <configuration> [<edge>...]
--
-- The keyboard of the Hyprland stand-in: loads the configuration (the
-- user's hyprland.lua, or a Kivo wrapper) under the strict `hl` stand-in, as
-- Hyprland does when it starts or reloads, then sends each key edge through
-- its binds as Hyprland's bind handling does. An edge is +<keysym> (the key
-- goes down) or -<keysym> (it comes up), a key named by the XKB symbol it
-- types without Shift: +Super_L +e -e -Super_L.
--
-- Which binds an edge fires is Hyprland's rule (src/keybinds/Manager.cpp,
-- CKeybindManager::onKeyEvent, and src/keybinds/Bind.cpp,
-- CBind::matchesContext):
--   - a key going down is matched in the submap current now, with the
--     modifiers held now (its own included); Hyprland notes that submap and
--     those modifiers with the pressed key (submapAtPress, modifiersAtPress);
--   - the same key coming up is matched in the submap current at its press,
--     with the modifiers held at its press plus the key's own modifier,
--     whatever submap is current and whatever is held by then;
--   - only the binds of that submap take part, plus those marked
--     submap_universal; a bind matches when its key is the edge's and those
--     modifiers are its own (any, with ignore_mods).
-- A press fires the binds without `release`, a release those with it. The
-- binds an edge fires are all chosen before the first of them runs
-- (CKeybindManager::processEvent), so a submap switch by one of them counts
-- from the next edge on. A fired bind keeps the key from the window unless
-- it is non_consuming; a release bind keeps the press from it too, and a key
-- whose press was kept is kept coming up. A catchall fires on a press
-- nothing else matched. Hyprland enters only a registered submap (one that
-- holds a bind) and answers anything else with its refusal; a bind of a
-- submap defined with a reset leaves it after running, unless it switched
-- itself. hl.get_current_submap() in a bind's function is the submap
-- current then ("" for the default one). Hyprland starts a bind's command
-- and goes on without waiting for it (CKeybindManager::spawn), so the
-- commands of edges that come together run side by side: the commands of
-- one run's edges all start once its last edge has been handled, and the
-- run ends when they have all ended (waiting between runs keeps a table of
-- gestures in order). What a command changes (Kivo switching the submap
-- through hyprctl) counts from the next run on. Not modelled: key repeat,
-- long_press, shadowing of one bind by another, devices, mouse binds.
--
-- State lives in $KIVO_STANDIN_DIR beside the hyprctl stand-in's:
--   hyprctl.current-submap  the submap in force, which hyprctl reads and
--                           switches too ("default" when missing)
--   hyprctl.submaps         written at every run: the submaps the
--                           configuration registers, which hyprctl accepts
--   hyprland.kb_options     input.kb_options in force before the
--                           configuration's own (optional)
--   hyprland.held           the keys held down, each with the modifiers and
--                           the submap of its press
--   hyprland.keys.log       what each edge did, one line per event:
--     <edge> TAB <submap at the edge> TAB exec TAB <command> TAB <exit status> TAB <output>
--     <edge> TAB <submap at the edge> TAB submap TAB <name> TAB <reply>
--     <edge> TAB <submap at the edge> TAB window   (the window got the edge)
-- The same lines are printed. A tab, line feed or backslash in a field is
-- written \t, \n, \\. A configuration error, an unknown key, a key pressed
-- twice or let go unpressed: the message on standard error, exit status 1.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local harness = dofile(here .. "harness.lua")
local standin = dofile(here .. "hl.lua")

local finish  -- runs the commands of the edges handled so far
local function fail(message)
  if finish then finish() end
  io.stderr:write("keys.lua: ", message, "\n")
  os.exit(1)
end

local dir = os.getenv("KIVO_STANDIN_DIR")
if not dir or dir == "" then fail("KIVO_STANDIN_DIR is not set") end
local config = arg[1]
if not config then fail("usage: keys.lua <configuration> [<edge>...]") end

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

-- The run's events, in the order of its edges; an exec's line is complete
-- once its command has ended.
local events = {}
local function note(fields) events[#events + 1] = fields end

local initial_options = first_line(read("hyprland.kb_options"))
local record, err = harness.load(config, { ["input.kb_options"] = initial_options })
if not record then fail(err) end

local registered = {}
local names = standin.registered(record)
for _, name in ipairs(names) do registered[name] = true end
replace("hyprctl.submaps", #names > 0 and table.concat(names, "\n") .. "\n" or "")

local options = {}
for option in ((record.config["input.kb_options"] or initial_options) .. ","):gmatch("([^,]*),") do
  options[option:match("^%s*(.-)%s*$")] = true
end

-- The symbol a key types, and the modifier it is, under these options.
local function symbol_of(name)
  if name == "Caps_Lock" then
    if options["caps:hyper"] then return "Hyper_L" end
    if options["compose:caps"] then return "Multi_key" end
    if options["ctrl:nocaps"] then return "Control_L" end
  end
  return name
end
local B = standin.modifier_bits
local function modifier_of(symbol)
  local kind = symbol:match("^(%a+)_[LR]$")
  if kind == "Shift" then return B.SHIFT end
  if kind == "Control" then return B.CTRL end
  if kind == "Alt" then return B.ALT end
  if kind == "Super" then return B.SUPER end
  if kind == "Hyper" then return options["hyper:mod3"] and B.MOD3 or B.SUPER end
  return 0
end

-- The keys held down: name -> { mods = held at its press, its own
-- included; submap = current at its press ("" for the default one); sent =
-- the window got the press }.
local held, caps_locked = {}, false
for line in (read("hyprland.held") or ""):gmatch("[^\n]+") do
  local name, mods, sent, submap = line:match("^(.-)\t(%d+)\t(%d)\t(.*)$")
  if name == "(caps lock)" then
    caps_locked = true
  elseif name then
    held[name] = { mods = tonumber(mods), sent = sent == "1", submap = submap }
  end
end
local function save_held()
  local lines = {}
  for name, h in pairs(held) do
    lines[#lines + 1] = table.concat({ name, h.mods, h.sent and "1" or "0", h.submap }, "\t")
  end
  if caps_locked then lines[#lines + 1] = "(caps lock)\t2\t0\t" end
  table.sort(lines)
  replace("hyprland.held", #lines > 0 and table.concat(lines, "\n") .. "\n" or "")
end
local function held_mods()
  local mods = caps_locked and B.CAPS or 0
  for name in pairs(held) do mods = mods | modifier_of(symbol_of(name)) end
  return mods
end

local function current_submap()
  local name = first_line(read("hyprctl.current-submap"))
  return name == "" and "default" or name
end

local function handle(edge)
  local direction, name = edge:sub(1, 1), edge:sub(2)
  if (direction ~= "+" and direction ~= "-") or not standin.keysyms[name] then fail("not a key edge: " .. edge) end
  local down = direction == "+"
  local symbol = symbol_of(name)
  local at = current_submap()
  -- "default" as the stand-ins' state names Hyprland's unnamed submap.
  local in_force = at == "default" and "" or at
  if down then
    if held[name] then fail(name .. " is already down") end
    if symbol == "Caps_Lock" then caps_locked = not caps_locked end
    held[name] = { mods = 0, sent = false, submap = in_force }
    held[name].mods = held_mods()
  elseif not held[name] then
    fail(name .. " is not down")
  end
  -- Where and with what the edge is matched: a press now, a release as it
  -- was at its press.
  local submap, mods = held[name].submap, held[name].mods

  local commands, consumed = {}, false
  local executor = {
    exec = function(command) commands[#commands + 1] = command end,
    submap = function(target)
      local reply = "ok"
      if target == "reset" or target == "" then
        in_force = ""
        replace("hyprctl.current-submap", "default\n")
      elseif registered[target] then
        in_force = target
        replace("hyprctl.current-submap", target .. "\n")
      else
        reply = "Cannot set submap " .. target .. ", submap doesn't exist (wasn't registered!)"
      end
      note({ edge, at, "submap", target, reply })
    end,
    current = function() return in_force end,
  }

  local fires, catchalls, matched = {}, {}, false
  for _, bind in ipairs(record.binds) do
    local here = bind.submap == submap or bind.universal
    if here and bind.catchall then
      if down then catchalls[#catchalls + 1] = bind end
    elseif here and (bind.ignore_mods or mods == bind.modmask) and bind.key:lower() == symbol:lower() then
      matched = true
      if bind.long_press then fail("the bind on " .. bind.keys .. " uses long_press, which is not modelled") end
      if down == not bind.release then
        fires[#fires + 1] = bind
      elseif down and not bind.non_consuming then
        consumed = true
      end
    end
  end
  if down and not matched then fires = catchalls end
  for _, bind in ipairs(fires) do
    local before = in_force
    local ok, problem = harness.call(record, bind, executor)
    if not ok then fail("the bind on " .. bind.keys .. " fails: " .. tostring(problem)) end
    if bind.submap_reset ~= "" and in_force == before then executor.submap(bind.submap_reset) end
    if not bind.non_consuming then consumed = true end
  end

  if down then
    held[name].sent = not consumed
  else
    consumed = not held[name].sent
    held[name] = nil
  end
  save_held()
  if not consumed then note({ edge, at, "window" }) end

  for _, command in ipairs(commands) do note({ edge, at, "exec", command, command = command }) end
end

-- Every command of the run starts before the first is waited for.
finish = function()
  local done = events
  events = {}
  local running = {}
  for _, fields in ipairs(done) do
    if fields.command then running[fields] = assert(io.popen("exec 2>&1; " .. fields.command)) end
  end
  local log = assert(io.open(dir .. "/hyprland.keys.log", "ab"))
  for _, fields in ipairs(done) do
    local p = running[fields]
    if p then
      local out = p:read("a")
      local _, _, status = p:close()
      fields[#fields + 1] = tostring(status)
      fields[#fields + 1] = (out:gsub("%s+$", ""))
    end
    for i, f in ipairs(fields) do fields[i] = escape(f) end
    local line = table.concat(fields, "\t") .. "\n"
    log:write(line)
    log:flush()
    io.stdout:write(line)
  end
  log:close()
end

for i = 2, #arg do handle(arg[i]) end
finish()

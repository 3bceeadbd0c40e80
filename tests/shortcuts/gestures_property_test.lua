-- lua5.4 gestures_property_test.lua <stand-in dir> <core bindings template> [<sequences> [<first seed>]]
--
-- Random key sequences through the installed core bindings file on the
-- keyboard of the Hyprland stand-in (keyboard.lua, both rule sets), against
-- invariants of Kivo's gestures. Each sequence draws its chords (the default
-- ones, one to four modifiers with or without Super, or Caps Lock mode) and
-- the user's own binds on the same keys, then presses and lets go of keys at
-- random times. Kivo's side is a model of the engine's gesture timing: it
-- takes each command at the instant Hyprland ran it, switches to its submap
-- 0 to 500 ms after handling a press (it looks at the desktop first), and
-- leaves it once the paste is done.
--
-- Invariants:
--   1. No key's release sends `press` or `execute-press`.
--   2. With Kivo idle, `release` and `super-release` come only from a key
--      whose press (or a press it was held through) asked for Kivo.
--   3. Kivo's sessions start and end as when every command came exactly at
--      its key edge: `press` where the chord's bind fired, `release` where
--      that key comes up, `super-release` where a release bind on Super
--      fires (a hold ends at its release; a tap at the next tap, or at
--      Super's release after the tap window, with Return).
--   4. The user's own binds fire, and the focused window gets the edges, as
--      without Kivo's file beside a plain bind on each chord (what any bind
--      on those chords costs, Hyprland's own doing) and the same bind on
--      Super's release, on every edge while all the keys held went down in
--      the default submap.
-- A failure prints the seed, the rule set, the chords and the sequence.
-- The number of sequences per rule set: the argument, else
-- $KIVO_GESTURE_SEQUENCES, else 300.
local standins, template = arg[1], arg[2]
local count = tonumber(arg[3] or os.getenv("KIVO_GESTURE_SEQUENCES") or "300")
local first_seed = tonumber(arg[4] or "1")
local harness = dofile(standins .. "/harness.lua")
local keyboard = dofile(standins .. "/keyboard.lua")

local PROGRAM = "/opt/kivo/bin/kivo"
-- How late Kivo's switch may come at most, in milliseconds
-- ($KIVO_GESTURE_SWITCH_MS, 500 unless set).
local LATE = tonumber(os.getenv("KIVO_GESTURE_SWITCH_MS") or "500")
local work = os.tmpname()
os.remove(work)
assert(os.execute("mkdir -p '" .. work .. "'"))

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  assert(f:write(text))
  assert(f:close())
end

-- The core file as the install writes it.
local core = work .. "/kivo-bindings-core.lua"
local source = assert(io.open(template, "rb"))
write(core, (source:read("a"):gsub("@KIVO_PROGRAM@", PROGRAM)))
source:close()

-- A small deterministic generator (xorshift), so that a seed gives the same
-- sequence under any Lua build.
local function generator(seed)
  local x = (seed * 2654435761) % 4294967296
  if x == 0 then x = 1 end
  local self = {}
  function self.next()
    x = x ~ ((x << 13) & 0xffffffff)
    x = x ~ (x >> 17)
    x = x ~ ((x << 5) & 0xffffffff)
    return x
  end
  function self.int(lo, hi) return lo + self.next() % (hi - lo + 1) end
  function self.chance(p) return self.next() % 10000 < p * 10000 end
  function self.pick(list) return list[self.int(1, #list)] end
  return self
end

local MODIFIERS = { "CTRL", "ALT", "SHIFT", "SUPER" }
local KEY_OF = { CTRL = "Control_L", ALT = "Alt_L", SHIFT = "Shift_L", SUPER = "Super_L", MOD3 = "Caps_Lock" }
local FULL = "CTRL + ALT + SHIFT + SUPER + "

local function edge_key(key) return key == "SPACE" and "space" or key:lower() end

-- A random chord: one to four modifiers in Kivo's order, then a key.
local function random_chord(rng, key, with_super)
  local mods = {}
  for _, m in ipairs(MODIFIERS) do
    if (m == "SUPER" and with_super) or (m ~= "SUPER" and rng.chance(0.5)) then mods[#mods + 1] = m end
  end
  if #mods == 0 then mods[1] = rng.pick({ "CTRL", "ALT", "SHIFT" }) end
  mods[#mods + 1] = key
  return table.concat(mods, " + ")
end

local function parts(chord)
  local out = {}
  for p in (chord .. " + "):gmatch("(.-) %+ ") do out[#out + 1] = p end
  return out
end

-- One sequence's setting: chords, wrapper, user binds, key pool.
local function setting(rng)
  local s = { caps = false }
  local kind = rng.int(1, 4)
  if kind == 1 then
    s.dictation, s.voice = FULL .. "E", FULL .. "R"
    s.wrapper = {}
  elseif kind == 4 then
    s.caps = true
    s.dictation, s.voice = "MOD3 + E", "MOD3 + R"
    s.wrapper = { 'KIVO_DICTATION_CHORD = "MOD3 + E"', 'KIVO_EXECUTION_CHORD = "MOD3 + R"', "KIVO_CAPS_HYPER = true" }
  else
    local key = rng.pick({ "D", "E", "SPACE", "X" })
    s.dictation = random_chord(rng, key, kind == 2)
    repeat
      s.voice = random_chord(rng, rng.pick({ "R", key }), rng.chance(0.5))
    until s.voice ~= s.dictation
    s.wrapper = { 'KIVO_DICTATION_CHORD = "' .. s.dictation .. '"', 'KIVO_EXECUTION_CHORD = "' .. s.voice .. '"' }
  end
  -- The user's own binds, on the chords' keys and beside them: Omarchy's
  -- terminal and launcher, one with a modifier more than the dictation
  -- chord, and a release bind on the voice chord's key.
  local d, v = parts(s.dictation), parts(s.voice)
  local more = {}
  for _, m in ipairs(d) do if m ~= d[#d] then more[m] = true end end
  local extra = rng.pick({ "SHIFT", "ALT", "CTRL", "SUPER" })
  local with_extra = {}
  for _, m in ipairs(MODIFIERS) do
    if more[m] or m == extra then with_extra[#with_extra + 1] = m end
  end
  if more.MOD3 then with_extra[#with_extra + 1] = "MOD3" end
  with_extra[#with_extra + 1] = edge_key(d[#d])
  s.user = {
    { keys = "SUPER + Return", name = "terminal" },
    { keys = "SUPER + ALT + space", name = "launcher" },
    { keys = table.concat(with_extra, " + "), name = "mine" },
    { keys = "ALT + " .. edge_key(v[#v]), name = "alt-release", release = true },
  }
  local seen = { [s.dictation:upper()] = true, [s.voice:upper()] = true }
  for i = #s.user, 1, -1 do
    local k = s.user[i].keys:upper():gsub("SPACE$", "SPACE")
    if seen[k] then table.remove(s.user, i) end
    seen[k] = true
  end
  -- The keys the sequence plays with.
  s.pool = { "Control_L", "Alt_L", "Shift_L", "Super_L", "Super_R", "Return", "a", edge_key(d[#d]), edge_key(v[#v]) }
  if s.caps then s.pool[#s.pool + 1] = "Caps_Lock" end
  return s
end

local function user_lines(s)
  local out = {}
  for _, b in ipairs(s.user) do
    out[#out + 1] = ('hl.bind("%s", hl.dsp.exec_cmd("user %s")%s)'):format(
      b.keys, b.name, b.release and ", { release = true }" or "")
  end
  return out
end

-- The user's hyprland.lua with Kivo's wrapper; and the same without it,
-- with a plain bind on each chord and Kivo's bind on Super's release.
local function configurations(s, n)
  local wrapper = work .. "/wrapper-" .. n .. ".lua"
  local lines = {}
  for _, l in ipairs(s.wrapper) do lines[#lines + 1] = l end
  lines[#lines + 1] = 'dofile("' .. core .. '")'
  write(wrapper, table.concat(lines, "\n") .. "\n")
  local with = user_lines(s)
  with[#with + 1] = 'dofile("' .. wrapper .. '")'
  local without = user_lines(s)
  for name, chord in pairs({ dictation = s.dictation, voice = s.voice }) do
    without[#without + 1] = ('hl.bind("%s", hl.dsp.exec_cmd("chord %s"))'):format(chord:gsub("SPACE$", "space"), name)
  end
  for _, key in ipairs({ "Super_L", "Super_R" }) do
    without[#without + 1] = ('hl.bind("%s", hl.dsp.exec_cmd("super"), { release = true, ignore_mods = true, ' ..
      'non_consuming = true, transparent = true })'):format(key)
  end
  if s.caps then
    without[#without + 1] = 'hl.config({ input = { kb_options = "caps:hyper,hyper:mod3" } })'
  end
  local a, b = work .. "/with-" .. n .. ".lua", work .. "/without-" .. n .. ".lua"
  write(a, table.concat(with, "\n") .. "\n")
  write(b, table.concat(without, "\n") .. "\n")
  return a, b
end

local function load_keyboard(file, rules, initial)
  local record, err = harness.load(file, { ["input.kb_options"] = initial })
  assert(record, err)
  local options = {}
  for o in ((record.config["input.kb_options"] or initial) .. ","):gmatch("([^,]*),") do options[o] = true end
  return keyboard.new(record, { rules = rules, options = options })
end

-- A random sequence of key edges, each with the time since the one before.
local function sequence(rng, s)
  local out, held, order = {}, {}, {}
  local function down(key)
    if held[key] then return end
    held[key] = true
    order[#order + 1] = key
    out[#out + 1] = { "+" .. key }
  end
  local function up(key)
    if not held[key] then return end
    held[key] = nil
    for i, k in ipairs(order) do if k == key then table.remove(order, i) break end end
    out[#out + 1] = { "-" .. key }
  end
  for _ = 1, rng.int(8, 24) do
    local r = rng.next() % 100
    if r < 30 then
      -- A chord: its modifiers in any order, perhaps one more, then its key.
      local p = parts(rng.chance(0.7) and s.dictation or s.voice)
      local keys = {}
      for i = 1, #p - 1 do keys[#keys + 1] = KEY_OF[p[i]] end
      if rng.chance(0.3) then keys[#keys + 1] = rng.pick({ "Shift_L", "Alt_L", "Control_L", "Super_L", "Super_R" }) end
      for i = #keys, 2, -1 do
        local j = rng.int(1, i)
        keys[i], keys[j] = keys[j], keys[i]
      end
      for _, k in ipairs(keys) do down(k) end
      down(edge_key(p[#p]))
    elseif r < 65 and #order > 0 then
      up(rng.pick(order))
    else
      local key = rng.pick(s.pool)
      if held[key] then up(key) else down(key) end
    end
  end
  while #order > 0 do up(rng.pick(order)) end
  -- The gaps: roll-overs, quick taps, pauses past the tap window, holds.
  for _, e in ipairs(out) do
    local r = rng.next() % 100
    if r < 35 then e[2] = rng.int(0, 60)
    elseif r < 65 then e[2] = rng.int(60, 400)
    elseif r < 88 then e[2] = rng.int(400, 900)
    else e[2] = rng.int(1000, 1600) end
  end
  return out
end

-- Kivo's engine, as far as the gestures go: what it does with each command
-- by the instant it received it. `switch` is how it reaches Hyprland's
-- submap (nil: it only keeps the record); `timing` how long its n-th start
-- looks at the desktop (delay[n]) and its n-th paste takes (paste[n]).
-- Returns the engine; its sessions list records each start and end.
local function engine(timing, switch)
  local k = { sessions = {}, busy = 0, finishing = -1, recording = false, starts = 0, stops = 0 }
  local function schedule(at, name)
    if switch then switch(at, name) end
  end
  local function stop(h, how)
    k.recording, k.press_at, k.tap_deadline, k.last_tap = false, nil, nil, nil
    k.sessions[#k.sessions + 1] = how .. "@" .. h
    k.stops = k.stops + 1
    local paste = timing.paste[k.stops] or 0
    k.finishing = h + paste + 20
    schedule(h + paste, "kivo_suppress")
    schedule(h + paste + 20, "reset")
  end
  local function activation_release(r, h)
    if not k.press_at then return end
    local hold = r - k.press_at
    k.press_at = nil
    if hold >= 1000 then
      stop(h, "hold")
    else
      k.tap_deadline, k.last_tap = h + 400, r
    end
  end
  -- Whether Kivo is idle as it handles a command received at r.
  function k.idle(r) return not k.recording and math.max(r, k.busy) >= k.finishing end
  function k.take(command, r)
    local h = math.max(r, k.busy)
    k.busy = h
    if command == "press" or command == "execute-press" then
      if k.recording then
        if command == "press" and k.mode == "dictation" and k.last_tap and r - k.last_tap <= 400 then
          stop(h, "double")
        else
          stop(h, "tap")
        end
      elseif h >= k.finishing then
        k.recording, k.mode = true, command == "press" and "dictation" or "execution"
        k.press_at, k.tap_deadline, k.last_tap = r, nil, nil
        k.sessions[#k.sessions + 1] = "start@" .. r
        -- It looks at the desktop, then switches.
        k.starts = k.starts + 1
        local delay = timing.delay[k.starts] or 0
        k.busy = h + delay
        schedule(h + delay, k.mode == "dictation" and "kivo_recording" or "kivo_execution")
      end
    elseif command == "release" then
      activation_release(r, h)
    elseif command == "super-release" then
      if k.press_at then
        activation_release(r, h)
      elseif k.recording and k.tap_deadline and h >= k.tap_deadline then
        stop(h, "submit")
      end
    end
  end
  return k
end

local function describe(seed, rules, s, edges)
  local shown = {}
  for _, e in ipairs(edges) do shown[#shown + 1] = e[1] .. "(+" .. e[2] .. "ms)" end
  local user = {}
  for _, b in ipairs(s.user) do user[#user + 1] = b.keys .. (b.release and " (release)" or "") end
  return ("seed %d under %s: dictation %s, voice actions %s, user binds %s\n  sequence: %s"):format(
    seed, rules, s.dictation, s.voice, table.concat(user, ", "), table.concat(shown, " "))
end

local function run(seed, rules)
  local rng = generator(seed)
  local s = setting(rng)
  local edges = sequence(rng, s)
  local with, without = configurations(s, seed)
  local initial = s.caps and "compose:caps" or ""
  local a = load_keyboard(with, rules, initial)
  local b = load_keyboard(without, rules, initial)

  local timing = { delay = {}, paste = {} }
  for n = 1, #edges do timing.delay[n], timing.paste[n] = rng.int(0, 500) * LATE // 500, rng.int(0, 300) end
  local pending = {}  -- Kivo's switches to come: { at, name }
  local kivo = engine(timing, function(at, name) pending[#pending + 1] = { at, name } end)
  local ideal = engine(timing, nil)
  local problems = {}
  local function problem(text) problems[#problems + 1] = text end

  local t = 0
  local started_by = {}  -- keys held through a press that asked for Kivo
  local trigger = {}     -- keys whose press asked for Kivo
  local where = {}       -- the submap each held key went down in (with Kivo's file)
  local compared = {}    -- the held keys whose press was compared
  for i, e in ipairs(edges) do
    t = t + e[2]
    -- Kivo's switches that came by now, in order.
    table.sort(pending, function(x, y) return x[1] < y[1] end)
    while pending[1] and pending[1][1] <= t do
      local at, name = table.unpack(table.remove(pending, 1))
      a.switch(name)
    end
    local text = e[1]
    local down, key = text:sub(1, 1) == "+", text:sub(2)
    if down then where[key] = a.submap() end
    local ok, got = pcall(a.edge, text, t)
    if not ok then return { "the keyboard refused " .. text .. ": " .. got } end
    local ok2, ref = pcall(b.edge, text, t)
    if not ok2 then return { "the keyboard without Kivo refused " .. text .. ": " .. ref } end
    local mine, theirs, kivo_commands = {}, {}, {}
    for _, ev in ipairs(got) do
      if ev[3] == "exec" then
        local c = ev[4]:match("^'" .. PROGRAM .. "' (.+)$")
        if c then kivo_commands[#kivo_commands + 1] = c else mine[#mine + 1] = ev[4] end
      elseif ev[3] == "window" then
        mine[#mine + 1] = "window"
      end
    end
    local super_fired = false
    for _, ev in ipairs(ref) do
      if ev[3] == "exec" and ev[4] == "super" then super_fired = true
      elseif ev[3] == "exec" and ev[4]:match("^chord ") then -- the plain bind on a chord
      elseif ev[3] == "exec" then theirs[#theirs + 1] = ev[4]
      elseif ev[3] == "window" then theirs[#theirs + 1] = "window" end
    end
    local at = "edge " .. i .. " (" .. text .. " at " .. t .. " ms)"
    -- 4: the user's binds and the window, where every key held went down
    -- in the default submap (a key held from one of Kivo's submaps changes
    -- what Hyprland shadows, as a key held from any submap does).
    -- A release reaches the window exactly when its press did: it is
    -- compared when its press was.
    local all_default = true
    for _, submap in pairs(where) do all_default = all_default and submap == "" end
    if down then compared[key] = all_default end
    if all_default and compared[key] then
      local x, y = table.concat(mine, ", "), table.concat(theirs, ", ")
      if x ~= y then problem(at .. ": with Kivo's file [" .. x .. "], without it [" .. y .. "]") end
    end
    -- What Kivo is sent, and what it would be sent with every command
    -- exactly at its key edge.
    local pressed = false
    for _, c in ipairs(kivo_commands) do
      if c == "press" or c == "execute-press" then
        if not down then problem(at .. ": a release sent " .. c .. (kivo.idle(t) and " to an idle Kivo" or "")) end
        pressed = true
      elseif c == "release" or c == "super-release" then
        local from = c == "release" and trigger[key] or started_by[key]
        if kivo.idle(t) and not from then
          problem(at .. ": " .. c .. " reached an idle Kivo from a key that started nothing")
        end
      else
        problem(at .. ": an unexpected command " .. c)
      end
      kivo.take(c, t)
    end
    if down and pressed then
      trigger[key] = true
      for k2 in pairs(where) do started_by[k2] = true end
      for _, c in ipairs(kivo_commands) do
        if c == "press" or c == "execute-press" then ideal.take(c, t) end
      end
    end
    if not down then
      if trigger[key] then ideal.take("release", t) end
      if super_fired then ideal.take("super-release", t) end
      trigger[key], started_by[key], where[key], compared[key] = nil, nil, nil, nil
    end
  end
  local x, y = table.concat(kivo.sessions, " "), table.concat(ideal.sessions, " ")
  if x ~= y then problem("Kivo's sessions: " .. x .. "\n  with every command at its edge: " .. y) end
  if #problems > 0 then return problems end
  return nil
end

local failures, runs = 0, 0
for _, rules in ipairs({ "0.56.2", "main" }) do
  local failed = {}
  for seed = first_seed, first_seed + count - 1 do
    runs = runs + 1
    local problems = run(seed, rules)
    if problems then
      failures = failures + 1
      failed[#failed + 1] = seed
      if #failed <= 3 then
        local r2 = generator(seed)
        local s2 = setting(r2)
        io.stderr:write("FAIL ", describe(seed, rules, s2, sequence(r2, s2)), "\n")
        for j, p in ipairs(problems) do
          if j <= 4 then io.stderr:write("  ", p, "\n") end
        end
      end
    end
  end
  if #failed > 0 then
    io.stderr:write(("%s: %d of %d sequences failed (seeds %s%s)\n"):format(rules, #failed, count,
      table.concat(failed, " ", 1, math.min(#failed, 20)), #failed > 20 and " ..." or ""))
  end
end
os.execute("rm -rf '" .. work .. "'")
if failures > 0 then os.exit(1) end
print(runs .. " sequences passed")

-- lua5.4 bindings_core_test.lua <stand-in dir> <installed kivo>
-- XDG_CONFIG_HOME holds hypr/ with the installed core file and wrapper.
local standins, program = arg[1], arg[2]
local harness = dofile(standins .. "/harness.lua")
local hypr = os.getenv("XDG_CONFIG_HOME") .. "/hypr"
local wrapper = hypr .. "/kivo-bindings.lua"
local include =
  [[dofile((os.getenv("XDG_CONFIG_HOME") or (os.getenv("HOME") .. "/.config")) .. "/hypr/kivo-bindings-core.lua")]]

local failures = 0
local function fail(name, message)
  failures = failures + 1
  io.stderr:write("FAIL ", name, ": ", message, "\n")
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- What a bind's command really runs, as "kivo <arguments>": it must start
-- the installed program by its absolute path, through the shell.
local function ran(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  local words = {}
  for line in out:gmatch("([^\n]*)\n") do words[#words + 1] = line end
  if words[1] ~= program then return "not the installed kivo: " .. out end
  words[1] = "kivo"
  return table.concat(words, " ")
end

-- The harness's lines, each bind's commands as what they really run.
local function lines_of(record)
  local out = {}
  for _, line in ipairs(harness.lines(record)) do
    out[#out + 1] = line:gsub("^(bind|[^|]*|[^|]*|[^|]*|)([^|]*)", function(head, actions)
      local shown = {}
      for action in (actions .. " ; "):gmatch("(.-) ; ") do
        shown[#shown + 1] = action:gsub("^exec:(.*)$", function(command) return "exec:" .. ran(command) end)
      end
      return head .. table.concat(shown, " ; ")
    end)
  end
  return out
end

local function wrapper_of(lines)
  return table.concat(lines, "\n") .. "\n"
end

local function concat(...)
  local out = {}
  for _, list in ipairs({ ... }) do
    for _, v in ipairs(list) do out[#out + 1] = v end
  end
  return out
end

-- What the core file binds for these chords (as Hyprland spells their keys;
-- nil: off), submap by submap. Super's release asks for Kivo only while a
-- recording runs or is being pasted: each bind is shown doing what it does
-- while its own submap is current.
local SUBMAPS = { "kivo_recording", "kivo_execution", "kivo_suppress", "kivo_error" }
local RECORDING = { kivo_recording = true, kivo_execution = true, kivo_suppress = true }
-- Each chord is one bind on its press (the release of its key reaches Kivo
-- through the handler of every key edge, below); Super's release binds are
-- transparent (never shadowed by a key still held) and let the key through.
local function binds(dictation, execution)
  local function chord(submap, keys, down, description)
    if not keys then return {} end
    return { "bind|" .. submap .. "|" .. keys .. "|press|exec:kivo " .. down .. "|" .. description .. "|" }
  end
  local function chords(submap)
    local out = concat(chord(submap, dictation, "press", "Kivo dictation"),
                       chord(submap, execution, "execute-press", "Kivo voice actions"))
    for _, key in ipairs({ "Super_L", "Super_R" }) do
      out[#out + 1] = "bind|" .. submap .. "|" .. key .. "|release|" ..
        (RECORDING[submap] and "exec:kivo super-release" or "") ..
        "|Kivo dictation|ignore_mods,non_consuming,transparent"
    end
    return out
  end
  local out = {}
  for _, submap in ipairs(SUBMAPS) do out[#out + 1] = "submap|" .. submap end
  out = concat(out, chords(""))
  for _, submap in ipairs(SUBMAPS) do
    out = concat(out, chords(submap))
    out[#out + 1] = "bind|" .. submap .. "|F12|press|submap:reset ; exec:kivo recover|Kivo recovery|ignore_mods"
  end
  return out
end

local FULL = "CTRL + ALT + SHIFT + SUPER + "
local defaults = binds(FULL .. "E", FULL .. "R")

local cases = {
  { name = "the wrapper the install writes: the default chords", text = read(wrapper), expect = defaults },
  { name = "both chords, the voice-action one on Space",
    text = wrapper_of({ "-- Kivo shortcuts.", 'KIVO_DICTATION_CHORD = "CTRL + ALT + D"',
                        'KIVO_EXECUTION_CHORD = "SHIFT + SUPER + SPACE"', include }),
    expect = binds("CTRL + ALT + D", "SHIFT + SUPER + space") },
  { name = "a hand-typed chord is read as Kivo reads it",
    text = wrapper_of({ 'KIVO_DICTATION_CHORD = " super+alt+k "', 'KIVO_EXECUTION_CHORD = "ctrl + f5"', include }),
    expect = binds("ALT + SUPER + K", "CTRL + F5") },
  { name = "dictation off, voice actions without Super",
    text = wrapper_of({ "KIVO_DICTATION_CHORD = false", 'KIVO_EXECUTION_CHORD = "CTRL + F5"', include }),
    expect = binds(nil, "CTRL + F5") },
  { name = "both off",
    text = wrapper_of({ "KIVO_DICTATION_CHORD = false", "KIVO_EXECUTION_CHORD = false", include }),
    expect = binds(nil, nil) },
  { name = "only KIVO_DICTATION_KEY",
    text = wrapper_of({ 'KIVO_DICTATION_KEY = "X"', include }),
    expect = binds(FULL .. "X", FULL .. "R") },
  { name = "KIVO_DICTATION_KEY false",
    text = wrapper_of({ "KIVO_DICTATION_KEY = false", include }),
    expect = binds(nil, FULL .. "R") },
  { name = "the chord wins over the key",
    text = wrapper_of({ 'KIVO_DICTATION_KEY = "X"', 'KIVO_DICTATION_CHORD = "ALT + 7"',
                        'KIVO_EXECUTION_KEY = "Q"', include }),
    expect = binds("ALT + 7", FULL .. "Q") },
  { name = "comments and blank lines after the include, Windows line ends",
    text = table.concat({ "-- mine", 'KIVO_DICTATION_CHORD = "SUPER + F11"', include, "", "-- after", "  ",
                          "-- more" }, "\r\n") .. "\r\n",
    expect = binds("SUPER + F11", FULL .. "R") },
  { name = "Caps Lock mode on: Omarchy's compose key gives way, other options stay",
    options = "grp:alt_shift_toggle,compose:caps",
    text = wrapper_of({ "-- Kivo shortcuts.", 'KIVO_DICTATION_CHORD = "MOD3 + E"', 'KIVO_EXECUTION_CHORD = "MOD3 + R"',
                        "KIVO_CAPS_HYPER = true", 'KIVO_BEFORE_CAPS_DICTATION = "CTRL + SUPER + X"',
                        'KIVO_BEFORE_CAPS_EXECUTION = "CTRL + SUPER + R"', include }),
    expect = concat(binds("MOD3 + E", "MOD3 + R"),
                    { "config|input.kb_options|grp:alt_shift_toggle,caps:hyper,hyper:mod3" }) },
  { name = "Caps Lock mode on without options",
    options = "[[EMPTY]]",
    text = wrapper_of({ 'KIVO_DICTATION_CHORD = "MOD3 + E"', "KIVO_EXECUTION_CHORD = false",
                        "KIVO_CAPS_HYPER = true", include }),
    expect = concat(binds("MOD3 + E", nil), { "config|input.kb_options|caps:hyper,hyper:mod3" }) },
  { name = "Caps Lock mode on: every other Caps Lock job gives way, once each",
    options = " caps:escape, ctrl:nocaps ,hyper:mod3,shift:both_capslock_cancel,,lv3:ralt_switch",
    text = wrapper_of({ 'KIVO_DICTATION_CHORD = "MOD3 + E"', 'KIVO_EXECUTION_CHORD = "MOD3 + R"',
                        "KIVO_CAPS_HYPER = true", include }),
    expect = concat(binds("MOD3 + E", "MOD3 + R"),
                    { "config|input.kb_options|shift:both_capslock_cancel,lv3:ralt_switch,caps:hyper,hyper:mod3" }) },
  { name = "Caps Lock mode off leaves the keyboard options alone",
    options = "compose:caps",
    text = wrapper_of({ 'KIVO_DICTATION_CHORD = "CTRL + ALT + D"', "KIVO_EXECUTION_CHORD = false",
                        "KIVO_CAPS_HYPER = false", include }),
    expect = binds("CTRL + ALT + D", nil) },
}

for _, case in ipairs(cases) do
  write(wrapper, case.text)
  local record, err = harness.load(wrapper, { ["input.kb_options"] = case.options })
  if not record then
    fail(case.name, err)
  else
    local got, want = table.concat(lines_of(record), "\n"), table.concat(case.expect, "\n")
    if got ~= want then fail(case.name, "\n got:\n" .. got .. "\n want:\n" .. want) end
  end
end

-- Hyprland matches Super's release in the submap where Super went down, most
-- often the default one, whatever submap is current by then: the bind asks
-- for Kivo by the submap current as Super comes up, and only in those where
-- a recording runs or is being pasted.
do
  write(wrapper, cases[1].text)
  local record, err = harness.load(wrapper)
  if not record then
    fail("Super's release", err)
  else
    local currents = { "", "kivo_recording", "kivo_execution", "kivo_suppress", "kivo_error", "resize" }
    local found = 0
    for _, bind in ipairs(record.binds) do
      if bind.key == "Super_L" or bind.key == "Super_R" then
        found = found + 1
        for _, current in ipairs(currents) do
          local shown = {}
          for _, a in ipairs(harness.actions(record, bind, current)) do
            shown[#shown + 1] = a.kind .. ":" .. (a.kind == "exec" and ran(a.arg) or a.arg)
          end
          local got = table.concat(shown, " ; ")
          local want = RECORDING[current] and "exec:kivo super-release" or ""
          if got ~= want then
            fail(bind.keys .. " bound in [" .. bind.submap .. "] with [" .. current .. "] current",
                 "got " .. got .. ", want " .. want)
          end
        end
      end
    end
    if found ~= 2 * (1 + #SUBMAPS) then fail("Super's release", found .. " binds") end
  end
end

-- The Lua state the core file keeps between key edges, edge by edge as
-- Hyprland hands them over (the handlers of each key edge, then the binds it
-- fires; the handlers of each switch of submap): the chord's bind asks for
-- Kivo only at its key's press, that key's release asks for Kivo's release
-- whatever is held then, and Super's release asks for Kivo from the chord's
-- press until Kivo's first switch after it.
do
  write(wrapper, cases[1].text)
  local record = assert(harness.load(wrapper))
  local chord, super
  for _, bind in ipairs(record.binds) do
    if bind.submap == "" and bind.description == "Kivo dictation" and not bind.release then chord = bind end
    if bind.submap == "" and bind.key == "Super_L" then super = bind end
  end
  local E, A = 26, 38
  local current = ""
  local steps = {
    -- { what, argument, commands wanted }
    { "key", { A, 1 }, "" }, { "key", { A, 0 }, "" },
    { "key", { E, 0 }, "" },
    { "bind", chord, "" },                        -- at a release (0.56.2's press bind on the key's release)
    { "bind", super, "" },                        -- idle: nothing
    { "key", { E, 1 }, "" }, { "bind", chord, "kivo press" },
    { "key", { 133, 0 }, "" }, { "bind", super, "kivo super-release" },  -- before Kivo's switch
    { "key", { E, 0 }, "kivo release" },          -- whatever modifiers are held
    { "key", { E, 1 }, "" }, { "key", { E, 0 }, "" },  -- typed: nothing
    { "key", { E, 1 }, "" }, { "bind", chord, "kivo press" },
    { "switch", "kivo_recording", "" }, { "bind", super, "kivo super-release" },
    { "switch", "", "" }, { "bind", super, "" },
    { "key", { E, 1 }, "" },                      -- its release was never seen: the mark goes
    { "key", { E, 0 }, "" },
  }
  for i, step in ipairs(steps) do
    local seen = {}
    local executor = {
      exec = function(command) seen[#seen + 1] = ran(command) end,
      submap = function(name) seen[#seen + 1] = "submap " .. name end,
      current = function() return current end,
    }
    local ok, err
    if step[1] == "key" then
      for _, handler in ipairs(record.handlers["input.keyboard.key"] or {}) do
        ok, err = harness.call(record, handler, executor, step[2][1], 0, step[2][2])
      end
    elseif step[1] == "bind" then
      ok, err = harness.call(record, step[2], executor)
    else
      current = step[2]
      for _, handler in ipairs(record.handlers["keybinds.submap"] or {}) do
        ok, err = harness.call(record, handler, executor, current)
      end
    end
    if not ok then
      fail("edge by edge, step " .. i, tostring(err))
    elseif table.concat(seen, " ; ") ~= step[3] then
      fail("edge by edge, step " .. i, "got [" .. table.concat(seen, " ; ") .. "], want [" .. step[3] .. "]")
    end
  end
end

-- A wrapper Kivo would refuse stops the core file before it binds anything,
-- with Kivo's own words (Hyprland shows it as a configuration error).
local refused = {
  { 'KIVO_DICTATION_CHORD = "CTRL + CTRL + E"', "Duplicate modifier" },
  { 'KIVO_DICTATION_CHORD = "HYPER + E"', "Unknown modifier" },
  { 'KIVO_EXECUTION_CHORD = "ALT + F12"', "F12 is reserved for recovery" },
  { 'KIVO_EXECUTION_CHORD = "E"', "Choose at least one modifier and a key" },
  { 'KIVO_DICTATION_KEY = "F12"', "F12 is reserved for recovery" },
  { 'KIVO_CAPS_HYPER = "yes"', "KIVO_CAPS_HYPER must be true or false" },
}
for _, case in ipairs(refused) do
  write(wrapper, wrapper_of({ case[1], include }))
  local record, err = harness.load(wrapper)
  if record then
    fail(case[1], "was accepted")
  elseif not err:find(case[2], 1, true) then
    fail(case[1], "error " .. err)
  end
end

-- The stand-in itself refuses what Hyprland refuses, or the cases above
-- would prove nothing.
local standin = dofile(standins .. "/hl.lua")
local refusals = {
  { "an unknown key symbol", function(hl) hl.bind("SUPER + SPACEBAR", hl.dsp.exec_cmd("x")) end },
  { "a key before a modifier", function(hl) hl.bind("E + SUPER", hl.dsp.exec_cmd("x")) end },
  { "a dispatcher that is not one", function(hl) hl.bind("SUPER + E", "kivo press") end },
  { "an unknown option", function(hl) hl.bind("SUPER + E", hl.dsp.exec_cmd("x"), { on_release = true }) end },
  { "a repeating release", function(hl)
      hl.bind("SUPER + E", hl.dsp.exec_cmd("x"), { release = true, repeating = true })
    end },
  { "an unknown config option", function(hl) hl.config({ input = { kb_option = "x" } }) end },
  { "a part of hl it does not know", function(hl) hl.dsp.window.close() end },
  { "an event it does not send", function(hl) hl.on("window.open", function() end) end },
  { "an event without a function", function(hl) hl.on("input.keyboard.key") end },
  { "a submap without its binds' function", function(hl) hl.define_submap("x", "reset") end },
  { "a submap without a name", function(hl) hl.define_submap("", function() end) end },
  { "an error inside a submap", function(hl) hl.define_submap("x", function() hl.bind("E + SUPER", hl.dsp.exec_cmd("x")) end) end },
  { "a catchall outside a submap", function(hl) hl.bind("catchall", hl.dsp.exec_cmd("x")) end },
  { "a switch to no submap", function(hl) hl.bind("SUPER + E", hl.dsp.submap()) end },
  { "a dispatch of what is not a dispatcher", function(hl) hl.dispatch("x") end },
}
for _, case in ipairs(refusals) do
  local hl = standin.new()
  if pcall(case[2], hl) then fail("stand-in", "accepts " .. case[1]) end
end

if failures > 0 then
  io.stderr:write(failures, " failed\n")
  os.exit(1)
end
print(#cases + #refused + #refusals .. " cases passed")

-- The keyboard of the Hyprland stand-in, as a library: key edges sent
-- through the binds of a loaded configuration (harness.load) as Hyprland's
-- bind handling does, with the configuration's Lua state living from one edge
-- to the next as it does in Hyprland until a reload. keys.lua drives it from
-- the command line and keeps its state between runs; a test may drive it
-- directly.
--
-- Whose key handling the edges meet, each ported function by function from
-- Hyprland's source:
--   0.56.2  the release v0.56.2 (efb50993780079460b0cbed1363e2166a2de1d9f),
--           src/managers/KeybindManager.cpp: onKeyEvent, handleKeybinds,
--           shadowKeybinds;
--   main    main after the rewrite (6ffae9c5aa0381bf4b65f898fdfae6ac332ab057),
--           src/keybinds/Manager.cpp: onKeyEvent, processEvent, shadowBinds,
--           canInvokeNow; src/keybinds/Bind.cpp: matches, matchesContext;
--           src/keybinds/MatchResolver.cpp: resolveChordMatches.
-- What both share:
--   - The modifiers Hyprland reads at a key edge (CInputManager::m_lastMods)
--     are those of the keys held before the edge: Hyprland handles the key
--     before the keyboard's modifier event that follows it
--     (CInputManager::onKeyboardKey, then onKeyboardMod), so a modifier's own
--     press does not carry it yet and its release still does. Only held
--     (depressed) modifiers count, not a locked Caps Lock
--     (IKeyboard::getModifiers: depressed | latched).
--   - Before any bind sees an edge, the configuration's handlers of the event
--     "input.keyboard.key" run with the key's code (the XKB keycode: the
--     evdev code + 8), the edge's time in milliseconds and its state (1
--     down, 0 up) (CInputManager::onKeyboardKey emits the event, then calls
--     onKeyEvent; src/config/lua/LuaEventHandler.cpp).
--   - A key's press is matched in the submap current now; Hyprland notes that
--     submap and the modifiers read with the pressed key, and matches its
--     release in that submap (plus submap_universal binds).
--   - The binds an edge fires are all chosen before the first of them runs,
--     so a submap switch by one of them counts from the next edge on; a bind
--     of a submap defined with a reset leaves it after running, unless it
--     switched itself. A press reaches the window unless a bind kept it; a
--     release reaches it exactly when its press did.
--   - Every switch Hyprland takes, by a bind or through hyprctl, runs the
--     handlers of "keybinds.submap" with the submap's name ("" for the
--     default one) at once (Actions::setSubmap).
--   - hl.get_current_submap() in a bind's function is the submap current
--     then ("" for the default one). Hyprland enters only a registered
--     submap (one that holds a bind) and answers anything else with its
--     refusal.
-- Not modelled, and refused when a bind of the configuration asks for it:
-- multi-key chords (the `hl` stand-in refuses a second key), long_press,
-- repeating, click, drag, auto_consuming, device. Not modelled either: the
-- mouse, several keyboards, a locked session, shortcut inhibitors, input
-- capture, dispatchers that pass a key on (pass, send_shortcut, global).
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local harness = dofile(here .. "harness.lua")
local standin = dofile(here .. "hl.lua")

local M = {}

local B = standin.modifier_bits
local FULL, PARTIAL, NONE = "full", "partial", "none"

-- The XKB keycode of the key that types each symbol on a US keyboard.
M.keycodes = standin.keycodes

-- "@SUPER+SHIFT" as a modifier mask; "@" alone is none.
local function mask_of(text)
  local mask = 0
  for part in text:gmatch("[^+]+") do
    local bit = B[part:upper()]
    if not bit then error("not a modifier: " .. part, 0) end
    mask = mask | bit
  end
  return mask
end

-- A keyboard on the loaded configuration `record`. opts:
--   rules     "0.56.2" or "main"
--   options   the keyboard options in force (a set of their names)
--   submap    the submap current now ("" for the default one)
--   held      the keys held down, in the order they went down: { name, mods,
--             sent, submap, deferred }, as Hyprland keeps them across a reload
--   shadowed  the binds shadowed now (a set of their numbers)
--   switched  called with the submap's name after each switch a bind makes
-- Errors (an unknown key, a key pressed twice, a bind that fails) are raised
-- as Lua errors whose message says what went wrong.
function M.new(record, opts)
  local rules, options = opts.rules, opts.options or {}
  if rules ~= "0.56.2" and rules ~= "main" then error("unknown rule set " .. tostring(rules), 0) end
  local binds = record.binds
  local function fail(message) error(message, 0) end

  -- The symbol a key types, under these options.
  local function symbol_of(name)
    if name == "Caps_Lock" then
      if options["caps:hyper"] then return "Hyper_L" end
      if options["compose:caps"] then return "Multi_key" end
      if options["ctrl:nocaps"] then return "Control_L" end
    end
    return name
  end

  local registered = {}
  for _, name in ipairs(standin.registered(record)) do registered[name] = true end

  -- The modifier a held key sets in the keyboard's state (the keymap's
  -- modifier map; also CKeybindManager::keycodeToModifier in 0.56.2).
  local function xkb_modifier(symbol)
    local kind = symbol:match("^(%a+)_[LR]$")
    if kind == "Shift" then return B.SHIFT end
    if kind == "Control" then return B.CTRL end
    if kind == "Alt" then return B.ALT end
    if kind == "Super" then return B.SUPER end
    if kind == "Hyper" then return options["hyper:mod3"] and B.MOD3 or B.SUPER end
    if symbol == "Caps_Lock" then return B.CAPS end
    return 0
  end

  -- main, src/keybinds/Manager.cpp, modifierFromXkb: the keys main counts as
  -- modifiers when it matches (Hyper is none of them).
  local function key_modifier(symbol)
    local kind = symbol:match("^(%a+)_[LR]$")
    if kind == "Super" then return B.SUPER end
    if kind == "Alt" then return B.ALT end
    if kind == "Control" then return B.CTRL end
    if kind == "Shift" then return B.SHIFT end
    if symbol == "Caps_Lock" then return B.CAPS end
    return nil
  end

  -- main, src/keybinds/Bind.cpp, SIDED_MODIFIER_NAMES and CBind::make: a key
  -- named as one side of a modifier is a modifier key of the bind, and adds
  -- its modifier to the bind's own.
  local sided_names = {
    SHIFT_L = "Shift_L", SHIFT_R = "Shift_R", ALT_L = "Alt_L", ALT_R = "Alt_R", SUPER_L = "Super_L",
    SUPER_R = "Super_R", CONTROL_L = "Control_L", CONTROL_R = "Control_R",
  }
  for _, bind in ipairs(binds) do
    local sided = bind.key and sided_names[bind.key:upper()]
    if sided then
      bind.main_modmask = bind.modmask | key_modifier(sided)
      bind.main_sided = { sym = sided, modifier = key_modifier(sided) }
      bind.main_keys = {}
    else
      bind.main_modmask = bind.modmask
      bind.main_keys = bind.catchall and {} or { { sym = bind.sym } }
    end
  end
  -- The keys held down: { name, sym, modifier (main's), mods (read at its
  -- press), sent (the window got the press), submap (current at its press,
  -- "" for the default one), deferred (binds main runs when it comes up) }.
  local held = {}
  for _, h in ipairs(opts.held or {}) do
    local sym = symbol_of(h.name)
    held[#held + 1] = { name = h.name, sym = sym, modifier = key_modifier(sym), mods = h.mods, sent = h.sent,
                        submap = h.submap or "", deferred = h.deferred or {} }
  end
  local shadowed = {}
  for n in pairs(opts.shadowed or {}) do shadowed[n] = true end

  local function find_held(name)
    for i, h in ipairs(held) do
      if h.name == name then return i, h end
    end
    return nil
  end

  local function held_mods()
    local mods = 0
    for _, h in ipairs(held) do mods = mods | xkb_modifier(h.sym) end
    return mods
  end

  -- The edge being handled, the submap in force, and what the edge did.
  local edge, at, in_force, events, commands = nil, nil, opts.submap or "", {}, {}
  local function note(fields) events[#events + 1] = fields end

  local executor
  -- Runs the configuration's handlers of an event, in the order they were
  -- registered (CLuaEventHandler::dispatch).
  local function fire(name, ...)
    for _, handler in ipairs(record.handlers[name] or {}) do
      local ok, problem = harness.call(record, handler, executor, ...)
      if not ok then fail("the handler of " .. name .. " fails: " .. tostring(problem)) end
    end
  end

  -- Actions::setSubmap: whether Hyprland took the switch, and its reply.
  local function set_submap(target, taken)
    if target == "reset" or target == "" then
      in_force = ""
    elseif registered[target] or taken then
      in_force = target
    else
      return false, "Cannot set submap " .. target .. ", submap doesn't exist (wasn't registered!)"
    end
    if opts.switched then opts.switched(in_force) end
    fire("keybinds.submap", in_force)
    return true, "ok"
  end

  -- What a bind's dispatcher, or a handler, does.
  executor = {
    exec = function(command) commands[#commands + 1] = { edge, at, "exec", command, command = command } end,
    submap = function(target)
      local _, reply = set_submap(target)
      note({ edge, at, "submap", target, reply })
    end,
    current = function() return in_force end,
  }

  -- Runs a bind that fired: its dispatcher, then the reset of its submap
  -- (0.56.2: handleKeybinds, after the dispatcher; main:
  -- CKeybindManager::invokeBind).
  local function invoke(bind)
    local before = in_force
    local ok, problem = harness.call(record, bind, executor)
    if not ok then fail("the bind on " .. bind.keys .. " fails: " .. tostring(problem)) end
    if bind.submap_reset ~= "" and in_force == before then executor.submap(bind.submap_reset) end
  end

  ------------------------------------------------------------------------------
  -- 0.56.2, src/managers/KeybindManager.cpp

  -- CKeybindManager::handleKeybinds for a single-key bind: whether the edge
  -- passes to the window.
  local function handle_keybinds(modmask, key, pressed)
    local found, hits = false, {}
    for i, k in ipairs(binds) do
      if ((modmask ~= k.modmask and not k.ignore_mods) or (k.submap ~= key.submap and not k.universal) or shadowed[i]) then
        goto next
      end
      if k.catchall then
        if found or key.submap ~= in_force then goto next end
      elseif key.sym ~= k.sym then
        goto next
      end
      if pressed and k.release then
        if not k.non_consuming then found = true end
        goto next
      end
      if not pressed then
        -- "Require mods to be matching when the key was first pressed."
        if key.mods ~= modmask and not k.ignore_mods then
          if xkb_modifier(key.sym) == key.mods then goto next end
        elseif not k.release then
          if not k.non_consuming then found = true end
          goto next
        end
      end
      hits[#hits + 1] = k
      ::next::
    end
    for _, k in ipairs(hits) do
      invoke(k)
      if not k.non_consuming then found = true end
    end
    return not found
  end

  -- CKeybindManager::shadowKeybinds: a bind on a key still held cannot fire
  -- until this runs again (after a press a bind kept, and after every
  -- release); the key just pressed does not count. transparent binds keep
  -- what they had (never shadowed).
  local function shadow_keybinds(doesnt_have)
    for i, k in ipairs(binds) do
      if not k.transparent then
        local shadow = false
        if not k.catchall then
          for _, pk in ipairs(held) do
            if pk.sym == k.sym then
              shadow = true
              if doesnt_have and pk.sym == doesnt_have then
                shadow = false
                break
              end
            end
          end
        end
        shadowed[i] = shadow or nil
      end
    end
  end

  -- CKeybindManager::onKeyEvent: whether the window gets the edge.
  local function edge_0562(down, name, mods)
    if down then
      local key = { name = name, sym = symbol_of(name), mods = mods, sent = true, submap = in_force, deferred = {} }
      held[#held + 1] = key
      local pass = handle_keybinds(mods, key, true)
      if not pass then shadow_keybinds(key.sym) end
      key.sent = pass
      return pass
    end
    local i, key = find_held(name)
    handle_keybinds(mods, key, false)
    table.remove(held, i)
    shadow_keybinds(nil)
    return key.sent
  end

  ------------------------------------------------------------------------------
  -- main, src/keybinds/Bind.cpp and Manager.cpp

  -- CKey::matches(const SResolvedKey&)
  local function key_matches(pattern, input)
    if pattern.modifier then return input.modifier == pattern.modifier and input.sym == pattern.sym end
    return pattern.sym ~= nil and input.sym == pattern.sym
  end

  -- matchKeySets, for the one key (or none) a bind here holds.
  local function match_key_sets(bound, inputs)
    assert(#bound <= 1)
    local matches = 0
    for _, b in ipairs(bound) do
      for _, h in ipairs(inputs) do
        if key_matches(b, h) then
          matches = matches + 1
          break
        end
      end
    end
    if matches == #bound and matches == #inputs then return FULL end
    if matches > 0 then return PARTIAL end
    return NONE
  end

  -- CBind::matchesContext: the submap, then the modifiers: at a press those
  -- read now plus every held modifier key's; at a release those read at the
  -- press plus the key's own.
  local function matches_context(bind, ctx)
    if not bind.universal and bind.submap ~= ctx.submap then return false end
    local effective
    if ctx.pressed then
      effective = ctx.now
      for _, h in ipairs(ctx.held) do effective = effective | (h.modifier or 0) end
    else
      effective = ctx.at_press | (ctx.trigger.modifier or 0)
    end
    return bind.ignore_mods or effective == bind.main_modmask
  end

  -- CBind::matches
  local function matches(bind, ctx)
    if not matches_context(bind, ctx) then return NONE end
    local bound_sided = bind.main_sided and { bind.main_sided } or {}
    local held_sided, held_keys = {}, {}
    for _, h in ipairs(ctx.held) do
      if not h.modifier then
        held_keys[#held_keys + 1] = h
      elseif bind.main_sided and bind.main_sided.modifier == h.modifier then
        held_sided[#held_sided + 1] = h
      end
    end
    if #bound_sided > 0 and match_key_sets(bound_sided, held_sided) ~= FULL then return NONE end
    local key_match = match_key_sets(bind.main_keys, held_keys)
    local last = bind.main_sided or bind.main_keys[1]
    local trigger_matches = last ~= nil and key_matches(last, ctx.trigger)
    local trigger_only = #bind.main_keys == 1 or bind.release
    if key_match == NONE and bind.main_sided and key_matches(bind.main_sided, ctx.trigger) then return PARTIAL end
    if key_match ~= FULL and not (trigger_only and trigger_matches) then return key_match end
    if not trigger_matches then return NONE end
    if bind.release then return ctx.pressed and PARTIAL or FULL end
    return ctx.pressed and FULL or NONE
  end

  -- CBind::isSubChordOf, for binds of at most one key: a bind on modifier
  -- keys alone is a sub-chord of any bind with a key.
  local function is_sub_chord_of(bind, other)
    return #bind.main_keys < #other.main_keys
  end

  -- CKeybindManager::canInvokeNow (a locked session, inhibitors and input
  -- capture are not modelled).
  local function can_invoke_now(i) return not shadowed[i] end

  -- CKeybindManager::processEvent with resolveChordMatches: whether the edge
  -- would pass (a release passes when its press did, whatever this says).
  local function process_event(ctx, input)
    local claimed, hits, catchalls, candidates = false, {}, {}, {}
    for i, bind in ipairs(binds) do
      if can_invoke_now(i) then
        if bind.catchall then
          if ctx.pressed and matches_context(bind, ctx) then catchalls[#catchalls + 1] = i end
        else
          local match = matches(bind, ctx)
          if match ~= NONE then candidates[#candidates + 1] = { i = i, match = match } end
        end
      end
    end
    local partial, deferred, immediate = {}, {}, {}
    for _, c in ipairs(candidates) do
      if c.match == PARTIAL then
        partial[#partial + 1] = c.i
      else
        local longer, extendable = false, false
        for _, o in ipairs(candidates) do
          if o.i ~= c.i and o.match == FULL and is_sub_chord_of(binds[c.i], binds[o.i]) then longer = true end
          if ctx.pressed and o.match == PARTIAL and is_sub_chord_of(binds[c.i], binds[o.i]) then extendable = true end
        end
        if not longer then
          if extendable then deferred[#deferred + 1] = c.i else immediate[#immediate + 1] = c.i end
        end
      end
    end
    for _, i in ipairs(partial) do
      local b = binds[i]
      if not (ctx.pressed and (b.non_consuming or b.release)) then claimed = true end
    end
    if ctx.pressed and input then
      for _, i in ipairs(deferred) do input.deferred[#input.deferred + 1] = i end
      if #deferred > 0 then claimed = true end
    end
    for _, i in ipairs(immediate) do hits[#hits + 1] = i end
    if #candidates == 0 and #hits == 0 then hits = catchalls end
    for _, i in ipairs(hits) do
      if can_invoke_now(i) then
        invoke(binds[i])
        if not binds[i].non_consuming then claimed = true end
      end
    end
    return not claimed
  end

  -- CKeybindManager::shadowBinds: a bind that a key still held would fire in
  -- full now (a single-key release bind: as that key's release) cannot fire
  -- until this runs again (after a press a bind kept, and after every
  -- release); the key just pressed does not count; transparent binds never.
  local function shadow_binds(excluded, mods)
    shadowed = {}
    for i, bind in ipairs(binds) do
      if bind.transparent or bind.catchall then goto next end
      for _, h in ipairs(held) do
        for _, n in ipairs(h.deferred) do
          if n == i then goto next end
        end
      end
      do
        local match_release = bind.release and #bind.main_keys <= 1
        for _, h in ipairs(held) do
          if h ~= excluded then
            local ctx = { held = held, trigger = h, now = mods, at_press = h.mods, pressed = not match_release,
                          submap = h.submap }
            if matches(bind, ctx) == FULL then
              shadowed[i] = true
              break
            end
          end
        end
      end
      ::next::
    end
  end

  -- CKeybindManager::onKeyEvent: whether the window gets the edge.
  local function edge_main(down, name, mods)
    if down then
      local sym = symbol_of(name)
      local input = { name = name, sym = sym, modifier = key_modifier(sym), mods = mods, sent = true,
                      submap = in_force, deferred = {} }
      held[#held + 1] = input
      local pass = process_event({ held = held, trigger = input, now = mods, at_press = mods, pressed = true,
                                   submap = in_force }, input)
      input.sent = pass
      if not pass then shadow_binds(input, mods) end
      return pass
    end
    local i, input = find_held(name)
    -- invokeDeferredBinds
    local deferred = input.deferred
    input.deferred = {}
    for _, n in ipairs(deferred) do
      if can_invoke_now(n) then invoke(binds[n]) end
    end
    process_event({ held = held, trigger = input, now = mods, at_press = input.mods, pressed = false,
                    submap = input.submap }, input)
    table.remove(held, i)
    shadow_binds(nil, mods)
    return input.sent
  end


  local kb = {}

  -- Sends one edge, "+<keysym>" or "-<keysym>", optionally ending in
  -- @<modifiers>; time_ms is the edge's time as the handlers see it. Returns
  -- what it did, in order: { edge, submap at the edge, "window" }, { edge,
  -- submap, "exec", command, command = command }, { edge, submap, "submap",
  -- name, reply }; and the modifiers Hyprland read with it (`mods`, when
  -- given, stands for the modifiers read, as @<modifiers> does).
  function kb.edge(text, time_ms, mods)
    local direction, name, forced = text:sub(1, 1), text:sub(2), nil
    local sep = name:find("@", 1, true)
    if sep then
      forced = mask_of(name:sub(sep + 1))
      name = name:sub(1, sep - 1)
    end
    if (direction ~= "+" and direction ~= "-") or not standin.keysyms[name] then fail("not a key edge: " .. text) end
    local down = direction == "+"
    if down and find_held(name) then fail(name .. " is already down") end
    if not down and not find_held(name) then fail(name .. " is not down") end
    edge, events, commands = text, {}, {}
    -- "default" as the stand-ins' state names Hyprland's unnamed submap.
    at = in_force == "" and "default" or in_force
    if record.handlers["input.keyboard.key"] then
      local code = M.keycodes[name]
      if not code then fail("the keyboard has no key for " .. name) end
      fire("input.keyboard.key", code, math.tointeger(time_ms or 0) & 0xffffffff, down and 1 or 0)
    end
    mods = mods or forced or held_mods()
    local pass
    if rules == "0.56.2" then pass = edge_0562(down, name, mods) else pass = edge_main(down, name, mods) end
    -- The switches as they came, then the window's edge, then the commands.
    local out = events
    if pass then out[#out + 1] = { edge, at, "window" } end
    for _, c in ipairs(commands) do out[#out + 1] = c end
    edge, events, commands = nil, {}, {}
    return out, mods
  end

  -- A switch made elsewhere (hyprctl dispatch; `taken`: one Hyprland took,
  -- whatever this configuration registers): Hyprland's reply, and the
  -- commands the handlers of the switch ran.
  function kb.switch(target, taken)
    edge, events, commands = "switch", {}, {}
    at = in_force == "" and "default" or in_force
    local _, reply = set_submap(target, taken)
    local out = commands
    edge, events, commands = nil, {}, {}
    return reply, out
  end

  -- The submap current now ("" for the default one).
  function kb.submap() return in_force end

  -- Hyprland's state of the keys, for keeping it: the keys held (as opts.held
  -- takes them) and the binds shadowed.
  function kb.state()
    local keys = {}
    for _, h in ipairs(held) do
      keys[#keys + 1] = { name = h.name, mods = h.mods, sent = h.sent, submap = h.submap, deferred = h.deferred }
    end
    return keys, shadowed
  end

  return kb
end

return M

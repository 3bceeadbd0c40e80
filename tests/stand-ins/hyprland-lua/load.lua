-- lua5.4 load.lua <wrapper> [<input.kb_options in force>]
-- Prints what the wrapper and the core file it includes ask Hyprland for,
-- one line each (see harness.lua); on a configuration error prints it on
-- standard error and exits with status 1.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local harness = dofile(here .. "harness.lua")
local record, err = harness.load(arg[1], { ["input.kb_options"] = arg[2] })
if not record then
  io.stderr:write(err, "\n")
  os.exit(1)
end
for _, line in ipairs(harness.lines(record)) do print(line) end

-- Builds an Ardour session that plays one stereo WAV file on one or more
-- tracks, each with its own plug-in chain, ready for ardour7-export.
-- Run by ardour_render.sh through ardour7-lua (Dummy backend, no display):
--
--   ardour7-lua -- make_session.lua SESSION_DIR INPUT.wav TRACK...
--   TRACK: --track NAME [--lv2 URI | --vst3 NAME | --lua NAME]...
--          [--set CONTROL=VALUE | --set #INDEX=VALUE]... [--latency SAMPLES]
--   (each --set/--latency applies to the last plug-in named)
--
-- Ardour's Lua has no file import and no call that sets the session range, so
-- after Lua has made the tracks and plug-ins the session file is edited as
-- text: the input file becomes two sources (its channels), one whole-file
-- region and one region on every track's playlist at 0, and the session range
-- covers exactly the file. The session is then loaded again (which checks the
-- edit) and saved as one snapshot per track, "solo-NAME", in which only that
-- track feeds the master bus.

local function fail(msg)
  io.stderr:write("make_session.lua: " .. msg .. "\n")
  pcall(close_session)  -- leaving with a session open crashes on exit
  os.exit(2)
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then fail("cannot read " .. path) end
  local text = f:read("a")
  f:close()
  return text
end

local function write_file(path, text)
  local f = io.open(path, "wb")
  if not f then fail("cannot write " .. path) end
  f:write(text)
  f:close()
end

-- RIFF/WAVE header: rate, channels and frame count of the data chunk.
local function wav_info(path)
  local f = io.open(path, "rb")
  if not f then fail("cannot read " .. path) end
  local head = f:read(12)
  if not head or #head < 12 or head:sub(1, 4) ~= "RIFF" or head:sub(9, 12) ~= "WAVE" then
    fail(path .. " is not a RIFF/WAVE file")
  end
  local info = {}
  while true do
    local chunk = f:read(8)
    if not chunk or #chunk < 8 then break end
    local id, size = chunk:sub(1, 4), string.unpack("<I4", chunk, 5)
    if id == "fmt " then
      local body = f:read(size)
      local _, channels, rate, _, block = string.unpack("<I2I2I4I4I2", body)
      info.channels, info.rate, info.block = channels, rate, block
    elseif id == "data" then
      info.bytes = size
      break
    else
      f:seek("cur", size + size % 2)
    end
  end
  f:close()
  if not info.rate or not info.bytes then fail(path .. ": no fmt or data chunk") end
  info.frames = info.bytes // info.block
  return info
end

-- Command line.
local session_dir, input = arg[1], arg[2]
if not session_dir or not input then fail("usage: SESSION_DIR INPUT.wav TRACK...") end
local tracks = {}
local i = 3
while arg[i] do
  local opt, val = arg[i], arg[i + 1]
  if not val then fail(opt .. " needs a value") end
  local track = tracks[#tracks]
  if opt == "--track" then
    if not val:match("^[%w_-]+$") then fail("track name '" .. val .. "': use letters, digits, - and _") end
    for _, t in ipairs(tracks) do
      if t.name == val then fail("two tracks named " .. val) end
    end
    tracks[#tracks + 1] = { name = val, plugins = {} }
  elseif not track then
    fail(opt .. " before the first --track")
  elseif opt == "--lv2" or opt == "--vst3" or opt == "--lua" then
    track.plugins[#track.plugins + 1] = { kind = opt:sub(3), id = val, sets = {} }
  elseif opt == "--set" or opt == "--latency" then
    local plugin = track.plugins[#track.plugins]
    if not plugin then fail(opt .. " before a plug-in on track " .. track.name) end
    if opt == "--latency" then
      plugin.latency = math.tointeger(tonumber(val)) or fail("--latency " .. val .. ": not a whole number")
    else
      local key, value = val:match("^([^=]+)=(.+)$")
      if not key or not tonumber(value) then fail("--set " .. val .. ": want CONTROL=NUMBER or #INDEX=NUMBER") end
      plugin.sets[#plugin.sets + 1] = { key = key, value = tonumber(value) }
    end
  else
    fail("unknown option " .. opt)
  end
  i = i + 2
end
if #tracks == 0 then fail("no --track given") end

local info = wav_info(input)
if info.channels ~= 2 then fail(input .. " has " .. info.channels .. " channels; the tracks are stereo") end
if info.frames == 0 then fail(input .. " holds no audio") end
-- Positions in the session file are superclock ticks.
local ticks_per_second = 282240000
if ticks_per_second % info.rate ~= 0 then fail("sample rate " .. info.rate .. " is not supported") end
local ticks = info.frames * (ticks_per_second // info.rate)

-- Session, tracks and plug-ins.
local name = session_dir:match("([^/]+)/*$")
AudioEngine:set_backend("None (Dummy)", "", "")
local s = create_session(session_dir, name, info.rate)
if not s then fail("cannot create session " .. session_dir) end
-- Region fades would shape the first and last 64 samples.
s:cfg():set_use_region_fades(false)

local types = { lv2 = ARDOUR.PluginType.LV2, vst3 = ARDOUR.PluginType.VST3 }
local inserts = {}  -- { proc = ..., plugin = what the command line asked for }
for _, track in ipairs(tracks) do
  local list = s:new_audio_track(2, 2, nil, 1, track.name, ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true)
  if list:size() ~= 1 then fail("cannot add track " .. track.name) end
  local route = list:front()
  track.route_id = route:to_stateful():id():to_s()
  for n, plugin in ipairs(track.plugins) do
    local proc = plugin.kind == "lua" and ARDOUR.LuaAPI.new_luaproc(s, plugin.id)
                 or ARDOUR.LuaAPI.new_plugin(s, plugin.id, types[plugin.kind], "")
    if proc:isnil() then fail("no " .. plugin.kind .. " plug-in '" .. plugin.id .. "' (check LV2_PATH / VST3_PATH)") end
    if route:add_processor_by_index(proc, n - 1, nil, true) ~= 0 then
      fail("track " .. track.name .. " refuses plug-in " .. plugin.id)
    end
    inserts[#inserts + 1] = { proc = proc, plugin = plugin, track = track }
  end
end

-- Control values. A name is looked up in the saved state, where each control
-- of a plug-in is a Controllable with its parameter index, its name and, for
-- LV2, its port symbol.
s:save_state("", false, false, false, false, false)
local state = read_file(session_dir .. "/" .. name .. ".ardour")
for _, ins in ipairs(inserts) do
  local controls = nil
  for _, set in ipairs(ins.plugin.sets) do
    local index = set.key:match("^#(%d+)$")
    if index then
      index = tonumber(index)
    else
      if not controls then
        local pid = ins.proc:to_stateful():id():to_s()
        local block = state:match('<Processor id="' .. pid .. '".-</Processor>') or ""
        controls = { symbol = {}, name = {} }
        for tag in block:gmatch("<Controllable [^>]*>") do
          local parameter = tonumber(tag:match(' parameter="(%d+)"'))
          if parameter then
            local sym, label = tag:match(' symbol="([^"]*)"'), tag:match(' name="([^"]*)"')
            if sym then controls.symbol[sym] = parameter end
            if label then controls.name[label] = parameter end
          end
        end
      end
      index = controls.symbol[set.key] or controls.name[set.key]
      if not index then fail(ins.plugin.id .. " has no control '" .. set.key .. "'") end
      -- The saved parameter is the plug-in's port number; set_processor_param
      -- counts the plug-in's control ports (inputs and outputs) from 0.
      local plugin = ins.proc:to_insert():plugin(0)
      for i = 0, plugin:parameter_count() - 1 do
        local port = plugin:nth_parameter(i, true)
        if port == index then index = i break end
      end
    end
    if not ARDOUR.LuaAPI.set_processor_param(ins.proc, index, set.value) then
      fail(string.format("%s refuses %s=%s (out of range?)", ins.plugin.id, set.key, set.value))
    end
    local now = ARDOUR.LuaAPI.get_processor_param(ins.proc, index, true)
    if now ~= set.value then
      io.stderr:write(string.format("make_session.lua: %s %s=%s became %s (range?)\n",
                                    ins.plugin.id, set.key, set.value, tostring(now)))
    end
  end
end
-- A VST3 plug-in takes new values in its process call, and saves its own state
-- (which wins on load) from there: let the engine run a few cycles first.
ARDOUR.LuaAPI.wait_for_process_callback(4, 2000)
s:save_state("", false, false, false, false, false)
close_session()

-- The audio, by editing the session file.
local path = session_dir .. "/" .. name .. ".ardour"
local xml = read_file(path)
local next_id = tonumber(xml:match('id%-counter="(%d+)"')) or fail("no id-counter in " .. path)
local function new_id()
  next_id = next_id + 1
  return tostring(next_id)
end
local function replace_once(pattern, repl)
  local out, n = xml:gsub(pattern, repl, 1)
  if n ~= 1 then fail("session file: cannot find " .. pattern) end
  xml = out
end

local file = "input.wav"
local audiofiles = session_dir .. "/interchange/" .. name .. "/audiofiles/"
write_file(audiofiles .. file, read_file(input))

local src = { new_id(), new_id() }
local sources = {}
for ch = 0, 1 do
  sources[#sources + 1] = string.format(
    '    <Source name="%s" type="audio" flags="" id="%s" timestamp="0" natural-position="a0"'
    .. ' take-id="" channel="%d" origin="" gain="1"/>', file, src[ch + 1], ch)
end
local function region(id, whole)
  return string.format(
    '<Region name="input" muted="0" opaque="1" locked="0" video-locked="0" automatic="%d"'
    .. ' whole-file="%d" import="0" external="0" sync-marked="0" left-of-split="0"'
    .. ' right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="a0"'
    .. ' length="a%d@a0" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0"'
    .. ' stretch="1" shift="1" layering-index="0" tags="" contents="0" envelope-active="0"'
    .. ' default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0"'
    .. ' scale-amplitude="1" id="%s" type="audio" first-edit="nothing" source-0="%s"'
    .. ' source-1="%s" master-source-0="%s" master-source-1="%s" channels="2"',
    whole and 1 or 0, whole and 1 or 0, ticks, id, src[1], src[2], src[1], src[2])
end
replace_once("<Sources/>", function()
  return "<Sources>\n" .. table.concat(sources, "\n") .. "\n  </Sources>"
end)
replace_once("<Regions/>", function()
  return "<Regions>\n    " .. region(new_id(), true) .. "/>\n  </Regions>"
end)
replace_once("<Locations/>", function()
  return string.format('<Locations>\n    <Location id="%s" name="session" start="a0" end="a%d"'
                       .. ' flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>\n  </Locations>',
                       new_id(), ticks)
end)
for _, track in ipairs(tracks) do
  local route = xml:match('<Route [^>]- id="' .. track.route_id .. '"[^>]*>')
              or fail("session file: no route for track " .. track.name)
  local playlist = route:match('audio%-playlist="(%d+)"') or fail("track " .. track.name .. " has no playlist")
  replace_once('(<Playlist id="' .. playlist .. '"[^>]-)/>', function(head)
    return head .. ">\n      " .. region(new_id(), false) .. '>\n        <Envelope default="yes"/>'
           .. "\n      </Region>\n    </Playlist>"
  end)
end
-- A latency Ardour takes in place of the one the plug-in reports (no Lua call sets it).
for _, ins in ipairs(inserts) do
  if ins.plugin.latency then
    local pid = ins.proc:to_stateful():id():to_s()
    replace_once('(<Processor id="' .. pid .. '"[^>]- )user%-latency="%d+" use%-user%-latency="%d+"', function(head)
      return head .. 'user-latency="' .. ins.plugin.latency .. '" use-user-latency="1"'
    end)
  end
end
replace_once('id%-counter="%d+"', function() return 'id-counter="' .. (next_id + 1) .. '"' end)
write_file(path, xml)

-- Load it back (Ardour checks the edit) and save one snapshot per track.
s = load_session(session_dir, name)
if not s then fail("Ardour cannot load the edited session") end
for _, track in ipairs(tracks) do
  local route = s:route_by_name(track.name)
  local pl = route:to_track():playlist()
  if pl:n_regions() ~= 1 then fail("track " .. track.name .. " has " .. pl:n_regions() .. " regions") end
  -- A plug-in Ardour cannot find on load is replaced by a stub that passes
  -- audio through unchanged: refuse that here, where the export will look.
  local found = 0
  while not route:nth_plugin(found):isnil() do found = found + 1 end
  if found ~= #track.plugins then
    fail(string.format("track %s: %d of %d plug-in(s) load (check LV2_PATH / VST3_PATH)",
                       track.name, found, #track.plugins))
  end
end
-- Each snapshot connects one track to the master bus, as Ardour connected it.
local master_in = s:master_out():input()
for _, track in ipairs(tracks) do
  s:route_by_name(track.name):output():disconnect_all(nil)
end
for _, solo in ipairs(tracks) do
  local out = s:route_by_name(solo.name):output()
  for ch = 0, 1 do
    if out:audio(ch):connect(master_in:audio(ch):name()) ~= 0 then
      fail("cannot connect track " .. solo.name .. " to the master bus")
    end
  end
  s:save_state("solo-" .. solo.name, false, false, false, false, false)
  out:disconnect_all(nil)
end
close_session()
print(string.format("session %s: %d track(s), %d frames at %d Hz", session_dir, #tracks, info.frames, info.rate))

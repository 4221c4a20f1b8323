-- One take in Ardour, headless: a new session on the dummy backend, a MIDI track with an
-- instrument (an LV2 on its defaults or with one of its presets, or a VST3 found by its
-- name), its parameters set, a few notes, exported to a WAV.
--
-- ardour7-lua session.lua SESSION_DIR PLUGIN EXPORT_PRESET_ID WAV SECONDS ITEM...
--   SESSION_DIR       a folder that does not exist yet; the session is made there
--   PLUGIN            lv2:URI, or vst3:NAME (VST3_PATH and the VST3 scanner's cache must
--                     hold it)
--   EXPORT_PRESET_ID  the id of an export preset in $XDG_CONFIG_HOME/ardour7/export
--   WAV               the file to write (its folder must exist): 10 ms before the take, then
--                     SECONDS of it
--   ITEM              a note, KEY:VELOCITY:ON:OFF with the times in seconds; a parameter,
--                     set:NAME=VALUE, looked up by its name (the framework's VST3 side puts
--                     thousands of hidden MIDI parameters before them); or an LV2 preset
--                     from the plug-in's bundle, preset:URI
--
-- The Lua tool of Ardour 7.3 can neither import a MIDI file nor make a MIDI source, so the
-- track records one note from the virtual keyboard, and the region's notes are then replaced
-- through its model with the ones given here, at exact times.

local function fail(what) error("session.lua: " .. what, 0) end
local function say(...) print("session.lua:", ...) end

if #arg < 6 then fail("usage: SESSION_DIR PLUGIN EXPORT_PRESET_ID WAV SECONDS ITEM...") end
local session_dir, plugin_spec, export_preset, wav, seconds = arg[1], arg[2], arg[3], arg[4], tonumber(arg[5])
local kind, plugin_id = plugin_spec:match("^(%w+):(.+)$")
if kind ~= "lv2" and kind ~= "vst3" then fail("PLUGIN is lv2:URI or vst3:NAME, not " .. plugin_spec) end
if not seconds or seconds <= 0 then fail("SECONDS must be a positive number, not " .. arg[5]) end
local notes, settings, preset_uri = {}, {}, nil
for i = 6, #arg do
	local name, value = arg[i]:match("^set:(.+)=([-%d.e+]+)$")
	local uri = arg[i]:match("^preset:(.+)$")
	if name then
		settings[#settings + 1] = { name = name, value = tonumber(value) }
	elseif uri then
		if kind ~= "lv2" then fail("only an LV2 has presets of its bundle: " .. arg[i]) end
		preset_uri = uri
	else
		local key, vel, on, off = arg[i]:match("^(%d+):(%d+):([%d.]+):([%d.]+)$")
		if not key then fail("an item is KEY:VELOCITY:ON:OFF, set:NAME=VALUE or preset:URI, not " .. arg[i]) end
		notes[#notes + 1] = { key = tonumber(key), vel = tonumber(vel), on = tonumber(on), off = tonumber(off) }
	end
end
local folder, file = wav:match("^(.*)/([^/]+)%.wav$")
if not folder then fail("WAV must be a path ending in .wav, not " .. wav) end

-- Waits up to `timeout` seconds for `done()` to hold.
local function wait_for(what, timeout, done)
	local waited = 0
	while not done() do
		if waited >= timeout then fail("gave up waiting for " .. what .. " after " .. timeout .. " s") end
		ARDOUR.LuaAPI.usleep(10000)
		waited = waited + 0.01
	end
end

if not AudioEngine:set_backend("None (Dummy)", "", "") then fail("the dummy backend does not start") end
local rate = 48000
local s = create_session(session_dir, "take", rate)
if not s then fail("no session made in " .. session_dir) end

-- Plug-ins can be looked up only once a session exists.
local info = ARDOUR.LuaAPI.new_plugin_info(plugin_id, kind == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3)
if info:isnil() then fail("Ardour does not find the " .. kind .. " plug-in " .. plugin_id) end
local preset = nil
if preset_uri then
	for p in info:get_presets():iter() do
		if p.uri == preset_uri then preset = p end
	end
	if not preset then fail("the plug-in has no preset " .. preset_uri) end
end

local tracks = s:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
	ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, info, preset, nil, 1, "instrument",
	ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
if tracks:size() ~= 1 then fail("no MIDI track made") end
local track = tracks:front()
local plugin = track:nth_plugin(0):to_insert():plugin(0)
if plugin:isnil() then fail("the track holds no plug-in") end
say("track", track:name(), "plug-in", plugin:name(), "category", info.category, "preset",
	preset and plugin:last_preset().label or "(none)")

-- The parameters by name, each set through its automation control and read back.
local by_name = {}
for i = 0, plugin:parameter_count() - 1 do by_name[plugin:parameter_label(i)] = i end
local automatable = track:nth_plugin(0):to_automatable()
for _, p in ipairs(settings) do
	local index = by_name[p.name]
	if not index then fail("the plug-in has no parameter " .. p.name) end
	local control = automatable:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, index), false)
	if control:isnil() then fail("no control for the parameter " .. p.name) end
	control:set_value(p.value, PBD.GroupControlDisposition.NoGroup)
	local got = control:get_value()
	if math.abs(got - p.value) > 1e-4 * math.max(1, math.abs(p.value)) then
		fail("the parameter " .. p.name .. " reads " .. got .. " after it was set to " .. p.value)
	end
end
say("set", #settings, "parameters")

-- Record a note from the virtual keyboard: it gives the track a MIDI region.
local keyboard = nil
local _, ports = s:engine():get_ports(ARDOUR.DataType("midi"), ARDOUR.PortList())
for p in ports[2]:iter() do
	if p:name() == "x-virtual-keyboard" then keyboard = p end
end
if not keyboard then fail("the session has no x-virtual-keyboard port") end
track:input():disconnect_all(nil)
if track:input():connect(track:input():nth(0), keyboard:name(), nil) ~= 0 then fail("the keyboard does not connect to the track") end
local out = keyboard:to_asyncmidiport()
local parser = ARDOUR.RawMidiParser()
local function send(bytes)
	for _, b in ipairs(bytes) do
		if parser:process_byte(b) then out:write(parser:midi_buffer(), parser:buffer_size(), 0) end
	end
end
local function recorded()
	local found = nil
	for r in track:playlist():region_list():iter() do found = r:to_midiregion() end
	return found
end

-- The track plays what it has recorded, not its input: the note from the keyboard does not
-- reach the instrument, which starts the export as it was made.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorDisk, PBD.GroupControlDisposition.NoGroup)

-- A busy machine may let the note slip past the take: then the take is made again.
local region = nil
for attempt = 1, 3 do
	track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
	s:maybe_enable_record(false)
	s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
	wait_for("the transport to roll", 30, function() return s:transport_rolling() and s:actively_recording() end)
	ARDOUR.LuaAPI.usleep(50000)
	send({ 0x90, 60, 64 })
	ARDOUR.LuaAPI.usleep(100000)
	send({ 0x80, 60, 0 })
	ARDOUR.LuaAPI.usleep(100000 * attempt)
	s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
	wait_for("the transport to stop", 30, function() return not s:transport_rolling() end)
	s:disable_record(false, false)
	track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
	local waited = 0
	while not recorded() and waited < 5 do
		ARDOUR.LuaAPI.usleep(10000)
		waited = waited + 0.01
	end
	region = recorded()
	if region then break end
	say("take", attempt, "recorded no region; once more")
	s:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
end
track:input():disconnect_all(nil)
if not region then fail("the track recorded no region from the virtual keyboard in 3 takes") end
if region:isnil() then fail("the recorded region is not a MIDI region") end

-- The take starts 10 ms into the session, where the region's first event resets the
-- instrument (below); the notes' times count from there. The export starts at the
-- session's start: Ardour 7.3 does not play a region's events in the first samples of a
-- session's timeline (a CC at sample 1 was lost, at 100 it played), nor those in the first
-- samples of an export that starts later. So the WAV holds 10 ms before the take.
local start = 480
local tempo = Temporal.TempoMap.read()
local function beats(t) return tempo:quarters_at_sample(start + math.floor(t * rate + 0.5)) end
region:set_position(Temporal.timepos_t(0))
region:set_length(Temporal.timecnt_t(start + math.floor(seconds * rate)))
local model = region:midi_source(0):model()
local diff = model:new_note_diff_command("notes under test")
for note in ARDOUR.LuaAPI.note_list(model):iter() do diff:remove(note) end
for _, n in ipairs(notes) do
	local on = beats(n.on)
	diff:add(ARDOUR.LuaAPI.new_noteptr(0, on, beats(n.off) - on, n.key, n.vel)) -- on MIDI channel 1
end
model:apply_command(s, diff)

-- All sound off (CC 120) a millisecond before the take's start: the instrument plays the
-- take from one state however long the session ran, in real time, before the export. Not
-- at the take's start itself: a VST3 gets its controllers as parameter changes, which the
-- framework's VST3 side plays after the notes of the same frame, and the reset silenced
-- the first note.
local reset = region:control(Evoral.Parameter(ARDOUR.AutomationType.MidiCCAutomation, 0, 120), true)
if reset:isnil() then fail("the region gives no list for CC 120") end
reset:list():add(Temporal.timepos_t(start - 48), 0, false, false)
local placed = 0
for note in ARDOUR.LuaAPI.note_list(model):iter() do
	say("note", note:note(), "velocity", note:velocity(), "channel", note:channel() + 1, "at", note:time(), "for", note:length())
	placed = placed + 1
end
if placed ~= #notes then fail("the region holds " .. placed .. " notes, not " .. #notes) end
s:save_state("", false, false, false, false, false)

-- A test of that: the session may be asked to run on for a while before the export.
local idle = tonumber(os.getenv("VARLO_TAKE_IDLE") or "0") or 0
if idle > 0 then
	say("running", idle, "s before the export")
	ARDOUR.LuaAPI.usleep(math.floor(idle * 1000000))
end

-- Export the master bus from the session's start.
local export = s:simple_export()
if not export:set_preset(export_preset) then fail("no export preset " .. export_preset .. " in $XDG_CONFIG_HOME/ardour7/export") end
export:set_folder(folder)
export:set_name(file)
export:set_range(0, start + math.floor(seconds * rate))
if not export:check_outputs() then fail("the export has no outputs to write") end
if not export:run_export() then fail("the export failed") end
say("exported", wav)

-- Wireshark dissector for the KestroLib motion-capture protocol.
--
--   wireshark -X lua_script:kestro.lua capture.pcap
--   tshark -X lua_script:kestro.lua -r capture.pcap -Y kestro.frame.number \
--          -T fields -e kestro.frame.number -e kestro.frame.rigid_body_count
--
-- Or copy it into the personal Lua plugins folder (Help > About > Folders).
--
-- Every datagram holds one packet: a 16-bit message id, a 16-bit payload size
-- and the payload, all little-endian. Frames and description lists are not
-- self-describing: their layout depends on the host's protocol version, which
-- the dissector takes from the host's KST_HOST_INFO answer and applies to the
-- later packets from the same host address (a preference gives the version
-- for hosts whose host info is not in the capture). The same answer gives the
-- rate of the host's clock, which turns its clock stamps into seconds.
--
-- A packet that does not match its layout gets an expert-info error and is
-- shown as far as it goes; the dissector never throws. Every list is walked
-- through Cursor:each, which ends with the payload whatever its count says.

local kestro = Proto("kestro", "KestroLib motion capture")

-- ---------------------------------------------------------------------------
-- Message ids

local MSG = {
    CONNECT = 0, HOST_INFO = 1, COMMAND = 2, COMMAND_REPLY = 3, DESCRIPTIONS_REQUEST = 4, DESCRIPTIONS = 5,
    FRAME_REQUEST = 6, FRAME = 7, MESSAGESTRING = 8, KEEP_ALIVE = 10, ECHO_REQUEST = 12, ECHO_REPLY = 13,
    DISCOVERY = 14, UNRECOGNIZED_REQUEST = 100,
}
local message_names = {
    [0] = "KST_CONNECT", [1] = "KST_HOST_INFO", [2] = "KST_COMMAND", [3] = "KST_COMMAND_REPLY",
    [4] = "KST_DESCRIPTIONS_REQUEST", [5] = "KST_DESCRIPTIONS", [6] = "KST_FRAME_REQUEST", [7] = "KST_FRAME",
    [8] = "KST_MESSAGESTRING", [10] = "KST_KEEP_ALIVE", [12] = "KST_ECHO_REQUEST", [13] = "KST_ECHO_REPLY",
    [14] = "KST_DISCOVERY", [100] = "KST_UNRECOGNIZED_REQUEST",
}
local description_types = {
    [0] = "marker set", [1] = "rigid body", [2] = "skeleton", [3] = "force plate", [4] = "device",
}

-- Counts a frame may hold; the library refuses a frame beyond them.
local LIMIT = { marker_sets = 200, rigid_bodies = 1000, skeletons = 100, labeled_markers = 1000,
                force_plates = 8, devices = 8, body_markers = 20 }

-- Analog samples listed in a channel's summary line; all of them are items below it.
local SAMPLES_IN_SUMMARY = 8

-- ---------------------------------------------------------------------------
-- Fields

local F = {
    message_id = ProtoField.uint16("kestro.message_id", "Message", base.DEC, message_names),
    payload_size = ProtoField.uint16("kestro.payload_size", "Payload size (nDataBytes)", base.DEC),
    datagram_size = ProtoField.uint32("kestro.datagram_size", "Datagram size", base.DEC),
    trailing = ProtoField.bytes("kestro.trailing", "Bytes after the payload"),
    version = ProtoField.string("kestro.version", "Protocol version used"),

    app_name = ProtoField.stringz("kestro.identity.app_name", "Application"),
    app_version = ProtoField.string("kestro.identity.app_version", "Application version"),
    identity_protocol = ProtoField.string("kestro.identity.protocol_version", "Protocol version"),

    host_app = ProtoField.stringz("kestro.host.app_name", "Host application"),
    host_app_version = ProtoField.string("kestro.host.app_version", "Host application version"),
    host_protocol = ProtoField.string("kestro.host.protocol_version", "Host protocol version"),
    host_clock = ProtoField.uint64("kestro.host.clock_frequency", "Host clock (ticks per second)", base.DEC),
    host_data_port = ProtoField.uint16("kestro.host.data_port", "Data port", base.DEC),
    host_multicast = ProtoField.bool("kestro.host.multicast", "Streams by multicast"),
    host_group = ProtoField.ipv4("kestro.host.multicast_address", "Multicast group"),

    text = ProtoField.stringz("kestro.text", "Text"),
    reply = ProtoField.bytes("kestro.reply", "Reply bytes"),
    client_time = ProtoField.uint64("kestro.echo.client_timestamp", "Client timestamp", base.DEC),
    host_time = ProtoField.uint64("kestro.echo.host_timestamp", "Host timestamp", base.DEC),
    host_time_seconds = ProtoField.double("kestro.echo.host_seconds", "Host timestamp (s)"),

    frame_number = ProtoField.int32("kestro.frame.number", "Frame number", base.DEC),
    marker_set_count = ProtoField.int32("kestro.frame.marker_set_count", "Marker sets", base.DEC),
    unlabeled_count = ProtoField.int32("kestro.frame.unlabeled_marker_count", "Unlabeled markers", base.DEC),
    rigid_body_count = ProtoField.int32("kestro.frame.rigid_body_count", "Rigid bodies", base.DEC),
    skeleton_count = ProtoField.int32("kestro.frame.skeleton_count", "Skeletons", base.DEC),
    labeled_count = ProtoField.int32("kestro.frame.labeled_marker_count", "Labeled markers", base.DEC),
    force_plate_count = ProtoField.int32("kestro.frame.force_plate_count", "Force plates", base.DEC),
    device_count = ProtoField.int32("kestro.frame.device_count", "Devices", base.DEC),
    timecode = ProtoField.uint32("kestro.frame.timecode", "Timecode", base.HEX),
    subframe = ProtoField.uint32("kestro.frame.timecode_subframe", "Timecode subframe", base.DEC),
    timecode_text = ProtoField.string("kestro.frame.timecode_text", "Timecode (hh:mm:ss:ff.subframe)"),
    timestamp = ProtoField.double("kestro.frame.timestamp", "Timestamp (s)"),
    host_stamp = ProtoField.uint64("kestro.frame.host_clock", "Host clock timestamp", base.DEC),
    host_stamp_seconds = ProtoField.double("kestro.frame.host_clock_seconds", "Host clock timestamp (s)"),
    frame_params = ProtoField.uint16("kestro.frame.params", "Frame flags", base.HEX),
    skipped = ProtoField.bytes("kestro.skipped", "Unused bytes"),

    name = ProtoField.stringz("kestro.name", "Name"),
    set_marker_count = ProtoField.int32("kestro.marker_set.marker_count", "Markers", base.DEC),
    x = ProtoField.float("kestro.x", "x"),
    y = ProtoField.float("kestro.y", "y"),
    z = ProtoField.float("kestro.z", "z"),
    qx = ProtoField.float("kestro.rigid_body.qx", "qx"),
    qy = ProtoField.float("kestro.rigid_body.qy", "qy"),
    qz = ProtoField.float("kestro.rigid_body.qz", "qz"),
    qw = ProtoField.float("kestro.rigid_body.qw", "qw"),
    rigid_body_id = ProtoField.int32("kestro.rigid_body.id", "Rigid body id", base.DEC),
    body_marker_count = ProtoField.int32("kestro.rigid_body.marker_count", "Markers", base.DEC),
    mean_error = ProtoField.float("kestro.rigid_body.mean_error", "Mean error"),
    tracked = ProtoField.bool("kestro.rigid_body.tracked", "Tracked"),
    params = ProtoField.uint16("kestro.params", "Flags", base.HEX),
    skeleton_id = ProtoField.int32("kestro.skeleton.id", "Skeleton id", base.DEC),
    bone_count = ProtoField.int32("kestro.skeleton.bone_count", "Bones", base.DEC),
    bone_skeleton = ProtoField.int32("kestro.bone.skeleton_id", "Skeleton (upper 16 bits)", base.DEC),
    bone_id = ProtoField.int32("kestro.bone.id", "Bone (lower 16 bits)", base.DEC),
    marker_size = ProtoField.float("kestro.marker.size", "Size"),
    residual = ProtoField.float("kestro.marker.residual", "Residual"),
    marker_id = ProtoField.int32("kestro.marker.id", "Marker id", base.DEC),
    force_plate_id = ProtoField.int32("kestro.force_plate.id", "Force plate id", base.DEC),
    device_id = ProtoField.int32("kestro.device.id", "Device id", base.DEC),
    channel_count = ProtoField.int32("kestro.analog.channel_count", "Channels", base.DEC),
    frame_count = ProtoField.int32("kestro.analog.frame_count", "Samples", base.DEC),
    value = ProtoField.float("kestro.analog.value", "Value"),

    description_count = ProtoField.int32("kestro.descriptions.count", "Descriptions", base.DEC),
    description_type = ProtoField.int32("kestro.description.type", "Type", base.DEC, description_types),
    description_name = ProtoField.stringz("kestro.description.name", "Name"),
    description_id = ProtoField.int32("kestro.description.id", "Id", base.DEC),
    parent_id = ProtoField.int32("kestro.description.parent_id", "Parent id", base.DEC),
    description_marker_count = ProtoField.int32("kestro.description.marker_count", "Markers", base.DEC),
    marker_name = ProtoField.stringz("kestro.description.marker_name", "Marker name"),
    label = ProtoField.int32("kestro.description.marker_label", "Marker label", base.DEC),
    description_bone_count = ProtoField.int32("kestro.description.bone_count", "Bones", base.DEC),
    serial = ProtoField.stringz("kestro.description.serial", "Serial number"),
    plate_floats = ProtoField.bytes("kestro.description.plate_geometry",
                                    "Geometry, calibration matrix and corners (161 floats)"),
    plate_type = ProtoField.int32("kestro.description.plate_type", "Plate type", base.DEC),
    device_type = ProtoField.int32("kestro.description.device_type", "Device type", base.DEC),
    channel_data_type = ProtoField.int32("kestro.description.channel_data_type", "Channel data type", base.DEC),
    description_channel_count = ProtoField.int32("kestro.description.channel_count", "Channels", base.DEC),
    channel_name = ProtoField.stringz("kestro.description.channel_name", "Channel name"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
kestro.fields = field_list

local E = {
    malformed = ProtoExpert.new("kestro.malformed", "Malformed packet", expert.group.MALFORMED,
                                expert.severity.ERROR),
    size = ProtoExpert.new("kestro.size_mismatch", "Payload size and datagram disagree", expert.group.MALFORMED,
                           expert.severity.WARN),
    version = ProtoExpert.new("kestro.version_guessed", "Protocol version from the preference",
                              expert.group.ASSUMPTION, expert.severity.NOTE),
}
kestro.experts = { E.malformed, E.size, E.version }

-- ---------------------------------------------------------------------------
-- Preferences

kestro.prefs.command_port = Pref.uint("Command port", 1510, "The host's command port")
kestro.prefs.data_port = Pref.uint("Data port", 1511, "The multicast data port")
kestro.prefs.default_version = Pref.string("Default protocol version", "3.1",
    "Layout of frames and descriptions from hosts whose KST_HOST_INFO is not in the capture (major.minor)")
kestro.prefs.heuristic = Pref.bool("Find packets on other ports", true,
    "Also take UDP datagrams on other ports whose header fits (known message id, exact size)")

-- ---------------------------------------------------------------------------
-- What each host said about itself

-- host address -> list of { number, major, minor, clock }, in packet order;
-- clock is the host's ticks per second, nil when its host info did not say.
local host_infos = {}

function kestro.init()
    host_infos = {}
end

-- The position of the last entry of `list` at or before packet `number` (0: none).
local function last_at_or_before(list, number)
    local lo, hi = 0, #list
    while lo < hi do
        local mid = math.floor((lo + hi + 1) / 2)
        if list[mid].number <= number then lo = mid else hi = mid - 1 end
    end
    return lo
end

-- Wireshark dissects packets again in any order (tshark in order, once), so
-- an entry is inserted in its place, and only once.
local function note_host_info(host, number, major, minor, clock)
    local list = host_infos[host]
    if not list then
        list = {}
        host_infos[host] = list
    end
    local at = last_at_or_before(list, number)
    if at > 0 and list[at].number == number then return end
    table.insert(list, at + 1, { number = number, major = major, minor = minor, clock = clock })
end

local function default_version()
    local major, minor = string.match(kestro.prefs.default_version, "^%s*(%d+)%.(%d+)%s*$")
    if not major then return 3, 1 end
    return tonumber(major), tonumber(minor)
end

-- The newest host info from `host` at or before packet `number`: the protocol
-- version (and whether it came from the preference instead) and the clock rate.
local function host_info_for(host, number)
    local list = host_infos[host] or {}
    local found = list[last_at_or_before(list, number)]
    if found then return { major = found.major, minor = found.minor, clock = found.clock }, false end
    local major, minor = default_version()
    return { major = major, minor = minor }, true
end

local function at_least(v, a, b)
    return v.major > a or (v.major == a and v.minor >= b)
end

-- ---------------------------------------------------------------------------
-- Presentation

-- The packed timecode: hours, minutes, seconds and frames, one byte each from the top.
local function timecode_text(tc, subframe)
    return string.format("%02d:%02d:%02d:%02d.%d", math.floor(tc / 16777216), math.floor(tc / 65536) % 256,
                         math.floor(tc / 256) % 256, tc % 256, subframe)
end

-- A packed id: the upper 16 bits (sign-extended) and the lower 16 bits.
local function split_id(id)
    return math.floor(id / 65536), id % 65536
end

local function sample_text(values, count)
    local shown = {}
    for i = 1, math.min(#values, SAMPLES_IN_SUMMARY) do shown[i] = string.format("%.6g", values[i]) end
    local text = table.concat(shown, ", ")
    if count > SAMPLES_IN_SUMMARY then text = text .. ", ..." end
    return string.format("%d samples%s%s", count, count > 0 and ": " or "", text)
end

local function version_text(r)
    return string.format("%d.%d.%d.%d", r(0, 1):uint(), r(1, 1):uint(), r(2, 1):uint(), r(3, 1):uint())
end

-- A host clock stamp of range `r` under `item`, in seconds too when the rate is known.
local function add_seconds(item, field, r, clock)
    if not clock then
        item:append_text(" (seconds need the clock rate of a 279-byte KST_HOST_INFO from this host)")
        return
    end
    local seconds = r:le_uint64():tonumber() / clock
    item:append_text(string.format(" (%.9f s)", seconds))
    item:add(field, r, seconds):set_generated()
end

-- ---------------------------------------------------------------------------
-- A cursor that checks every read against the bytes of the payload. On the
-- first read that does not fit it records why (and at which item) and every
-- later read fails.

local Cursor = {}
Cursor.__index = Cursor

local function new_cursor(tvb, offset, limit)
    return setmetatable({ tvb = tvb, pos = offset, limit = limit, err = nil, err_item = nil }, Cursor)
end

function Cursor:ok()
    return self.err == nil
end

function Cursor:left()
    return self.limit - self.pos
end

function Cursor:fail(why, item)
    if not self.err then
        self.err = why
        self.err_item = item
    end
    return nil
end

function Cursor:take(n, what)
    if self.err then return nil end
    if n < 0 or self:left() < n then
        return self:fail(string.format("%s: %d bytes needed at offset %d, %d left", what, n, self.pos, self:left()))
    end
    local r = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return r
end

-- Adds a little-endian field of `n` bytes; returns the range and the item (or nil).
function Cursor:add(tree, field, n, what)
    local r = self:take(n, what)
    if not r then return nil end
    return r, tree:add_le(field, r)
end

function Cursor:int32(tree, field, what)
    local r, item = self:add(tree, field, 4, what)
    if not r then return nil end
    return r:le_int(), item
end

-- A NUL-terminated string inside the payload; returns its text and item.
-- The NUL is looked for in chunks, so a long run without one costs little
-- and a short string does not copy the rest of the payload.
function Cursor:string(tree, field, what)
    if self.err then return nil end
    local from = self.pos
    while from < self.limit do
        local chunk = self.tvb:raw(from, math.min(256, self.limit - from))
        local nul = string.find(chunk, "\0", 1, true)
        if nul then
            local r = self.tvb(self.pos, from + nul - self.pos)
            self.pos = from + nul
            return r:stringz(), tree:add(field, r)
        end
        from = from + #chunk
    end
    return self:fail(what .. ": no terminating NUL inside the payload")
end

-- A count that must lie in 0..limit (or be at least 0); returns it and its item.
function Cursor:count(tree, field, limit, what)
    local offset = self.pos
    local n, item = self:int32(tree, field, what)
    if n == nil then return nil end
    if n < 0 or (limit and n > limit) then
        local range = limit and string.format("out of range (0..%d)", limit) or "negative"
        self:fail(string.format("%s %d at offset %d is %s", what, n, offset, range), item)
        self.err_is_count = true
        return nil
    end
    return n, item
end

-- The indices 1..n of a list of `n` elements that take at least `least` bytes
-- each (n and its `item` from Cursor:count), for a generic for. The loop ends
-- at the first failed read and where the bytes left cannot hold another
-- element, so no count, however large, makes it outlive the payload. A list
-- that the payload ends inside fails the cursor at its count's item, also when
-- the read that ran out was inside an element; a failed count deeper down
-- stays the one reported. A body may break out only while the cursor is ok.
function Cursor:each(n, item, least, what)
    local i = 0
    local short = n ~= nil and n * least > self:left()
    return function()
        if n == nil then return nil end
        if not self.err and i < n and self:left() >= least then
            i = i + 1
            return i
        end
        if (short or (not self.err and i < n)) and not self.err_is_count then
            local complete = self.err and i - 1 or i
            self.err = string.format("%s %d, but the payload ends after %d of them", what, n, complete)
            self.err_item = item
            self.err_is_count = true
        end
        return nil
    end
end

-- Three floats x, y, z under `tree`; returns their range (or nil).
function Cursor:xyz(tree, what)
    local r = self:take(12, what)
    if r then
        tree:add_le(F.x, r(0, 4))
        tree:add_le(F.y, r(4, 4))
        tree:add_le(F.z, r(8, 4))
    end
    return r
end

local function xyz_text(r)
    return string.format("(%.4f, %.4f, %.4f)", r(0, 4):le_float(), r(4, 4):le_float(), r(8, 4):le_float())
end

-- Starts the subtree of one element at the cursor; close() sets its length
-- and, when everything in it was read, appends `summary()`.
function Cursor:open(tree, label)
    local start = self.pos
    local t = tree:add(self.tvb(self.pos, 0), label)
    local c = self
    return t, function(summary)
        t:set_len(c.pos - start)
        if c:ok() and summary then t:append_text(summary()) end
    end
end

-- Positions of `n` markers, three floats each, shown as one item per marker.
function Cursor:positions(tree, n, item, label, what)
    for i in self:each(n, item, 12, what) do
        local t, close = self:open(tree, label .. " " .. i)
        local r = self:xyz(t, what)
        close(function() return ": " .. xyz_text(r) end)
    end
end

-- ---------------------------------------------------------------------------
-- Frames

-- The smallest rigid body of a version (the library checks bone counts by it).
local function min_rigid_body_bytes(v)
    local n = 4 + 12 + 16 + 4
    if not at_least(v, 3, 0) then n = n + 4 end
    if at_least(v, 2, 6) then n = n + 2 end
    return n
end

local function labeled_marker_bytes(v)
    if at_least(v, 3, 0) then return 26 end
    if at_least(v, 2, 6) then return 22 end
    return 20
end

local function rigid_body(c, tree, v, label, is_bone)
    local t, close = c:open(tree, label)
    local id, id_item = c:int32(t, F.rigid_body_id, "rigid body id")
    local id_text = id and tostring(id)
    if id and is_bone then
        local skeleton, bone = split_id(id)
        local r = c.tvb(c.pos - 4, 4)
        id_item:add(F.bone_skeleton, r, skeleton):set_generated()
        id_item:add(F.bone_id, r, bone):set_generated()
        id_item:append_text(string.format(" (skeleton %d, bone %d)", skeleton, bone))
        id_text = string.format("%d (skeleton %d, bone %d)", id, skeleton, bone)
    end
    local p = c:xyz(t, "position")
    c:add(t, F.qx, 4, "orientation")
    c:add(t, F.qy, 4, "orientation")
    c:add(t, F.qz, 4, "orientation")
    c:add(t, F.qw, 4, "orientation")
    if not at_least(v, 3, 0) then
        local what = "rigid body marker count"
        local n, item = c:count(t, F.body_marker_count, LIMIT.body_markers, what)
        c:positions(t, n, item, "Marker", what)
        if v.major == 2 then
            for _ in c:each(n, item, 4, what) do c:add(t, F.marker_id, 4, "marker ids") end
            for _ in c:each(n, item, 4, what) do c:add(t, F.marker_size, 4, "marker sizes") end
        end
    end
    c:add(t, F.mean_error, 4, "mean error")
    local tracked
    if at_least(v, 2, 6) then
        local r = c:add(t, F.params, 2, "rigid body flags")
        if r then
            tracked = r:le_uint() % 2 == 1
            t:add(F.tracked, r, tracked)
        end
    end
    close(function()
        local text = string.format(": id %s, position %s", id_text, xyz_text(p))
        if tracked ~= nil then text = text .. (tracked and ", tracked" or ", not tracked") end
        return text
    end)
end

local function analog_block(c, tree, kind, index, id_field)
    local t, close = c:open(tree, string.format("%s %d", kind, index))
    local id = c:int32(t, id_field, kind .. " id")
    local what = kind .. " channel count"
    local channels, item = c:count(t, F.channel_count, nil, what)
    for ch in c:each(channels, item, 4, what) do
        local ct, close_channel = c:open(t, "Channel " .. ch)
        local samples, samples_item = c:count(ct, F.frame_count, nil, "analog sample count")
        local values = {}
        for _ in c:each(samples, samples_item, 4, "analog sample count") do
            local r = c:add(ct, F.value, 4, "analog samples")
            if r then values[#values + 1] = r:le_float() end
        end
        close_channel(function() return ": " .. sample_text(values, samples) end)
    end
    close(function() return string.format(": id %d, %d channels", id, channels) end)
end

local function dissect_frame(c, tree, v, pinfo)
    local number = c:int32(tree, F.frame_number, "frame number")
    local what = "marker set count"
    local sets, item = c:count(tree, F.marker_set_count, LIMIT.marker_sets, what)
    -- Each marker set is at least its name's NUL and its marker count.
    for i in c:each(sets, item, 5, what) do
        local t, close = c:open(tree, "Marker set " .. i)
        local name = c:string(t, F.name, "marker set name")
        local n, n_item = c:count(t, F.set_marker_count, nil, "marker set marker count")
        c:positions(t, n, n_item, "Marker", "marker set marker count")
        close(function() return string.format(": %s, %d markers", name, n) end)
    end
    local unlabeled, u_item = c:count(tree, F.unlabeled_count, nil, "unlabeled marker count")
    if unlabeled and unlabeled > 0 then
        local t, close = c:open(tree, "Unlabeled marker positions")
        c:positions(t, unlabeled, u_item, "Marker", "unlabeled marker count")
        close()
    end
    what = "rigid body count"
    local bodies, b_item = c:count(tree, F.rigid_body_count, LIMIT.rigid_bodies, what)
    for i in c:each(bodies, b_item, min_rigid_body_bytes(v), what) do
        rigid_body(c, tree, v, "Rigid body " .. i, false)
    end
    if at_least(v, 2, 1) then
        what = "skeleton count"
        local skeletons, s_item = c:count(tree, F.skeleton_count, LIMIT.skeletons, what)
        for i in c:each(skeletons, s_item, 8, what) do
            local t, close = c:open(tree, "Skeleton " .. i)
            local id = c:int32(t, F.skeleton_id, "skeleton id")
            local bones, bones_item = c:count(t, F.bone_count, nil, "skeleton bone count")
            for b in c:each(bones, bones_item, min_rigid_body_bytes(v), "skeleton bone count") do
                rigid_body(c, t, v, "Bone " .. b, true)
            end
            close(function() return string.format(": id %d, %d bones", id, bones) end)
        end
    end
    if at_least(v, 2, 3) then
        what = "labeled marker count"
        local labeled, l_item = c:count(tree, F.labeled_count, LIMIT.labeled_markers, what)
        for i in c:each(labeled, l_item, labeled_marker_bytes(v), what) do
            local t, close = c:open(tree, "Labeled marker " .. i)
            local id = c:int32(t, F.marker_id, "labeled marker id")
            local p = c:xyz(t, "labeled marker position")
            c:add(t, F.marker_size, 4, "labeled marker size")
            if at_least(v, 2, 6) then c:add(t, F.params, 2, "labeled marker flags") end
            if at_least(v, 3, 0) then c:add(t, F.residual, 4, "labeled marker residual") end
            close(function() return string.format(": id %d, position %s", id, xyz_text(p)) end)
        end
    end
    if at_least(v, 2, 9) then
        what = "force plate count"
        local plates, p_item = c:count(tree, F.force_plate_count, LIMIT.force_plates, what)
        for i in c:each(plates, p_item, 8, what) do analog_block(c, tree, "Force plate", i, F.force_plate_id) end
    end
    if v.major >= 3 then
        what = "device count"
        local devices, d_item = c:count(tree, F.device_count, LIMIT.devices, what)
        for i in c:each(devices, d_item, 8, what) do analog_block(c, tree, "Device", i, F.device_id) end
    end
    if not at_least(v, 3, 0) then c:add(tree, F.skipped, 4, "bytes before the timecode") end
    local tc, tc_item = c:add(tree, F.timecode, 4, "timecode")
    local sub = c:add(tree, F.subframe, 4, "timecode subframe")
    local tc_text
    if sub then
        tc_text = timecode_text(tc:le_uint(), sub:le_uint())
        tc_item:append_text(" (" .. tc_text .. ")")
        tree:add(F.timecode_text, c.tvb(c.pos - 8, 8), tc_text):set_generated()
    end
    if at_least(v, 2, 7) then
        c:add(tree, F.timestamp, 8, "timestamp")
    else
        c:add(tree, F.skipped, 4, "timestamp")
    end
    if at_least(v, 3, 0) then
        for k = 1, 3 do
            local r, stamp = c:add(tree, F.host_stamp, 8, "host clock timestamps")
            if r then
                stamp:set_text(string.format("Host clock timestamp %d: %s ticks", k, tostring(r:le_uint64())))
                add_seconds(stamp, F.host_stamp_seconds, r, v.clock)
            end
        end
    end
    c:add(tree, F.frame_params, 2, "frame flags")
    -- Four closing bytes follow; the library does not read them.
    if c:ok() and c:left() >= 4 then c:add(tree, F.skipped, 4, "closing bytes") end
    if number then
        pinfo.cols.info:append(string.format(" %d", number))
        if bodies then pinfo.cols.info:append(string.format(", %d rigid bodies", bodies)) end
        if tc_text then pinfo.cols.info:append(", timecode " .. tc_text) end
    end
end

-- ---------------------------------------------------------------------------
-- Descriptions

-- The smallest rigid body block of a version (the library checks bone counts by it).
local function min_rigid_body_description_bytes(v)
    local n = 4 + 4 + 12
    if v.major >= 2 then n = n + 1 end
    if v.major >= 3 then n = n + 4 end
    return n
end

-- One rigid body block; returns its summary (name and ids) once read whole.
local function rigid_body_description(c, tree, v, label)
    local t, close = c:open(tree, label)
    local name
    if v.major >= 2 then name = c:string(t, F.description_name, "rigid body name") end
    local id = c:int32(t, F.description_id, "rigid body id")
    local parent = c:int32(t, F.parent_id, "parent id")
    c:xyz(t, "offset")
    local markers
    if v.major >= 3 then
        local what = "rigid body marker count"
        local n, item = c:count(t, F.description_marker_count, nil, what)
        markers = n
        c:positions(t, n, item, "Marker", what)
        for _ in c:each(n, item, 4, what) do c:add(t, F.label, 4, "marker labels") end
    end
    local summary
    close(function()
        summary = string.format("%sid %d, parent %d", name and (name .. ", ") or "", id, parent)
        if markers then summary = summary .. string.format(", %d markers", markers) end
        return ": " .. summary
    end)
    return summary
end

local function channel_names(c, tree)
    local n, item = c:count(tree, F.description_channel_count, nil, "channel count")
    for _ in c:each(n, item, 1, "channel count") do c:string(tree, F.channel_name, "channel name") end
    return n
end

-- The body of one description of a known type; returns a function that
-- summarises it, called only once all of it was read.
local describe = {
    [0] = function(c, t)
        local name = c:string(t, F.description_name, "marker set name")
        local n, item = c:count(t, F.description_marker_count, nil, "marker name count")
        for _ in c:each(n, item, 1, "marker name count") do c:string(t, F.marker_name, "marker name") end
        return function() return string.format("%s, %d markers", name, n) end
    end,
    [1] = function(c, t, v)
        local summary = rigid_body_description(c, t, v, "Rigid body")
        return function() return summary end
    end,
    [2] = function(c, t, v)
        local name = c:string(t, F.description_name, "skeleton name")
        local id = c:int32(t, F.description_id, "skeleton id")
        local bones, item = c:count(t, F.description_bone_count, nil, "skeleton bone count")
        for b in c:each(bones, item, min_rigid_body_description_bytes(v), "skeleton bone count") do
            rigid_body_description(c, t, v, "Bone " .. b)
        end
        return function() return string.format("%s, id %d, %d bones", name, id, bones) end
    end,
    [3] = function(c, t)
        local id = c:int32(t, F.description_id, "force plate id")
        local serial = c:string(t, F.serial, "force plate serial number")
        c:add(t, F.plate_floats, (5 + 144 + 12) * 4, "force plate geometry, matrix and corners")
        c:add(t, F.plate_type, 4, "plate type")
        c:add(t, F.channel_data_type, 4, "channel data type")
        local channels = channel_names(c, t)
        return function() return string.format("serial %s, id %d, %d channels", serial, id, channels) end
    end,
    [4] = function(c, t)
        local id = c:int32(t, F.description_id, "device id")
        local name = c:string(t, F.description_name, "device name")
        local serial = c:string(t, F.serial, "device serial number")
        c:add(t, F.device_type, 4, "device type")
        c:add(t, F.channel_data_type, 4, "channel data type")
        local channels = channel_names(c, t)
        return function() return string.format("%s, serial %s, id %d, %d channels", name, serial, id, channels) end
    end,
}

local function dissect_descriptions(c, tree, v, pinfo)
    local what = "description count"
    local count, count_item = c:count(tree, F.description_count, nil, what)
    for i in c:each(count, count_item, 4, what) do
        local t, close = c:open(tree, "Description " .. i)
        local kind = c:int32(t, F.description_type, "description type")
        if kind ~= nil and not describe[kind] then
            -- Nothing says how long an unknown description is, so the rest
            -- of the list cannot be found (the library stops there too).
            t:append_text(string.format(": unknown type %d; the rest of the list cannot be read", kind))
            close()
            break
        end
        local summary = kind ~= nil and describe[kind](c, t, v)
        close(function() return string.format(" (%s): %s", description_types[kind], summary()) end)
    end
    if count then pinfo.cols.info:append(string.format(", %d descriptions", count)) end
end

-- ---------------------------------------------------------------------------
-- One packet

local function dissect_packet(tvb, pinfo, root)
    local length = tvb:len()
    pinfo.cols.protocol = "KESTRO"
    local tree = root:add(kestro, tvb(), "KestroLib motion capture")
    if length < 4 then
        tree:add_proto_expert_info(E.malformed, string.format("%d bytes: shorter than the 4-byte packet header", length))
        pinfo.cols.info = "Malformed (short header)"
        return length
    end
    local id = tvb(0, 2):le_uint()
    local size = tvb(2, 2):le_uint()
    tree:add_le(F.message_id, tvb(0, 2))
    local size_item = tree:add_le(F.payload_size, tvb(2, 2))
    tree:add(F.datagram_size, tvb(), length):set_generated()
    pinfo.cols.info = message_names[id] or string.format("Unknown message %d", id)
    tree:append_text(string.format(", %s, %d payload bytes", message_names[id] or ("message " .. id), size))
    local limit = length
    if size > length - 4 then
        size_item:add_proto_expert_info(E.malformed,
            string.format("payload size %d but only %d bytes follow the header", size, length - 4))
    else
        limit = 4 + size
        if limit < length then
            tree:add(F.trailing, tvb(limit, length - limit))
            size_item:add_proto_expert_info(E.size,
                string.format("%d bytes follow the %d-byte payload", length - limit, size))
        end
    end

    local host = tostring(pinfo.src)
    local c = new_cursor(tvb, 4, limit)
    local body = tree
    if id == MSG.CONNECT or id == MSG.KEEP_ALIVE or id == MSG.DISCOVERY then
        local name = c:string(body, F.app_name, "application name") -- fixed 256-byte field, NUL inside
        c.pos = 4
        if c:take(256, "application name") then
            local r = c:take(4, "application version")
            if r then body:add(F.app_version, r, version_text(r)) end
            r = c:take(4, "protocol version")
            if r then body:add(F.identity_protocol, r, version_text(r)) end
        end
        if name then pinfo.cols.info:append(": " .. name) end
    elseif id == MSG.HOST_INFO then
        local name = c:string(body, F.host_app, "host application name")
        c.pos = 4
        c:take(256, "host application name")
        local r = c:take(4, "host application version")
        if r then body:add(F.host_app_version, r, version_text(r)) end
        local protocol = c:take(4, "host protocol version")
        local clock
        if protocol then body:add(F.host_protocol, protocol, version_text(protocol)) end
        -- The connection fields count only in a host info of exactly 279 bytes.
        if c:ok() and size == 279 then
            local f = c:add(body, F.host_clock, 8, "clock frequency")
            if f and f:le_uint64():tonumber() > 0 then clock = f:le_uint64():tonumber() end
            c:add(body, F.host_data_port, 2, "data port")
            local m = c:take(1, "multicast flag")
            if m then body:add(F.host_multicast, m, m:uint() ~= 0) end
            -- The group's bytes stand in network order, as the host stores them.
            local g = c:take(4, "multicast group")
            if g then body:add(F.host_group, g) end
        end
        if protocol then
            local major, minor = protocol(0, 1):uint(), protocol(1, 1):uint()
            note_host_info(host, pinfo.number, major, minor, clock)
            pinfo.cols.info:append(string.format(": %s, protocol %d.%d", name or "?", major, minor))
        end
    elseif id == MSG.COMMAND or id == MSG.MESSAGESTRING then
        local text = c:string(body, F.text, "text")
        if text then pinfo.cols.info:append(": " .. text) end
    elseif id == MSG.COMMAND_REPLY then
        if size > 0 then c:add(body, F.reply, size, "reply") end
    elseif id == MSG.ECHO_REQUEST then
        c:add(body, F.client_time, 8, "client timestamp")
    elseif id == MSG.ECHO_REPLY then
        c:add(body, F.client_time, 8, "client timestamp")
        local r, item = c:add(body, F.host_time, 8, "host timestamp")
        if r then add_seconds(item, F.host_time_seconds, r, host_info_for(host, pinfo.number).clock) end
    elseif id == MSG.FRAME or id == MSG.DESCRIPTIONS then
        local v, guessed = host_info_for(host, pinfo.number)
        local vi = body:add(F.version, tvb(0, 0), string.format("%d.%d", v.major, v.minor))
        vi:set_generated()
        if guessed then
            vi:add_proto_expert_info(E.version, string.format(
                "no KST_HOST_INFO from %s before this packet; read as protocol %d.%d", host, v.major, v.minor))
        end
        if id == MSG.FRAME then
            dissect_frame(c, body, v, pinfo)
        else
            dissect_descriptions(c, body, v, pinfo)
        end
    end
    if c.err then
        (c.err_item or body):add_proto_expert_info(E.malformed, c.err)
        pinfo.cols.info:append(" [Malformed: " .. c.err .. "]")
    end
    return length
end

-- Whatever the bytes, an error becomes an expert item, never an exception.
local function dissect_safely(tvb, pinfo, root)
    local ok, result = pcall(dissect_packet, tvb, pinfo, root)
    if ok then return result end
    root:add_proto_expert_info(E.malformed, "dissector error: " .. tostring(result))
    return tvb:len()
end

kestro.dissector = dissect_safely

-- UDP datagrams on other ports (ephemeral ports, unicast streams) whose
-- header fits exactly: a known message id and a payload size that matches.
local function heuristic(tvb, pinfo, root)
    if not kestro.prefs.heuristic or tvb:len() < 4 then return false end
    local id = tvb(0, 2):le_uint()
    if not message_names[id] or tvb(2, 2):le_uint() ~= tvb:len() - 4 then return false end
    dissect_safely(tvb, pinfo, root)
    return true
end
kestro:register_heuristic("udp", heuristic)

local registered = {}
local function register_ports()
    local udp = DissectorTable.get("udp.port")
    for _, port in ipairs(registered) do udp:remove(port, kestro) end
    registered = { kestro.prefs.command_port, kestro.prefs.data_port }
    for _, port in ipairs(registered) do udp:add(port, kestro) end
end

function kestro.prefs_changed()
    register_ports()
end

register_ports()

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
-- for hosts whose host info is not in the capture). A packet that does not
-- match its layout gets an expert-info error; the dissector never throws.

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
    timestamp = ProtoField.double("kestro.frame.timestamp", "Timestamp (s)"),
    host_stamp = ProtoField.uint64("kestro.frame.host_clock", "Host clock timestamp", base.DEC),
    frame_params = ProtoField.uint16("kestro.frame.params", "Frame flags", base.HEX),
    skipped = ProtoField.bytes("kestro.skipped", "Unused bytes"),

    name = ProtoField.stringz("kestro.name", "Name"),
    id = ProtoField.int32("kestro.id", "Id", base.DEC),
    count = ProtoField.int32("kestro.count", "Count", base.DEC),
    x = ProtoField.float("kestro.x", "x"),
    y = ProtoField.float("kestro.y", "y"),
    z = ProtoField.float("kestro.z", "z"),
    qx = ProtoField.float("kestro.rigid_body.qx", "qx"),
    qy = ProtoField.float("kestro.rigid_body.qy", "qy"),
    qz = ProtoField.float("kestro.rigid_body.qz", "qz"),
    qw = ProtoField.float("kestro.rigid_body.qw", "qw"),
    rigid_body_id = ProtoField.int32("kestro.rigid_body.id", "Rigid body id", base.DEC),
    mean_error = ProtoField.float("kestro.rigid_body.mean_error", "Mean error"),
    tracked = ProtoField.bool("kestro.rigid_body.tracked", "Tracked"),
    params = ProtoField.uint16("kestro.params", "Flags", base.HEX),
    marker_size = ProtoField.float("kestro.marker.size", "Size"),
    residual = ProtoField.float("kestro.marker.residual", "Residual"),
    marker_id = ProtoField.int32("kestro.marker.id", "Marker id", base.DEC),
    frame_count = ProtoField.int32("kestro.analog.frame_count", "Samples", base.DEC),
    value = ProtoField.float("kestro.analog.value", "Value"),
    floats = ProtoField.bytes("kestro.floats", "Values"),

    description_count = ProtoField.int32("kestro.descriptions.count", "Descriptions", base.DEC),
    description_type = ProtoField.int32("kestro.description.type", "Type", base.DEC, description_types),
    description_name = ProtoField.stringz("kestro.description.name", "Name"),
    parent_id = ProtoField.int32("kestro.description.parent_id", "Parent id", base.DEC),
    member_name = ProtoField.stringz("kestro.description.member_name", "Member name"),
    serial = ProtoField.stringz("kestro.description.serial", "Serial number"),
    label = ProtoField.int32("kestro.description.marker_label", "Marker label", base.DEC),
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
-- Protocol versions per host

-- host address -> list of { packet number, major, minor }, in packet order.
local host_versions = {}

function kestro.init()
    host_versions = {}
end

local function note_version(host, number, major, minor)
    local list = host_versions[host]
    if not list then
        list = {}
        host_versions[host] = list
    end
    for _, v in ipairs(list) do
        if v.number == number then return end
    end
    list[#list + 1] = { number = number, major = major, minor = minor }
    table.sort(list, function(a, b) return a.number < b.number end)
end

local function default_version()
    local major, minor = string.match(kestro.prefs.default_version, "^%s*(%d+)%.(%d+)%s*$")
    if not major then return 3, 1 end
    return tonumber(major), tonumber(minor)
end

-- The version of the newest host info from `host` at or before packet `number`.
local function version_for(host, number)
    local found
    for _, v in ipairs(host_versions[host] or {}) do
        if v.number <= number then found = v end
    end
    if found then return found.major, found.minor, false end
    local major, minor = default_version()
    return major, minor, true
end

local function at_least(v, a, b)
    return v.major > a or (v.major == a and v.minor >= b)
end

-- ---------------------------------------------------------------------------
-- A cursor that checks every read against the bytes of the payload. On the
-- first read that does not fit it records why and every later read fails.

local Cursor = {}
Cursor.__index = Cursor

local function new_cursor(tvb, offset, limit)
    return setmetatable({ tvb = tvb, pos = offset, limit = limit, err = nil }, Cursor)
end

function Cursor:ok()
    return self.err == nil
end

function Cursor:fail(why)
    if not self.err then self.err = why end
    return nil
end

function Cursor:take(n, what)
    if self.err then return nil end
    if n < 0 or self.limit - self.pos < n then
        return self:fail(string.format("%s: %d bytes needed at offset %d, %d left", what, n, self.pos,
                                       self.limit - self.pos))
    end
    local r = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return r
end

-- Adds a little-endian field of `n` bytes; returns the range (or nil).
function Cursor:add(tree, field, n, what)
    local r = self:take(n, what)
    if r then tree:add_le(field, r) end
    return r
end

function Cursor:int32(tree, field, what)
    local r = self:add(tree, field, 4, what)
    return r and r:le_int() or nil
end

-- A NUL-terminated string inside the payload.
function Cursor:string(tree, field, what)
    if self.err then return nil end
    local last = self.limit - 1
    for i = self.pos, last do
        if self.tvb(i, 1):uint() == 0 then
            local r = self.tvb(self.pos, i - self.pos + 1)
            self.pos = i + 1
            tree:add(field, r)
            return r:stringz()
        end
    end
    return self:fail(what .. ": no terminating NUL inside the payload")
end

-- A count that must lie in 0..limit.
function Cursor:count(tree, field, limit, what)
    local offset = self.pos
    local n = self:int32(tree, field, what)
    if n == nil then return nil end
    if n < 0 or (limit and n > limit) then
        return self:fail(string.format("%s %d out of range (0..%s) at offset %d", what, n,
                                       limit and tostring(limit) or "", offset))
    end
    return n
end

-- Positions of `n` markers, three floats each, shown as one item per marker.
function Cursor:positions(tree, n, label)
    for i = 1, n do
        local r = self:take(12, label)
        if not r then return end
        local t = tree:add(r, string.format("%s %d: (%.4f, %.4f, %.4f)", label, i, r(0, 4):le_float(),
                                                   r(4, 4):le_float(), r(8, 4):le_float()))
        t:add_le(F.x, r(0, 4))
        t:add_le(F.y, r(4, 4))
        t:add_le(F.z, r(8, 4))
    end
end

local function version_text(r)
    return string.format("%d.%d.%d.%d", r(0, 1):uint(), r(1, 1):uint(), r(2, 1):uint(), r(3, 1):uint())
end

-- ---------------------------------------------------------------------------
-- Frames

local function rigid_body(c, tree, v, label)
    local start = c.pos
    local t = tree:add(c.tvb(c.pos, 0), label)
    local id = c:int32(t, F.rigid_body_id, "rigid body id")
    c:add(t, F.x, 4, "position")
    c:add(t, F.y, 4, "position")
    c:add(t, F.z, 4, "position")
    c:add(t, F.qx, 4, "orientation")
    c:add(t, F.qy, 4, "orientation")
    c:add(t, F.qz, 4, "orientation")
    c:add(t, F.qw, 4, "orientation")
    if not at_least(v, 3, 0) then
        local n = c:count(t, F.count, LIMIT.body_markers, "rigid body marker count")
        if n then
            c:positions(t, n, "Marker")
            if v.major == 2 then
                for _ = 1, n do c:add(t, F.marker_id, 4, "marker ids") end
                for _ = 1, n do c:add(t, F.marker_size, 4, "marker sizes") end
            end
        end
    end
    c:add(t, F.mean_error, 4, "mean error")
    if at_least(v, 2, 6) then
        local r = c:add(t, F.params, 2, "rigid body flags")
        if r then t:add(F.tracked, r, r:le_uint() % 2 == 1) end
    end
    if c:ok() then
        t:set_len(c.pos - start)
        t:append_text(string.format(": id %d", id))
    end
end

local function analog_block(c, tree, label)
    local start = c.pos
    local t = tree:add(c.tvb(c.pos, 0), label)
    local id = c:int32(t, F.id, label .. " id")
    local channels = c:count(t, F.count, nil, label .. " channel count")
    for ch = 1, channels or 0 do
        local frames = c:count(t, F.frame_count, nil, "analog sample count")
        if not frames then break end
        local r = c:take(4 * frames, "analog samples")
        if r and frames > 0 then
            t:add(F.floats, r):set_text(string.format("Channel %d: %d samples", ch, frames))
        end
    end
    if c:ok() then
        t:set_len(c.pos - start)
        t:append_text(string.format(": id %d, %d channels", id, channels))
    end
end

local function dissect_frame(c, tree, v, pinfo)
    local number = c:int32(tree, F.frame_number, "frame number")
    local counts = {}
    local sets = c:count(tree, F.marker_set_count, LIMIT.marker_sets, "marker set count")
    for i = 1, sets or 0 do
        local start = c.pos
        local t = tree:add(c.tvb(c.pos, 0), "Marker set " .. i)
        local name = c:string(t, F.name, "marker set name")
        local n = c:count(t, F.count, nil, "marker count")
        if n then c:positions(t, n, "Marker") end
        if not c:ok() then break end
        t:set_len(c.pos - start)
        t:append_text(string.format(": %s, %d markers", name, n))
    end
    local unlabeled = c:int32(tree, F.unlabeled_count, "unlabeled marker count")
    if unlabeled and unlabeled > 0 then
        local t = tree:add(c.tvb(c.pos, 0), "Unlabeled markers")
        c:positions(t, unlabeled, "Marker")
    end
    counts.rigid_bodies = c:count(tree, F.rigid_body_count, LIMIT.rigid_bodies, "rigid body count")
    for i = 1, counts.rigid_bodies or 0 do
        if not c:ok() then break end
        rigid_body(c, tree, v, "Rigid body " .. i)
    end
    if at_least(v, 2, 1) then
        local skeletons = c:count(tree, F.skeleton_count, LIMIT.skeletons, "skeleton count")
        for i = 1, skeletons or 0 do
            local start = c.pos
            local t = tree:add(c.tvb(c.pos, 0), "Skeleton " .. i)
            local id = c:int32(t, F.id, "skeleton id")
            local bones = c:count(t, F.count, nil, "skeleton rigid body count")
            for b = 1, bones or 0 do
                if not c:ok() then break end
                rigid_body(c, t, v, "Bone " .. b)
            end
            if not c:ok() then break end
            t:set_len(c.pos - start)
            t:append_text(string.format(": id %d, %d bones", id, bones))
        end
    end
    if at_least(v, 2, 3) then
        local labeled = c:count(tree, F.labeled_count, LIMIT.labeled_markers, "labeled marker count")
        for i = 1, labeled or 0 do
            local start = c.pos
            local t = tree:add(c.tvb(c.pos, 0), "Labeled marker " .. i)
            c:add(t, F.marker_id, 4, "labeled marker id")
            c:add(t, F.x, 4, "labeled marker position")
            c:add(t, F.y, 4, "labeled marker position")
            c:add(t, F.z, 4, "labeled marker position")
            c:add(t, F.marker_size, 4, "labeled marker size")
            if at_least(v, 2, 6) then c:add(t, F.params, 2, "labeled marker flags") end
            if at_least(v, 3, 0) then c:add(t, F.residual, 4, "labeled marker residual") end
            if not c:ok() then break end
            t:set_len(c.pos - start)
        end
    end
    if at_least(v, 2, 9) then
        local plates = c:count(tree, F.force_plate_count, LIMIT.force_plates, "force plate count")
        for i = 1, plates or 0 do
            if not c:ok() then break end
            analog_block(c, tree, "Force plate " .. i)
        end
    end
    if v.major >= 3 then
        local devices = c:count(tree, F.device_count, LIMIT.devices, "device count")
        for i = 1, devices or 0 do
            if not c:ok() then break end
            analog_block(c, tree, "Device " .. i)
        end
    end
    if not at_least(v, 3, 0) then c:add(tree, F.skipped, 4, "bytes before the timecode") end
    c:add(tree, F.timecode, 4, "timecode")
    c:add(tree, F.subframe, 4, "timecode subframe")
    if at_least(v, 2, 7) then
        c:add(tree, F.timestamp, 8, "timestamp")
    else
        c:add(tree, F.skipped, 4, "timestamp")
    end
    if at_least(v, 3, 0) then
        for _ = 1, 3 do c:add(tree, F.host_stamp, 8, "host clock timestamps") end
    end
    c:add(tree, F.frame_params, 2, "frame flags")
    -- Four closing bytes follow; the library does not read them.
    if c:ok() and c.limit - c.pos >= 4 then c:add(tree, F.skipped, 4, "closing bytes") end
    if number then
        pinfo.cols.info:append(string.format(" %d", number))
        if counts.rigid_bodies then
            pinfo.cols.info:append(string.format(", %d rigid bodies", counts.rigid_bodies))
        end
    end
end

-- ---------------------------------------------------------------------------
-- Descriptions

local function rigid_body_description(c, tree, v, label)
    local start = c.pos
    local t = tree:add(c.tvb(c.pos, 0), label)
    local name = ""
    if v.major >= 2 then name = c:string(t, F.description_name, "rigid body name") end
    local id = c:int32(t, F.id, "rigid body id")
    c:add(t, F.parent_id, 4, "parent id")
    c:add(t, F.x, 4, "offset")
    c:add(t, F.y, 4, "offset")
    c:add(t, F.z, 4, "offset")
    if v.major >= 3 then
        local n = c:count(t, F.count, nil, "rigid body marker count")
        if n then
            c:positions(t, n, "Marker")
            for _ = 1, n do c:add(t, F.label, 4, "marker labels") end
        end
    end
    if c:ok() then
        t:set_len(c.pos - start)
        t:append_text(string.format(": %s, id %d", name or "", id))
    end
end

local function channel_names(c, tree)
    local n = c:count(tree, F.count, nil, "channel count")
    for _ = 1, n or 0 do
        if not c:string(tree, F.member_name, "channel name") then return end
    end
end

local function dissect_descriptions(c, tree, v, pinfo)
    local count = c:count(tree, F.description_count, nil, "description count")
    for i = 1, count or 0 do
        if not c:ok() then break end
        local start = c.pos
        local t = tree:add(c.tvb(c.pos, 0), "Description " .. i)
        local kind = c:int32(t, F.description_type, "description type")
        if kind == nil then break end
        local name
        if kind == 0 then
            name = c:string(t, F.description_name, "marker set name")
            local n = c:count(t, F.count, nil, "marker name count")
            for _ = 1, n or 0 do
                if not c:string(t, F.member_name, "marker name") then break end
            end
        elseif kind == 1 then
            rigid_body_description(c, t, v, "Rigid body")
        elseif kind == 2 then
            name = c:string(t, F.description_name, "skeleton name")
            c:add(t, F.id, 4, "skeleton id")
            local bones = c:count(t, F.count, nil, "skeleton bone count")
            for b = 1, bones or 0 do
                if not c:ok() then break end
                rigid_body_description(c, t, v, "Bone " .. b)
            end
        elseif kind == 3 then
            c:add(t, F.id, 4, "force plate id")
            name = c:string(t, F.serial, "force plate serial number")
            c:add(t, F.floats, (5 + 144 + 12) * 4, "force plate geometry, matrix and corners")
            c:add(t, F.count, 4, "plate type")
            c:add(t, F.count, 4, "channel data type")
            channel_names(c, t)
        elseif kind == 4 then
            c:add(t, F.id, 4, "device id")
            name = c:string(t, F.description_name, "device name")
            c:string(t, F.serial, "device serial number")
            c:add(t, F.count, 4, "device type")
            c:add(t, F.count, 4, "channel data type")
            channel_names(c, t)
        else
            -- Nothing says how long an unknown description is, so the rest
            -- of the list cannot be found.
            t:append_text(string.format(": unknown type %d; the rest of the list cannot be read", kind))
            break
        end
        if not c:ok() then break end
        t:set_len(c.pos - start)
        t:append_text(string.format(" (%s)%s", description_types[kind] or "?", name and (": " .. name) or ""))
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
        r = c:take(4, "host protocol version")
        if r then
            body:add(F.host_protocol, r, version_text(r))
            note_version(host, pinfo.number, r(0, 1):uint(), r(1, 1):uint())
            pinfo.cols.info:append(string.format(": %s, protocol %d.%d", name or "?", r(0, 1):uint(), r(1, 1):uint()))
        end
        -- The connection fields count only in a host info of exactly 279 bytes.
        if c:ok() and size == 279 then
            c:add(body, F.host_clock, 8, "clock frequency")
            c:add(body, F.host_data_port, 2, "data port")
            local m = c:take(1, "multicast flag")
            if m then body:add(F.host_multicast, m, m:uint() ~= 0) end
            -- The group's bytes stand in network order, as the host stores them.
            local g = c:take(4, "multicast group")
            if g then body:add(F.host_group, g) end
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
        c:add(body, F.host_time, 8, "host timestamp")
    elseif id == MSG.FRAME or id == MSG.DESCRIPTIONS then
        local major, minor, guessed = version_for(host, pinfo.number)
        local v = { major = major, minor = minor }
        local vi = body:add(F.version, tvb(0, 0), string.format("%d.%d", major, minor))
        vi:set_generated()
        if guessed then
            vi:add_proto_expert_info(E.version, string.format(
                "no KST_HOST_INFO from %s before this packet; read as protocol %d.%d", host, major, minor))
        end
        if id == MSG.FRAME then
            dissect_frame(c, body, v, pinfo)
        else
            dissect_descriptions(c, body, v, pinfo)
        end
    end
    if c.err then
        body:add_proto_expert_info(E.malformed, c.err)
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

-- The burn manifest: a Lua table naming what goes on the board. It is data,
-- read with an empty environment (it can call nothing), and checked whole
-- before anything is sent, so a typo fails at once and names its field.
--
--   return {
--     name = "board-x", version = "2.1",         -- optional: what the burn records name
--     password = "password.bin",                  -- optional: file of at most 64 bytes
--     bl2 = { file = "bl2.bin", address = 0xfffa0000 },
--     fip = "fip.bin",
--     init = "disk_initial 0",                    -- optional: bootloader command(s)
--     partitions = {
--       { name = "boot",   file = "boot.img" },   -- type found by update
--       { name = "system", file = "system.simg", type = "sparse", beside = true },
--       { name = "data",   file = "data.ubi", type = "ubifs", verify = false },
--     },
--     reset = true,                               -- optional: reset the board at the end
--     wait = { bl2 = 10, tpl = 30 },              -- optional: seconds for re-enumeration
--   }
local manifest = {}

manifest.DEFAULT_INIT = "disk_initial 0"
manifest.DEFAULT_WAIT = { bl2 = 10, tpl = 30 }
-- Bootloader commands travel in a 64-byte block with their terminating NUL.
manifest.MAX_COMMAND = 63
manifest.MAX_WAIT = 600

local TOP_KEYS = { name = true, version = true, password = true, bl2 = true, fip = true, init = true, partitions = true,
                   reset = true, wait = true }
local BL2_KEYS = { file = true, address = true }
local PART_KEYS = { name = true, file = true, type = true, beside = true, verify = true }
local WAIT_KEYS = { bl2 = true, tpl = true }

-- A sequence: keys 1..n and nothing else.
local function is_list(t)
  local count = 0
  for key in pairs(t) do
    if math.type(key) ~= "integer" or key < 1 then return false end
    count = count + 1
  end
  return count == #t
end

local function unknown_key(t, allowed, where)
  for key in pairs(t) do
    if not allowed[key] then return string.format("%s: unknown field '%s'", where, tostring(key)) end
  end
end

-- A file name: text without NUL bytes.
local function check_file(value, where)
  if type(value) ~= "string" or value == "" then return where .. ": want a file name" end
  if value:find("\0", 1, true) then return where .. ": file name holds a NUL byte" end
end

-- update reads a word such as -h or --help as an option wherever it stands
-- (prints its usage, exits 0): a value it gets as a word must not look like one.
local LEADING_DASH = ": must not begin with '-' (update would read it as an option)"

-- A bootloader command text: printable, fits the command block.
local function check_command(value, where)
  if type(value) ~= "string" or value == "" then return where .. ": want a command text" end
  if #value > manifest.MAX_COMMAND then
    return string.format("%s: command longer than %d bytes", where, manifest.MAX_COMMAND)
  end
  if value:find("[%c]") then return where .. ": command holds a control character" end
  if value:sub(1, 1) == "-" then return where .. LEADING_DASH end
end

-- Checks a manifest table. Returns a normalised copy (defaults filled in),
-- or nil and a message naming the first bad field.
function manifest.check(m)
  if type(m) ~= "table" then return nil, "manifest: want a table" end
  local err = unknown_key(m, TOP_KEYS, "manifest")
  if err then return nil, err end
  local out = { partitions = {} }

  if m.password ~= nil then
    err = check_file(m.password, "password")
    if err then return nil, err end
    out.password = m.password
  end

  if type(m.bl2) ~= "table" then return nil, "bl2: want { file = ..., address = ... }" end
  err = unknown_key(m.bl2, BL2_KEYS, "bl2") or check_file(m.bl2.file, "bl2.file")
  if err then return nil, err end
  local address = math.tointeger(m.bl2.address)
  if type(m.bl2.address) ~= "number" or address == nil or address < 0 or address > 0xffffffff then
    return nil, "bl2.address: want a 32-bit address"
  end
  out.bl2 = { file = m.bl2.file, address = address }

  err = check_file(m.fip, "fip")
  if err then return nil, err end
  out.fip = m.fip

  local init = m.init
  if init == nil then init = { manifest.DEFAULT_INIT } end
  if type(init) == "string" then init = { init } end
  if type(init) ~= "table" or not is_list(init) then
    return nil, "init: want a command text or a list of them"
  end
  out.init = {}
  for i, command in ipairs(init) do
    err = check_command(command, string.format("init[%d]", i))
    if err then return nil, err end
    out.init[i] = command
  end

  if type(m.partitions) ~= "table" or #m.partitions == 0 or not is_list(m.partitions) then
    return nil, "partitions: want a list of { name = ..., file = ... }"
  end
  local seen = {}
  for i, p in ipairs(m.partitions) do
    local where = string.format("partitions[%d]", i)
    if type(p) ~= "table" then return nil, where .. ": want a table" end
    err = unknown_key(p, PART_KEYS, where)
    if err then return nil, err end
    -- The name becomes a word of a bootloader command: plain characters only.
    if type(p.name) ~= "string" or not p.name:match("^[%w_%.%-]+$") or #p.name > 32 then
      return nil, where .. ".name: want 1 to 32 letters, digits, '_', '.' or '-'"
    end
    if p.name:sub(1, 1) == "-" then return nil, where .. ".name" .. LEADING_DASH end
    if seen[p.name] then return nil, where .. ".name: partition " .. p.name .. " named twice" end
    seen[p.name] = true
    err = check_file(p.file, where .. ".file")
    if err then return nil, err end
    if p.type ~= nil and (type(p.type) ~= "string" or not p.type:match("^[%w_]+$") or #p.type > 16) then
      return nil, where .. ".type: want a word such as normal, sparse or ubifs"
    end
    for _, flag in ipairs({ "beside", "verify" }) do
      if p[flag] ~= nil and type(p[flag]) ~= "boolean" then
        return nil, string.format("%s.%s: want true or false", where, flag)
      end
    end
    local verify = p.verify
    if verify == nil then verify = p.type ~= "ubifs" end
    out.partitions[i] = { name = p.name, file = p.file, type = p.type, beside = p.beside == true,
                          verify = verify }
  end

  -- Printed in records and tables: one line of plain text.
  for _, key in ipairs({ "name", "version" }) do
    local value = m[key]
    if value ~= nil and (type(value) ~= "string" or not value:match("^[%w_%.%-%+ ]+$") or #value > 64) then
      return nil, key .. ": want 1 to 64 letters, digits, spaces, '_', '.', '-' or '+'"
    end
  end
  out.name, out.version = m.name or "burn", m.version

  if m.reset ~= nil and type(m.reset) ~= "boolean" then return nil, "reset: want true or false" end
  out.reset = m.reset == true

  out.wait = { bl2 = manifest.DEFAULT_WAIT.bl2, tpl = manifest.DEFAULT_WAIT.tpl }
  if m.wait ~= nil then
    if type(m.wait) ~= "table" then return nil, "wait: want { bl2 = seconds, tpl = seconds }" end
    err = unknown_key(m.wait, WAIT_KEYS, "wait")
    if err then return nil, err end
    for key in pairs(WAIT_KEYS) do
      local seconds = m.wait[key]
      if seconds ~= nil then
        if type(seconds) ~= "number" or seconds <= 0 or seconds > manifest.MAX_WAIT then
          return nil, string.format("wait.%s: want seconds above 0, at most %d", key, manifest.MAX_WAIT)
        end
        out.wait[key] = seconds
      end
    end
  end
  return out
end

-- Evaluates manifest text with an empty environment and checks it.
function manifest.load(text, name)
  name = name or "manifest"
  if type(text) ~= "string" then return nil, name .. ": cannot be read" end
  local chunk, why = load(text, "=" .. name, "t", {})
  if not chunk then
    -- Syntax errors carry the chunk name already; a refused binary chunk does not.
    return nil, why:sub(1, #name) == name and why or name .. ": " .. why
  end
  local ok, value = pcall(chunk)
  if not ok then return nil, tostring(value) end
  return manifest.check(value)
end

-- Every file the manifest names, each once, with what it is for.
function manifest.files(m)
  local list, seen = {}, {}
  local function add(file, role)
    if file and not seen[file] then
      seen[file] = true
      list[#list + 1] = { file = file, role = role }
    end
  end
  add(m.password, "password")
  add(m.bl2.file, "bl2")
  add(m.fip, "fip")
  for _, p in ipairs(m.partitions) do add(p.file, "partition " .. p.name) end
  return list
end

return manifest

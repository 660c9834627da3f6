-- The `update` tool as the flow uses it: one sub-command per run, always with
-- an explicit device word (so no argument can be taken for one), and the
-- identify reply read back from its version line.
local shell = require("burn_shell")

local update = {}
update.__index = update

-- `update` reports "no result" (-1036) for some sub-commands; the shell sees 244.
update.NO_RESULT_STATUS = 244

-- `on_run(line)`, when given, is told each command line before it runs.
function update.new(path, device, on_run)
  return setmetatable({ path = path, device = device, on_run = on_run }, update)
end

-- Runs `update SUBCOMMAND DEVICE ARG...`; returns status, output, command line.
function update:run(subcommand, ...)
  return self:run_watched(nil, subcommand, ...)
end

-- The same, telling `on_piece` each line (or progress line) as update prints it.
function update:run_watched(on_piece, subcommand, ...)
  local words = { self.path, subcommand, self.device }
  for _, word in ipairs({ ... }) do words[#words + 1] = word end
  if self.on_run then self.on_run(shell.command_line(words)) end
  return shell.run(words, on_piece)
end

-- A media write's progress line, "[ 25%/    4MB]": the percent and the
-- whole MiB sent, or nil.
function update.write_progress(piece)
  local percent, mib = piece:match("^%[%s*(%d+)%%/%s*(%d+)MB%]$")
  if not percent then return nil end
  return tonumber(percent), tonumber(mib)
end

-- A media read's progress line, "Uploading %25": the percent, or nil.
function update.read_progress(piece)
  return tonumber(piece:match("Uploading %%(%d+)$"))
end

-- The bytes of "This firmware version is a-b-c-d..." as unsigned values, or
-- nil. Bytes print as signed decimals joined by '-', so a '-' right after a
-- separator is a sign.
function update.parse_identify(output)
  local text = output:match("This firmware version is ([%-%d]+)")
  if not text then return nil end
  local bytes, position = {}, 1
  while position <= #text do
    local number, after = text:match("^(%-?%d+)()", position)
    if not number then return nil end
    bytes[#bytes + 1] = math.tointeger(tonumber(number)) % 256
    position = after
    if position <= #text then
      if text:sub(position, position) ~= "-" then return nil end
      position = position + 1
      if position > #text then return nil end
    end
  end
  if #bytes < 4 then return nil end
  return bytes
end

-- Stage of an identify reply: byte 3 is 0 in the boot ROM, 8 in BL2, and
-- another value in a later stage (the TPL bootloader).
function update.stage_of(bytes)
  if bytes[4] == 0 then return "rom" end
  if bytes[4] == 8 then return "bl2" end
  return "tpl"
end

update.STAGE_NAMES = { rom = "the boot ROM", bl2 = "BL2", tpl = "the TPL bootloader" }

-- Asks who answers. Returns a record { stage, needs_password, password_passed,
-- bytes } or nil, and in both cases the status, output and command line.
function update:identify()
  local status, output, line = self:run("identify", "8")
  local bytes = status == 0 and update.parse_identify(output) or nil
  if not bytes then return nil, status, output, line end
  local reply = { bytes = bytes, stage = update.stage_of(bytes) }
  reply.needs_password = reply.stage == "rom" and bytes[5] == 1
  reply.password_passed = reply.stage == "rom" and bytes[6] == 1
  return reply, status, output, line
end

return update

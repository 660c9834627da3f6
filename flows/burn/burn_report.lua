-- What the burn tells burn-all, on the pipe burn-all gives it
-- (BURN_ALL_REPORT_FD): one line per fact, fields separated by tabs, so
-- nothing is read back from the text meant for people. Without that pipe
-- (pkgburner run by hand) nothing is sent.
--   flow        NAME VERSION
--   chip_id     HEX
--   partition   NAME BYTES DIGEST VERIFIED SECONDS   (verified: yes, no, not asked)
local report = {}

local out
local fd = os.getenv("BURN_ALL_REPORT_FD")
if fd and fd:match("^%d+$") then
  out = io.open("/dev/fd/" .. fd, "w")
  if out then out:setvbuf("line") end
end

function report.send(kind, ...)
  if not out then return end
  local fields = { kind }
  for _, value in ipairs({ ... }) do fields[#fields + 1] = (tostring(value):gsub("%c", " ")) end
  out:write(table.concat(fields, "\t"), "\n")
end

-- The chip id as `update chipid` prints it ("ChipID is:0x" and hex digits).
function report.chip_id(output)
  local hex = (output or ""):match("ChipID is:0x(%x+)")
  if hex then report.send("chip_id", hex:lower()) end
  return hex
end

return report

-- What the burn tells burn-all, on the pipe burn-all gives it
-- (BURN_ALL_REPORT_FD): one line per fact, fields separated by tabs, so
-- nothing is read back from the text meant for people. Without that pipe
-- (pkgburner run by hand) nothing is sent.
--   flow        NAME VERSION
--   chip_id     HEX
--   partition   NAME BYTES DIGEST VERIFIED SECONDS   (verified: yes, no, not asked)
--   progress    NAME PHASE DONE TOTAL                (phase: write or read; bytes)
local shell = require("burn_shell")

local report = {}

-- Progress lines of one transfer go at most this often (its first and last
-- always), so a fast link does not flood the pipe.
report.PROGRESS_SECONDS = 0.25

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

-- Bytes of a partition's transfer: `final` for its first and last line.
local last_progress = { key = nil, at = 0 }
function report.progress(name, phase, done, total, final)
  if not out then return end
  local key = name .. "\t" .. phase
  local now = shell.now()
  if not final and last_progress.key == key and now - last_progress.at < report.PROGRESS_SECONDS then return end
  last_progress.key, last_progress.at = key, now
  report.send("progress", name, phase, math.tointeger(done) or math.floor(done), math.tointeger(total) or total)
end

-- The chip id as `update chipid` prints it ("ChipID is:0x" and hex digits).
function report.chip_id(output)
  local hex = (output or ""):match("ChipID is:0x(%x+)")
  if hex then report.send("chip_id", hex:lower()) end
  return hex
end

return report

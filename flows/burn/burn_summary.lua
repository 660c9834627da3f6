-- The short report of a finished burn, on standard output: each partition
-- with its bytes, time, speed and verification, then the time by step.
local summary = {}

local function megabytes_per_second(bytes, seconds)
  if not seconds or seconds <= 0 then return "-" end
  return string.format("%.1f", bytes / 1e6 / seconds)
end

function summary.text(ctx, total_seconds)
  local lines = {}
  local function add(...) lines[#lines + 1] = string.format(...) end
  add("Burn done: %d partition(s) in %.2f s", #ctx.partitions, total_seconds)
  add("  %-16s %14s %9s %9s  %s", "partition", "bytes", "seconds", "MB/s", "verified")
  for _, p in ipairs(ctx.partitions) do
    local verified = p.verified and "yes" or (p.verify and "no" or "not asked")
    if p.sparse then verified = verified .. " (sparse image)" end
    add("  %-16s %14d %9.3f %9s  %s", p.name, p.bytes, p.seconds or 0, megabytes_per_second(p.bytes, p.seconds),
        verified)
  end
  local split = {}
  for _, t in ipairs(ctx.timings) do split[#split + 1] = string.format("%s %.3f", t.name, t.seconds) end
  add("  time by step (s): %s", table.concat(split, ", "))
  add(ctx.manifest.reset and "  board reset" or "  board left in the TPL bootloader")
  return table.concat(lines, "\n") .. "\n"
end

return summary

-- Sample flow "checksum": pkgburner FILE CRC [OFFSET [SIZE]]
-- Computes the image CRC of a region of FILE (from byte 4 to the end unless
-- OFFSET and SIZE are given) and compares it with CRC (decimal or 0x hex).
-- Exit status 0 on a match, 207 on a mismatch or bad arguments.
local args = ...
if args.n < 2 then
  c_dbgMsg("ERR[checksum]", "usage: pkgburner FILE CRC [OFFSET [SIZE]]\n")
  return false
end
local want = math.tointeger(tonumber(args[2]))
if want == nil then
  c_dbgMsg("ERR[checksum]", "CRC must be a number: " .. args[2] .. "\n")
  return false
end

local crc
if args.n >= 4 then
  crc = calc_img_crc(args[1], tonumber(args[3]), tonumber(args[4]))
elseif args.n == 3 then
  crc = calc_img_crc(args[1], tonumber(args[3]))
else
  crc = calc_img_crc(args[1])
end
if crc == nil then
  print(args[1] .. ": no crc (unreadable file or region)")
  return false
end
print(string.format("%s: crc 0x%08x", args[1], crc))
return crc == want

-- Sample flow "hello": greets the name given on the command line, and checks
-- that the file item it carries arrived intact in the unpack folder.
-- Exit status 0 when the file is intact, 207 when it is not.
local args = ...
local greeting = require("greeting")

c_dbgMsg("MSG[TLS]", "hello flow, host built " .. args.compiletime .. "\n")
print(greeting.text(args[1] or "world"))

-- CRC of the whole of hello.txt (offset 0), as packed.
local expected = 0x27de57a3
local actual = calc_img_crc(args.unpackDir .. "hello.txt", 0)
if actual ~= expected then
  print(string.format("hello.txt damaged: crc %s, want 0x%08x", tostring(actual), expected))
  return false
end
print("hello.txt intact")
return true

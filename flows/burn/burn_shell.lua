-- Running programs from the flow. Every word is quoted for the shell, so no
-- value (a file name, a bootloader command) can change what runs; the exit
-- status comes from the shell through the pipe's close, never from the text.
local shell = {}

-- One word for /bin/sh: inside single quotes nothing is special except the
-- quote itself, which is closed, escaped and reopened.
function shell.quote(word)
  word = tostring(word)
  return "'" .. (word:gsub("'", [['\'']])) .. "'"
end

function shell.command_line(words)
  local quoted = {}
  for i, word in ipairs(words) do quoted[i] = shell.quote(word) end
  return table.concat(quoted, " ")
end

-- Runs the words as one command with stderr joined to stdout.
-- Returns the exit status as the shell sees it (128+N for signal N, -1 when
-- the command could not be started), the output and the command line.
function shell.run(words)
  local line = shell.command_line(words)
  -- exec: the shell becomes the program, so a signal to the burn's process
  -- group reaches it, and no shell stays behind holding pkgburner's output.
  local pipe, why = io.popen("exec " .. line .. " 2>&1", "r")
  if not pipe then return -1, "cannot start: " .. tostring(why), line end
  local output = pipe:read("a") or ""
  local _, how, code = pipe:close()
  local status = -1
  if how == "exit" then
    status = code
  elseif how == "signal" then
    status = 128 + code
  end
  return status, output, line
end

-- Wall-clock seconds with sub-millisecond resolution; the standard library
-- only knows whole seconds.
function shell.now()
  local pipe = io.popen("exec date +%s%N", "r")
  local text = pipe and pipe:read("l")
  if pipe then pipe:close() end
  local nanoseconds = math.tointeger(tonumber(text or ""))
  if nanoseconds then return nanoseconds / 1e9 end
  return os.time() + 0.0
end

-- Not through os.execute: system() ignores SIGINT in the caller while its
-- child runs, so a Ctrl-C during the wait would end the sleep alone and the
-- burn would go on. A pipe's child leaves pkgburner's signals as they are.
function shell.sleep(seconds)
  local pipe = io.popen(string.format("exec sleep %.3f", seconds), "r")
  if pipe then
    pipe:read("a")
    pipe:close()
  end
end

-- SHA-256 of a file (64 lower-case hex digits), or nil and why. openssl's
-- uses the CPU's SHA instructions (about five times faster than coreutils'
-- sha256sum, which is always there and serves when openssl is not). Both
-- print "<hex> *<name>"; sha256sum escapes a name with a line break or a
-- backslash, behind a leading backslash.
shell.SHA256_TOOLS = {
  { "openssl", "dgst", "-sha256", "-r", "--" },
  { "sha256sum", "-b", "--" },
}

function shell.sha256(path)
  local status, output = -1, ""
  for _, tool in ipairs(shell.SHA256_TOOLS) do
    local words = table.move(tool, 1, #tool, 1, {})
    words[#words + 1] = path
    status, output = shell.run(words)
    local sum = status == 0 and output:match("^\\?(%x+) ")
    if sum and #sum == 64 then return sum end
  end
  return nil, string.format("cannot compute its SHA-256 (sha256sum status %d): %s", status,
      (output:gsub("\n$", "")))
end

-- Size of a readable regular file in bytes, or nil (missing, unreadable,
-- a folder).
function shell.file_size(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local size = file:seek("end")
  local readable = size ~= nil and file:seek("set", 0) ~= nil and (size == 0 or file:read(1) ~= nil)
  file:close()
  if not readable then return nil end
  return size
end

return shell

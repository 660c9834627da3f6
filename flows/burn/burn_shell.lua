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

-- ENOENT: a program that is not there.
local NO_SUCH_FILE = 2

-- Starts the words as one program with stderr joined to stdout; returns the
-- pipe to read its output from, or nil, the text the shell would print and
-- the status it would give. pkgburner starts the program itself: a shell in
-- between costs as much again as the program's own start.
function shell.start(words, line)
  if run_program then
    local argv = {}
    for i, word in ipairs(words) do argv[i] = tostring(word) end
    local pipe, why, code = run_program(argv)
    if pipe then return pipe end
    -- As the shell says it: 127 for a program not found, 126 for one that cannot run.
    return nil, string.format("%s: %s\n", tostring(words[1]), tostring(why)), code == NO_SUCH_FILE and 127 or 126
  end
  -- exec: the shell becomes the program, so a signal to the burn's process
  -- group reaches it, and no shell stays behind holding pkgburner's output.
  local pipe, why = io.popen("exec " .. (line or shell.command_line(words)) .. " 2>&1", "r")
  if not pipe then return nil, "cannot start: " .. tostring(why), -1 end
  return pipe
end

-- Runs the words as one command with stderr joined to stdout.
-- Returns the exit status as the shell sees it (128+N for signal N, -1 when
-- the command could not be started), the output and the command line.
-- `on_piece(text)`, when given, is told each piece of the output as it
-- comes: a line, or a progress line ended by a carriage return (without its
-- end), so a transfer's progress is seen while it runs.
function shell.run(words, on_piece)
  local line = shell.command_line(words)
  local pipe, why, refused = shell.start(words, line)
  if not pipe then return refused, why, line end
  local output
  if on_piece then
    output = shell.read_pieces(pipe, on_piece)
  else
    output = pipe:read("a") or ""
  end
  local _, how, code = pipe:close()
  local status = -1
  if how == "exit" then
    status = code
  elseif how == "signal" then
    status = 128 + code
  end
  return status, output, line
end

-- Reads a program's output to its end, telling `on_piece` each piece ended
-- by a line feed or a carriage return. One byte a read: the stream's buffer
-- hands over what the pipe holds, so nothing waits for a fuller buffer.
function shell.read_pieces(file, on_piece)
  local all, piece = {}, {}
  while true do
    local byte = file:read(1)
    if byte == nil then break end
    all[#all + 1] = byte
    if byte == "\n" or byte == "\r" then
      if #piece > 0 then on_piece(table.concat(piece)) end
      piece = {}
    else
      piece[#piece + 1] = byte
    end
    -- Long outputs are joined as they grow, so the table stays small.
    if #all >= 4096 then all = { table.concat(all) } end
  end
  if #piece > 0 then on_piece(table.concat(piece)) end
  return table.concat(all)
end

-- Seconds with sub-millisecond resolution, for durations: pkgburner's
-- monotonic clock, else the wall clock through `date` (the standard library
-- only knows whole seconds).
function shell.now()
  if monotonic_clock then return monotonic_clock() end
  local pipe = io.popen("exec date +%s%N", "r")
  local text = pipe and pipe:read("l")
  if pipe then pipe:close() end
  local nanoseconds = math.tointeger(tonumber(text or ""))
  if nanoseconds then return nanoseconds / 1e9 end
  return os.time() + 0.0
end

-- The text of a small file (a sysfs value), or nil when it cannot be read.
function shell.read_file(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local text = file:read("a")
  file:close()
  return text
end

-- Waits until the file's text differs from `known` (nil: missing), at most
-- `seconds`; returns its text then (nil: missing). pkgburner wakes at the
-- change itself (or reads it every 10 ms where no change is reported);
-- without it the file is read again after the whole time.
function shell.wait_change(path, known, seconds)
  if wait_file_change then return (wait_file_change(path, known, math.floor(seconds * 1000 + 0.5))) end
  local text = shell.read_file(path)
  if text ~= known then return text end
  shell.sleep(seconds)
  return shell.read_file(path)
end

-- Not through os.execute: system() ignores SIGINT in the caller while its
-- child runs, so a Ctrl-C during the wait would end the sleep alone and the
-- burn would go on. A pipe's child leaves pkgburner's signals as they are.
function shell.sleep(seconds)
  local pipe = shell.start({ "sleep", string.format("%.3f", seconds) })
  if pipe then
    pipe:read("a")
    pipe:close()
  end
end

-- SHA-256 of a file (64 lower-case hex digits), or nil and why. pkgburner
-- hashes in its own process (a program's start costs more than hashing a
-- 16 MiB image). Elsewhere, or when it cannot, a program: openssl's uses the
-- CPU's SHA instructions (about five times faster than coreutils'
-- sha256sum, which is always there and serves when openssl is not). Both
-- print "<hex> *<name>"; sha256sum escapes a name with a line break or a
-- backslash, behind a leading backslash.
shell.SHA256_TOOLS = {
  { "openssl", "dgst", "-sha256", "-r", "--" },
  { "sha256sum", "-b", "--" },
}

function shell.sha256(path)
  if sha256_file then
    local sum = sha256_file(path)
    if sum then return sum end
  end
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

-- The burn, step by step: boot ROM (password, BL2 written and run), BL2
-- (FIP served until it hands over), TPL bootloader (storage set up, each
-- partition written and verified), then an optional reset. A step returns
-- true, or false with a message; the first failure ends the burn.
local shell = require("burn_shell")
local update = require("burn_update")
local report = require("burn_report")

local steps = {}

-- While a board re-enumerates. Without its port the flow can only ask who
-- answers, every POLL_SECONDS. With it, the port's entry shows the new device
-- (its devnum changes): one wait lasts at most SLICE_SECONDS and ends at the
-- change, and a new device that does not answer yet (its node may lag its
-- entry) is asked again after RETRY_SECONDS.
steps.POLL_SECONDS = 0.1
steps.SLICE_SECONDS = 0.25
steps.RETRY_SECONDS = 0.02
-- Slices a wait may take beyond its time: reports that changed nothing here
-- end a slice early. A count, so a clock that stands still ends it too.
steps.EXTRA_SLICES = 8

local MIB = 1048576

local function hex(value) return string.format("0x%x", value) end

-- Runs one `update` sub-command that reports its result in the exit status;
-- `on_piece`, when given, sees its output as it comes.
local function expect_success_watched(ctx, on_piece, subcommand, ...)
  local status, output = ctx.update:run_watched(on_piece, subcommand, ...)
  if status ~= 0 then
    return false, string.format("update %s exited with status %d", subcommand, status), output
  end
  return true, nil, output
end

local function expect_success(ctx, subcommand, ...)
  return expect_success_watched(ctx, nil, subcommand, ...)
end

-- The devnum in the board's port entry (text as read), or nil: no port
-- known, or no device on it now.
local function port_devnum(ctx)
  return ctx.port_entry and shell.read_file(ctx.port_entry .. "/devnum")
end

-- The chip id for the records, read in the boot ROM once the chip talks
-- (after the password where it asks for one). A chip whose id cannot be
-- read still burns: its record has no chip id, and the log says why. A read
-- that failed on the link (not a chip that cannot tell) is asked once more:
-- a record without its chip id cannot be traced to the board.
local function read_chip_id(ctx)
  local status, output = ctx.update:run("chipid")
  if status ~= 0 and not output:find("cannot support chipid", 1, true) then
    status, output = ctx.update:run("chipid")
  end
  local hex = status == 0 and report.chip_id(output)
  return hex and ("chip id 0x" .. hex) or string.format("chip id not read (update chipid status %d)", status)
end

local function identify(ctx)
  local reply, status, output = ctx.update:identify()
  if not reply then
    return false, string.format("no boot-mode board answers identify (status %d)", status), output
  end
  if reply.stage ~= "rom" then
    return false, "the board answers in " .. update.STAGE_NAMES[reply.stage] ..
        ", not in the boot ROM: put it into USB boot mode again (power cycle or reset)", output
  end
  ctx.board = reply
  if reply.needs_password and not reply.password_passed and not ctx.manifest.password then
    return false, "the chip asks for a password and the manifest names none", output
  end
  if not reply.needs_password or reply.password_passed then return true, read_chip_id(ctx) end
  return true
end

local function password(ctx)
  if not ctx.board.needs_password or ctx.board.password_passed then
    ctx.skip_confirm = true
    return true, "the chip asks for no password"
  end
  return expect_success(ctx, "password", ctx.files[ctx.manifest.password])
end

-- The password command reports only the transfer: ask the chip whether it
-- took the password.
local function confirm_password(ctx)
  if ctx.skip_confirm then return true, "nothing to confirm" end
  local reply, status, output = ctx.update:identify()
  if not reply then
    return false, string.format("identify failed after the password (status %d)", status), output
  end
  if reply.stage ~= "rom" or not reply.password_passed then
    return false, "the chip refused the password", output
  end
  return true, read_chip_id(ctx)
end

local function write_bl2(ctx)
  return expect_success(ctx, "write", ctx.files[ctx.manifest.bl2.file], hex(ctx.manifest.bl2.address))
end

-- The commands after which the board leaves the bus and comes back: the
-- device it was before is what the wait looks past.
local function run_bl2(ctx)
  ctx.devnum = port_devnum(ctx)
  return expect_success(ctx, "run", hex(ctx.manifest.bl2.address))
end

local function stage_answer(reply, status)
  return reply and ("the board answers in " .. update.STAGE_NAMES[reply.stage])
      or string.format("no board (identify status %d)", status)
end

-- Without a port: asks who answers every POLL_SECONDS.
local function poll_identify(ctx, stage, seconds)
  local polls = math.max(1, math.ceil(seconds / steps.POLL_SECONDS))
  local last, output = "no answer", nil
  for poll = 1, polls do
    local reply, status, text = ctx.update:identify()
    output = text
    if reply and reply.stage == stage then
      return true, string.format("answered after %d poll(s)", poll)
    end
    last = stage_answer(reply, status)
    if poll < polls then shell.sleep(steps.POLL_SECONDS) end
  end
  return false, last, output
end

-- With a port: waits for a new device on it, then asks once who answers.
local function wait_on_port(ctx, stage, seconds)
  local file = ctx.port_entry .. "/devnum"
  local before = ctx.devnum
  local deadline = shell.now() + seconds
  local rounds = math.ceil(seconds / steps.SLICE_SECONDS) * 4 + steps.EXTRA_SLICES
  local asked = 0
  for _ = 1, rounds do
    local current = shell.read_file(file)
    if current and current ~= before then
      asked = asked + 1
      local reply = ctx.update:identify()
      if reply and reply.stage == stage then
        return true, string.format("answered after %d identify run(s)", asked)
      end
      if reply then
        -- Another stage answers on the new device: wait for the next one.
        before = current
      else
        shell.wait_change(file, current, steps.RETRY_SECONDS)
      end
    else
      local left = deadline - shell.now()
      if left <= 0 then break end
      shell.wait_change(file, current, math.min(left, steps.SLICE_SECONDS))
    end
    if shell.now() >= deadline then break end
  end
  -- Time is up: one more question names what answers now.
  local reply, status, output = ctx.update:identify()
  if reply and reply.stage == stage then
    return true, string.format("answered after %d identify run(s)", asked + 1)
  end
  return false, stage_answer(reply, status), output
end

-- Bounded wait until the board answers in `stage`: it leaves the bus and
-- comes back as a new device. Counted in rounds, so a clock that does not
-- move (virtual time in tests) cannot make it wait for ever.
local function wait_for(stage, seconds)
  return function(ctx)
    local wait = ctx.port_entry and wait_on_port or poll_identify
    local ok, message, output = wait(ctx, stage, seconds)
    if ok then return true, message end
    return false, string.format("%s did not come up within %g s (%s)", update.STAGE_NAMES[stage], seconds, message),
        output
  end
end

local function bl2_boot(ctx)
  ctx.devnum = port_devnum(ctx)
  return expect_success(ctx, "bl2_boot", ctx.files[ctx.manifest.fip])
end

local function bulk_command(text)
  return function(ctx) return expect_success(ctx, "bulkcmd", text) end
end

local function write_partition(p, record)
  return function(ctx)
    local args = { p.name, ctx.files[p.file] }
    if p.type then args[#args + 1] = p.type end
    local total = record.bytes
    report.progress(p.name, "write", 0, total, true)
    local function watch(piece)
      local percent, mib = update.write_progress(piece)
      if percent then
        report.progress(p.name, "write", math.min(total, math.max(percent * total // 100, mib * MIB)), total)
      end
    end
    local started = shell.now()
    local ok, message, output = expect_success_watched(ctx, watch, "partition", table.unpack(args))
    record.seconds = shell.now() - started
    record.written = ok
    if ok then report.progress(p.name, "write", total, total, true) end
    return ok, message, output
  end
end

-- Reads the partition back and compares its CRC with the image's: the CRC
-- of the file itself for a plain image, the one computed when the package
-- was made (over the expanded image) for a sparse one.
local function verify_partition(p, record)
  return function(ctx)
    local expect = ctx.expected[p.name]
    local readback = ctx.unpack_dir .. "readback-" .. p.name .. ".bin"
    local total = expect.size
    report.progress(p.name, "read", 0, total, true)
    local function watch(piece)
      local percent = update.read_progress(piece)
      if percent then report.progress(p.name, "read", math.min(total, percent * total // 100), total) end
    end
    local ok, message, output = expect_success_watched(ctx, watch, "mread", "store", p.name, "normal",
        hex(total), readback)
    if ok then report.progress(p.name, "read", total, total, true) end
    if not ok then
      os.remove(readback)
      return ok, message, output
    end
    local got_size = shell.file_size(readback)
    local got = calc_img_crc(readback, 0)
    os.remove(readback)
    if got_size ~= expect.size then
      return false, string.format("read back %s bytes of partition %s, want %d", tostring(got_size), p.name,
          expect.size), output
    end
    local want = expect.crc or calc_img_crc(ctx.files[p.file], 0)
    if got == nil or want == nil or got ~= want then
      return false, string.format("partition %s differs from its image: crc %s read back, %s expected",
          p.name, got and string.format("0x%08x", got) or "none", want and string.format("0x%08x", want) or "none"),
          output
    end
    record.verified = true
    return true, string.format("crc 0x%08x over %d bytes", got, expect.size)
  end
end

-- `reset` reports no result in its exit status (it always leaves 244): its
-- confirmation line is the only sign, and both must be there.
local function reset(ctx)
  local status, output = ctx.update:run("reset")
  if status ~= update.NO_RESULT_STATUS or not output:find("reset succesful", 1, true) then
    return false, string.format("update reset did not confirm the reset (status %d)", status), output
  end
  return true
end

-- The ordered list of { name, run } for this manifest; `ctx.partitions`
-- receives one record per partition for the summary.
function steps.plan(ctx)
  local m = ctx.manifest
  local list = {
    { name = "identify", run = identify },
  }
  if m.password then
    list[#list + 1] = { name = "password", run = password }
    list[#list + 1] = { name = "confirm password", run = confirm_password }
  end
  list[#list + 1] = { name = "write BL2", run = write_bl2 }
  list[#list + 1] = { name = "run BL2", run = run_bl2 }
  list[#list + 1] = { name = "wait for BL2", run = wait_for("bl2", m.wait.bl2) }
  list[#list + 1] = { name = "bl2_boot", run = bl2_boot }
  list[#list + 1] = { name = "wait for TPL", run = wait_for("tpl", m.wait.tpl) }
  for _, text in ipairs(m.init) do
    list[#list + 1] = { name = "bulkcmd " .. text, run = bulk_command(text) }
  end
  ctx.partitions = {}
  for _, p in ipairs(m.partitions) do
    local e = ctx.expected[p.name]
    local record = { name = p.name, file = ctx.files[p.file], bytes = e.file_size, sparse = e.sparse,
                     verify = p.verify,
                     digest = e.crc and string.format("crc:0x%08x", e.crc) or (e.sha256 and "sha256:" .. e.sha256) }
    ctx.partitions[#ctx.partitions + 1] = record
    list[#list + 1] = { name = "partition " .. p.name, run = write_partition(p, record) }
    if p.verify then
      list[#list + 1] = { name = "verify " .. p.name, run = verify_partition(p, record) }
    end
  end
  if m.reset then list[#list + 1] = { name = "reset", run = reset } end
  return list
end

return steps

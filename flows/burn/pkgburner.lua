-- Burn flow: takes one board in USB boot mode from its boot ROM to verified
-- partitions, driving the `update` tool that lies beside pkgburner, as the
-- manifest packed with this flow says (see burn_manifest). Prints a summary
-- and returns true when every step succeeded; otherwise logs the failed step
-- with what `update` printed and returns false (exit status 207).
--
--   pkgburner [--images DIR] [--device devN] | --help
--
-- Images not carried in the package are read from DIR (default: the folder
-- of pkgburner). The board is device 0 unless --device names another.
local args = ...
local shell = require("burn_shell")
local setup = require("burn_setup")
local update = require("burn_update")
local steps = require("burn_steps")
local runner = require("burn_runner")
local summary = require("burn_summary")
local report = require("burn_report")

-- What the package unpacked (the chip password, the images) goes with
-- pkgburner's unpack folder, which pkgburner removes however the run ends.

local function fail(message)
  runner.log(runner.ERR_TAG, message)
  return false
end

local function burn()
  local started = shell.now()
  local options, why = setup.options(args)
  if not options then return fail(why) end
  if options.help then
    io.write(setup.HELP)
    return true
  end
  local m
  m, why = setup.load_manifest(args.unpackDir)
  if not m then return fail("manifest: " .. why) end
  local digests
  digests, why = setup.load_digests(args.unpackDir)
  if not digests then return fail(why) end
  local files
  files, why = setup.resolve(m, args.unpackDir, options.images)
  if not files then return fail(why) end
  local expected
  expected, why = setup.expectations(m, files, digests)
  if not expected then return fail(why) end

  -- update lies beside pkgburner; in the installed layout pkgburner lives in
  -- libexec/pkgburner/ and update in bin/.
  local home = (args.fwDir:gsub("pkgburner_config/$", ""))
  local tool = home .. "update"
  if not shell.file_size(tool) and shell.file_size(home .. "../../bin/update") then
    tool = home .. "../../bin/update"
  end
  if not shell.file_size(tool) then return fail("no update tool beside pkgburner: " .. tool) end

  local ctx = {
    manifest = m,
    files = files,
    expected = expected,
    unpack_dir = args.unpackDir,
    update = update.new(tool, options.device, runner.command),
    port_entry = setup.port_entry(os.getenv("UPDATE_USB_PORT"), os.getenv("UPDATE_SYSFS_ROOT")),
  }
  local list = steps.plan(ctx)
  runner.log(runner.TAG, string.format("burn of %d partition(s) in %d steps, board %s", #m.partitions, #list,
      options.device))
  report.send("flow", m.name, m.version or "")
  local ok, failed_step = runner.run(ctx, list)
  -- Every partition the burn wrote to, or tried to.
  for _, p in ipairs(ctx.partitions) do
    if p.written ~= nil then
      report.send("partition", p.name, p.bytes, p.digest or "", p.verified and "yes" or (p.verify and "no" or "not asked"),
          string.format("%.3f", p.seconds or 0))
    end
  end
  if not ok then return fail("burn failed at step: " .. failed_step) end
  io.write(summary.text(ctx, shell.now() - started))
  return true
end

return burn()

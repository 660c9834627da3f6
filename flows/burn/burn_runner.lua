-- Runs the planned steps in order with a log entry before and after each
-- (step, command, time taken). The first failure stops the run: its entry
-- names the step, the command and the last lines of what `update` printed.
local shell = require("burn_shell")

local runner = {}

runner.TAG = "MSG[BURN]"
runner.ERR_TAG = "ERR[BURN]"
-- Lines of a failed command's output shown in the log.
runner.OUTPUT_LINES = 25
-- Room for the text of one log entry (the host cuts an entry at 351 characters).
local ENTRY_ROOM = 300

function runner.log(tag, text)
  -- One entry per line, each short enough to arrive whole.
  for line in (text .. "\n"):gmatch("(.-)\n") do
    if #line > ENTRY_ROOM then line = line:sub(1, ENTRY_ROOM - 3) .. "..." end
    c_dbgMsg(tag, line .. "\n")
  end
end

-- The last `count` lines of a text, progress lines (ended by a carriage
-- return) reduced to their last state.
function runner.tail(text, count)
  local lines = {}
  for line in (text or ""):gmatch("([^\n]*)\n?") do
    line = line:match("([^\r]*)\r*$") or line
    if line ~= "" then lines[#lines + 1] = line end
  end
  local first = math.max(1, #lines - count + 1)
  return table.concat(lines, "\n", first, #lines), first > 1
end

-- Runs the steps; returns true, or false and the failed step's name.
-- `ctx.timings` receives { name, seconds } per step run.
-- The command lines are logged as they start (`runner.command`, given to
-- the update wrapper), a line repeated by a poll only once.
function runner.run(ctx, list)
  ctx.timings = {}
  for index, step in ipairs(list) do
    local label = string.format("[%d/%d] %s", index, #list, step.name)
    runner.current, runner.last_line = label, nil
    local started = shell.now()
    local ok, message, output = step.run(ctx)
    local seconds = shell.now() - started
    ctx.timings[#ctx.timings + 1] = { name = step.name, seconds = seconds }
    if not ok then
      runner.log(runner.ERR_TAG, string.format("%s failed after %.3f s: %s", label, seconds, message))
      local tail, cut = runner.tail(output, runner.OUTPUT_LINES)
      if tail ~= "" then
        runner.log(runner.ERR_TAG, step.name .. ": update printed" .. (cut and " (last lines)" or "") .. ":")
        runner.log(runner.ERR_TAG, "  | " .. tail:gsub("\n", "\n  | "))
      end
      return false, step.name
    end
    runner.log(runner.TAG, string.format("%s: done in %.3f s%s", label, seconds,
        message and (" (" .. message .. ")") or ""))
  end
  return true
end

function runner.command(line)
  if line == runner.last_line then return end
  runner.last_line = line
  runner.log(runner.TAG, (runner.current or "") .. ": " .. line)
end

return runner

-- Module of the hello flow, loaded with require from package.preload.
local greeting = {}

function greeting.text(name)
  return "Hello, " .. name .. "!"
end

return greeting

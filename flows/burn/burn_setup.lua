-- Everything the burn needs before it touches the board: the command line,
-- the manifest and the digests packed with it, where each image lies, and
-- what each partition must read back as. Any problem here ends the flow
-- before the first `update` runs.
local shell = require("burn_shell")
local manifest = require("burn_manifest")

local setup = {}

setup.MANIFEST_ITEM = "manifest"
setup.DIGESTS_ITEM = "manifest.digests"
setup.USAGE = "usage: pkgburner [--images DIR] [--device devN]"
setup.HELP = setup.USAGE .. "\n" .. [[
Burns one board in USB boot mode with the images the packed manifest names.
  --images DIR    folder of the images not carried in the package
                  (default: the folder of pkgburner)
  --device devN   the board to burn (default: dev0)
  -h, --help      print this help; nothing is burned
]]
-- The password command takes a file of at most 64 bytes.
setup.MAX_PASSWORD = 64
local SPARSE_MAGIC = "\x3a\xff\x26\xed"

-- Options after the program name. Returns { images, device } or nil and why.
-- `images` defaults to the folder of pkgburner itself (fwDir's parent).
function setup.options(args)
  local out = { images = ((args.fwDir or ""):gsub("pkgburner_config/$", "")), device = "dev0" }
  local i = 1
  while i <= (args.n or 0) do
    local word, value = args[i], args[i + 1]
    if word == "--help" or word == "-h" then return { help = true } end
    if word == "--images" or word == "--device" then
      if value == nil or value == "" then return nil, word .. " needs a value\n" .. setup.USAGE end
      if word == "--images" then
        out.images = value:sub(-1) == "/" and value or value .. "/"
      else
        -- Only a device number survives re-enumeration; names change with it.
        -- "dev" alone is device 0; anything but digits after it is a typo.
        local number = value:match("^dev(%d?%d?)$")
        if not number or (tonumber(number) or 0) > 16 then return nil, "--device wants dev0 to dev16\n" .. setup.USAGE end
        out.device = value
      end
      i = i + 2
    else
      return nil, "unknown argument " .. word .. "\n" .. setup.USAGE
    end
  end
  return out
end

-- The sysfs folder of the board's port when the burn is kept to one port
-- (UPDATE_USB_PORT, as update reads it, under UPDATE_SYSFS_ROOT or /sys), or
-- nil. Only a port path ("1-2.3") names a folder: update refuses any other
-- text, and such text must not lead elsewhere.
function setup.port_entry(port, sysfs_root)
  if type(port) ~= "string" or not port:match("^%d+%-%d+[%d%.]*$") or port:find("..", 1, true) then return nil end
  if type(sysfs_root) ~= "string" or sysfs_root == "" then sysfs_root = "/sys" end
  return sysfs_root .. "/bus/usb/devices/" .. port
end

local function base_name(path) return path:match("([^/]*)$") end

-- The manifest packed with the flow (a file item, read as data).
function setup.load_manifest(unpack_dir)
  local text = shell.read_file(unpack_dir .. setup.MANIFEST_ITEM)
  if not text then return nil, "the package holds no manifest (item '" .. setup.MANIFEST_ITEM .. "')" end
  return manifest.load(text, setup.MANIFEST_ITEM)
end

-- Digests written by the package maker: file name -> { size, crc, sparse,
-- expanded_size, expanded_crc, dont_care }. An empty table when absent.
function setup.load_digests(unpack_dir)
  local text = shell.read_file(unpack_dir .. setup.DIGESTS_ITEM)
  if not text then return {} end
  local chunk, why = load(text, "=" .. setup.DIGESTS_ITEM, "t", {})
  local ok, value = false, why
  if chunk then ok, value = pcall(chunk) end
  if not ok or type(value) ~= "table" then return nil, "damaged digests: " .. tostring(value) end
  return value
end

-- Where each file of the manifest lies: a copy in the package (under its
-- base name) wins, but an image marked beside is never taken from there;
-- otherwise the path, relative to the images folder.
function setup.resolve(m, unpack_dir, images_dir)
  local files, beside = {}, {}
  for _, p in ipairs(m.partitions) do
    if p.beside then beside[p.file] = true end
  end
  for _, entry in ipairs(manifest.files(m)) do
    local inside = unpack_dir .. base_name(entry.file)
    local path
    if not beside[entry.file] and shell.file_size(inside) then
      path = inside
    else
      path = entry.file:sub(1, 1) == "/" and entry.file or images_dir .. entry.file
      if not shell.file_size(path) then
        return nil, string.format("%s image %s: not in the package and not readable at %s", entry.role,
            entry.file, path)
      end
    end
    files[entry.file] = path
  end
  if m.password and shell.file_size(files[m.password]) > setup.MAX_PASSWORD then
    return nil, string.format("password file %s: more than %d bytes", m.password, setup.MAX_PASSWORD)
  end
  return files
end

local function head(path, count)
  local file = io.open(path, "rb")
  if not file then return nil end
  local bytes = file:read(count)
  file:close()
  return bytes
end

-- An image beside the package is not sealed with it: it must be the very
-- image the package was made with (its CRC, and the SHA-256 that a deliberate
-- swap cannot match), or nothing is burned. Nil, or why not.
function setup.check_beside(p, path, digest)
  if not digest then
    return string.format("partition %s: image %s lies beside the package, which holds no digest of it (make the package with `flowpack burn`)",
        p.name, p.file)
  end
  local function differs(what)
    return string.format("partition %s: image %s (%s) is not the image the package was made with: %s differs",
        p.name, p.file, path, what)
  end
  -- The CRC register's value 0 comes back as nil.
  local function crc_differs() return (calc_img_crc(path, 0) or 0) ~= digest.crc end
  if not digest.sha256 then
    if crc_differs() then return differs("its CRC") end
    return nil
  end
  -- The SHA-256 decides, in one pass over the image before the board is
  -- spoken to; the CRC, read only for an image that is not the one, names
  -- a plain change apart from a swap made to keep the CRC.
  local sum, why = shell.sha256(path)
  if not sum then return string.format("partition %s: image %s: %s", p.name, p.file, why) end
  if sum == digest.sha256 then return nil end
  if crc_differs() then return differs("its CRC") end
  return differs("its SHA-256")
end

-- What each partition must read back as: { file_size, sparse, size (bytes
-- to read back), crc (nil: the plain file's own CRC, computed at verify) }.
function setup.expectations(m, files, digests)
  local expected = {}
  for _, p in ipairs(m.partitions) do
    local path = files[p.file]
    local size = shell.file_size(path)
    if size == 0 then return nil, string.format("partition %s: image %s is empty", p.name, p.file) end
    local digest = digests[p.file]
    if digest and digest.size ~= size then
      return nil, string.format("partition %s: image %s has %d bytes, the package was made with %s: not the same image",
          p.name, p.file, size, tostring(digest.size))
    end
    if p.beside then
      local why = setup.check_beside(p, path, digest)
      if why then return nil, why end
    end
    local sparse = p.type == "sparse" or (p.type == nil and head(path, 4) == SPARSE_MAGIC)
    local e = { file_size = size, sparse = sparse, sha256 = digest and digest.sha256 }
    if not sparse then
      e.size, e.crc = size, digest and digest.crc
    elseif p.verify then
      if not digest or not digest.expanded_size then
        return nil, string.format("partition %s: sparse image %s has no digest of its expanded form (make the package with `flowpack burn`, or set verify = false)",
            p.name, p.file)
      end
      if digest.dont_care then
        return nil, string.format("partition %s: sparse image %s leaves blocks untouched (don't-care chunks), so a read-back cannot verify it; set verify = false",
            p.name, p.file)
      end
      e.size, e.crc = digest.expanded_size, digest.expanded_crc
    end
    expected[p.name] = e
  end
  return expected
end

return setup

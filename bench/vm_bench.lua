-- The benchmark loops of vm_bench.cpp in Lua; runs under Lua 5.4 and LuaJIT.
-- Prints one line per loop:
--   NAME NS_PER_LOOP RESULT...
-- the best of a few runs. REAL values are printed in full as decimals after
-- "r:", exact here because every value the loop makes fits in a 32-bit float.
local n = tonumber(arg[1]) or 1000000
local runs = tonumber(arg[2]) or 5

local function best(f)
  local t, r = math.huge, nil
  for _ = 1, runs do
    local t0 = os.clock()
    r = {f()}
    t = math.min(t, os.clock() - t0)
  end
  return t * 1e9 / n, r
end

local function intloop()
  local s = 0
  for i = 1, n do s = (s + i * 7) % 1000003 end
  return s
end

local function mixed()
  local a, nfull, r, acc, s = 0, 0, 0.0, 0.0, ""
  local full = string.rep("ab", 16)
  for i = 1, n do
    a = (a + i * 3) % 1000003
    r = r + 0.25
    if r > 1000.0 then r = r - 1000.0 end
    acc = acc + r * 0.5
    if acc > 100000.0 then acc = acc - 100000.0 end
    s = s .. "ab"
    if #s > 32 then s = s:sub(1, 32) end
    if s == full then
      nfull = nfull + 1
      s = ""
    end
  end
  return a, nfull, r, acc, #s
end

local ns, r = best(intloop)
print(string.format("int %.3f %d", ns, r[1]))
ns, r = best(mixed)
print(string.format("mixed %.3f %d %d r:%.17g r:%.17g %d", ns, r[1], r[2], r[3], r[4], r[5]))

-- wrk script: GET /scrolls/{name} over the names in the file named by SCROLL_NAMES (one a
-- line), each connection walking the list from its own place.
local names = {}
for line in io.lines(os.getenv("SCROLL_NAMES")) do names[#names + 1] = line end
local n = 0
init = function(args)
  n = math.random(#names)
end
request = function()
  n = n % #names + 1
  return wrk.format("GET", "/scrolls/" .. names[n])
end

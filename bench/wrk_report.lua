-- wrk script for bench/compare.sh: one machine-readable summary line at the end, and,
-- when QK_PATHS names a file of request paths (one a line), requests that cycle
-- through those paths (the HLS segment workload).
local list = os.getenv("QK_PATHS")
if list and list ~= "" then
  local paths = {}
  for line in io.lines(list) do
    if line ~= "" then paths[#paths + 1] = line end
  end
  local i = 0
  function request()
    i = i % #paths + 1
    return wrk.format("GET", paths[i])
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "QKRESULT requests=%d bytes=%d duration_us=%d errors=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(99)))
end

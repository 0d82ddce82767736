-- One wrk script for every scenario, set through the environment:
--   BENCH_METHOD     GET or POST (default POST)
--   BENCH_BODY       body size in bytes for POST (default 13)
--   BENCH_CLOSE      1: every request asks for "Connection: close"
--   BENCH_PIPELINE   n > 1: each write carries n requests
-- done() prints one RESULT line that the driver reads.

local method = os.getenv("BENCH_METHOD") or "POST"
local bodySize = tonumber(os.getenv("BENCH_BODY") or "13")
local pipeline = tonumber(os.getenv("BENCH_PIPELINE") or "1")

wrk.method = method
wrk.path = "/echo"
if method == "POST" then
  if bodySize == 13 then
    wrk.body = "Hello, World!"
  else
    wrk.body = string.rep("x", bodySize)
  end
end
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

if pipeline > 1 then
  -- wrk counts the requests in what request() returns and waits for as many
  -- responses before the next write.
  local batch
  init = function(args)
    local one = wrk.format()
    batch = string.rep(one, pipeline)
  end
  request = function()
    return batch
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end

-- wrk script: POST /keeper/try with the questions of ask.lua, under the operator token that
-- bench/load_keeper_try.sh starts the service with.
local questions = {
  "Who created Rivo?",
  "What is Lirren, the leaf of plenty?",
  "Tell me about the Amber Coffer and PATIENCE",
  "What happened in the epoch E3?",
  "What does the Stillglass reflect at the pond?",
  "How does Mossel measure the seasons?",
  "What is the vow written in the ledger?",
  "Explain the runes of Rivoland",
}
local token = os.getenv("BENCH_OPERATOR_TOKEN") or "bench-keeper-token"
local n = 0
request = function()
  n = n + 1
  local q = questions[(n % #questions) + 1]
  local body = '{"question": "' .. q .. '"}'
  return wrk.format("POST", "/keeper/try",
                    {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}, body)
end

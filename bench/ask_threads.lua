-- wrk script: bench/ask.lua's questions, each caller keeping one named conversation, so every
-- ask also reads its thread and stores a turn.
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
local n = 0
request = function()
  n = n + 1
  local q = questions[(n % #questions) + 1]
  local u = n % 50
  local body = '{"user": "bench-' .. u .. '", "question": "' .. q ..
               '", "conversation_id": "bench-thread-' .. string.format("%08d", u) .. '"}'
  return wrk.format("POST", "/ask", {["Content-Type"] = "application/json"}, body)
end

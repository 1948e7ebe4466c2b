-- wrk script: Telegram updates for 16 chats (one budget each), with the questions of ask.lua.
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
  local chat = 1000 + (n % 16)
  local body = '{"update_id": ' .. n .. ', "message": {"message_id": ' .. n ..
      ', "chat": {"id": ' .. chat .. '}, "from": {"username": "bench' .. chat ..
      '"}, "text": "' .. q .. '"}}'
  return wrk.format("POST", "/tg/webhook", {["Content-Type"] = "application/json",
                                           ["X-Telegram-Bot-Api-Secret-Token"] = "bench-secret"}, body)
end

// The pages' Markdown renderer (app/web/shared.mjs) in node: time per character for whole
// answers of growing length, and the characters the streamed answer renders again per piece
// (only the text after the last blank line) against rendering the whole text every time.
//   node bench/markdown_render.mjs [pieceChars]
import { growingMarkdown, renderMarkdown } from "../app/web/shared.mjs";

const PIECE = Number(process.argv[2] || 24);
const PARAGRAPH = "Traveler, the **lantern keepers** guard the pond with *patience*, as the `scrolls` tell.\n" +
  "- the first reed\n- the second reed\n\n";

function answerOf(chars) {
  return PARAGRAPH.repeat(Math.ceil(chars / PARAGRAPH.length)).slice(0, chars);
}

function time(fn, rounds) {
  fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / rounds;
}

console.log("whole answers");
for (const chars of [10_000, 100_000, 1_000_000]) {
  const text = answerOf(chars);
  const ms = time(() => renderMarkdown(text), chars >= 1_000_000 ? 3 : 20);
  console.log(`  ${String(chars).padStart(9)} chars  ${ms.toFixed(2).padStart(8)} ms  ${(ms * 1e6 / chars).toFixed(1)} ns/char`);
}

// growingMarkdown writes into an element; a stand-in counts what each update renders.
let rendered = 0;
const tail = {
  className: "",
  set innerHTML(html) { rendered += html.length; },
  insertAdjacentHTML(_, html) { rendered += html.length; },
};
globalThis.document = { createElement: () => tail };
const answer = { textContent: "", appendChild() {} };

console.log(`streamed answers, pieces of ${PIECE} characters: HTML characters rendered`);
for (const chars of [2_000, 20_000, 200_000]) {
  const text = answerOf(chars);
  const grow = growingMarkdown(answer);
  rendered = 0;
  let whole = 0;
  const start = process.hrtime.bigint();
  for (let end = PIECE; end < text.length + PIECE; end += PIECE) grow(text.slice(0, Math.min(end, text.length)));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  for (let end = PIECE; end < text.length + PIECE; end += PIECE) whole += renderMarkdown(text.slice(0, Math.min(end, text.length))).length;
  console.log(`  ${String(chars).padStart(7)} chars  ${String(rendered).padStart(10)} by blocks (${ms.toFixed(1)} ms)  ${String(whole).padStart(12)} whole each time`);
}

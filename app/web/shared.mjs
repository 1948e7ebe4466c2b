// Shared by the question page, the scroll reader and the scroll list: escaping, the safe
// Markdown subset, refusal texts and the reader of a streamed answer. Plain module, no build.
//
// The Markdown subset: headings, **bold**, *italics* (or _italics_), lists, paragraphs, line
// breaks and `inline code`. The text is escaped first; the renderer then adds only those
// elements, so links, images, HTML and everything else stay visible text. Work is linear in
// the text: no backtracking patterns, no nesting beyond a list item holding inline marks.

export function escapeHtml(s) {
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

const SPACE = /\s/;
const MARK = /[`*_]/g;
const WORD = /[\p{L}\p{N}]/u;
// A list item: indentation, "-", "*", "+" or a number with "." or ")", then a blank.
const LIST_ITEM = /^\s*(?:([-*+])|(\d{1,9})[.)])[ \t]+(\S.*)$/;

// Wraps emphasis marks around the text between them. `s` is escaped already, so it holds no
// "<" of its own and every tag in the result is one this function wrote.
function emphasis(s) {
  const out = [];          // escaped text pieces and the marks' pieces
  const open = [];         // open marks, innermost last: { kind, ch, at }
  let text = "";
  const flush = () => { if (text) { out.push(text); text = ""; } };
  const isOpen = (kind) => open.findIndex((m) => m.kind === kind);
  function close(kind) {
    const k = isOpen(kind);
    // A mark opened inside this one and never closed stays literal text.
    for (let j = open.length - 1; j > k; j--) open.pop();
    const m = open.pop();
    out[m.at] = kind === "strong" ? "<strong>" : "<em>";
    out.push(kind === "strong" ? "</strong>" : "</em>");
  }
  function start(kind, ch, run) {
    flush();
    open.push({ kind, ch, at: out.length });
    out.push(ch.repeat(run));  // literal until it is closed
  }
  let i = 0;
  while (i < s.length) {
    MARK.lastIndex = i;
    const next = MARK.exec(s);
    if (!next) { text += s.slice(i); break; }
    text += s.slice(i, next.index);
    i = next.index;
    const c = s[i];
    if (c === "`") {
      const end = s.indexOf("`", i + 1);
      if (end > i + 1) {
        flush();
        out.push("<code>" + s.slice(i + 1, end) + "</code>");
        i = end + 1;
        continue;
      }
      text += c;  // no closing mark follows: none can follow any later "`" either
      i++;
      continue;
    }
    let j = i;
    while (j < s.length && s[j] === c) j++;
    const run = j - i;
    const before = i > 0 ? s[i - 1] : " ";
    const after = j < s.length ? s[j] : " ";
    let canOpen = !SPACE.test(after);
    let canClose = !SPACE.test(before);
    if (c === "_") {  // snake_case words keep their underscores
      canOpen = canOpen && !WORD.test(before);
      canClose = canClose && !WORD.test(after);
    }
    const kinds = run === 1 ? ["em"] : run === 2 ? ["strong"] : run === 3 ? ["strong", "em"] : [];
    const openSame = (kind) => { const k = isOpen(kind); return k >= 0 && open[k].ch === c; };
    if (kinds.length && canClose && kinds.every(openSame)) {
      flush();
      // Inner first: the one opened last.
      kinds.slice().sort((a, b) => isOpen(b) - isOpen(a)).forEach(close);
    } else if (kinds.length && canOpen && kinds.every((k) => isOpen(k) < 0)) {
      if (run === 3) { start("strong", c, 2); start("em", c, 1); } else start(kinds[0], c, run);
    } else {
      text += s.slice(i, j);
    }
    i = j;
  }
  flush();
  return out.join("");
}

export function renderInline(line) {
  return emphasis(escapeHtml(line));
}

// A heading line's level and text, or null. Closing "#"s after a blank are dropped.
function heading(line) {
  let n = 0;
  while (n < line.length && line[n] === "#") n++;
  if (n < 1 || n > 6 || n === line.length || (line[n] !== " " && line[n] !== "\t")) return null;
  let body = line.slice(n).trim();
  let end = body.length;
  while (end > 0 && body[end - 1] === "#") end--;
  if (end === 0) body = "";
  else if (end < body.length && (body[end - 1] === " " || body[end - 1] === "\t")) body = body.slice(0, end).trim();
  return { level: n, text: body };
}

// HTML for a Markdown text; headings become h2 to h4 (the page's own h1 stays the only one).
export function renderMarkdown(text) {
  const html = [];
  let para = [];
  let list = null;  // { tag, start, items }
  const flushPara = () => {
    if (para.length) html.push("<p>" + para.join("<br>") + "</p>");
    para = [];
  };
  const flushList = () => {
    if (!list) return;
    const start = list.tag === "ol" && list.start !== 1 ? ' start="' + list.start + '"' : "";
    html.push("<" + list.tag + start + ">" + list.items.map((it) => "<li>" + it + "</li>").join("") +
              "</" + list.tag + ">");
    list = null;
  };
  for (const raw of String(text).replace(/\r\n?/g, "\n").split("\n")) {
    const line = raw.trim();
    if (!line) { flushPara(); flushList(); continue; }
    const h = heading(line);
    if (h) {
      flushPara(); flushList();
      const level = Math.min(Math.max(h.level, 2), 4);
      html.push("<h" + level + ">" + renderInline(h.text) + "</h" + level + ">");
      continue;
    }
    const item = LIST_ITEM.exec(raw);
    if (item) {
      flushPara();
      const tag = item[1] ? "ul" : "ol";
      if (!list || list.tag !== tag) {
        flushList();
        list = { tag, start: tag === "ol" ? Number(item[2]) : 1, items: [] };
      }
      list.items.push(renderInline(item[3].trim()));
      continue;
    }
    if (list && /^\s/.test(raw)) {  // an indented line carries on the item above it
      list.items[list.items.length - 1] += "<br>" + renderInline(line);
      continue;
    }
    flushList();
    para.push(renderInline(line));
  }
  flushPara();
  flushList();
  return html.join("\n");
}

// Renders a text that grows (an answer while the model writes it) into `el`. Blocks end at a
// blank line and never change once a later block began, so each update renders only the text
// after the last blank line; the blocks before it stay in place.
export function growingMarkdown(el) {
  el.textContent = "";
  const tail = document.createElement("div");
  tail.className = "growing-tail";
  el.appendChild(tail);
  let settled = 0;  // characters already rendered above the tail
  return function update(text) {
    const cut = text.lastIndexOf("\n\n");
    if (cut >= settled) {
      tail.insertAdjacentHTML("beforebegin", renderMarkdown(text.slice(settled, cut)));
      settled = cut + 2;
    }
    tail.innerHTML = renderMarkdown(text.slice(settled));
  };
}

// The text of a refusal's `detail`: a message, or the list of validation problems.
export function detailText(body) {
  if (!body || body.detail === undefined || body.detail === null) return "";
  if (typeof body.detail === "string") return body.detail;
  if (Array.isArray(body.detail)) {
    return body.detail.map((d) =>
      (d && Array.isArray(d.loc) ? d.loc.join(".") + ": " : "") + (d && d.msg ? d.msg : JSON.stringify(d))).join("; ");
  }
  return JSON.stringify(body.detail);
}

// Reads Server-Sent Events from a fetch body, calling onEvent(name, value) with each event's
// parsed data; resolves when onEvent returns something other than undefined (that value), and
// rejects when the body ends first.
export function readEvents(body, onEvent) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  function take(block) {
    let name = "message";
    let data = "";
    for (const line of block.split("\n")) {
      if (line.startsWith("event:")) name = line.slice(6).trim();
      else if (line.startsWith("data:")) data += line.slice(5).replace(/^ /, "");
    }
    return data ? onEvent(name, JSON.parse(data)) : undefined;
  }
  function pump() {
    return reader.read().then((step) => {
      if (step.value) pending += decoder.decode(step.value, { stream: true });
      let end;
      while ((end = pending.indexOf("\n\n")) >= 0) {
        const block = pending.slice(0, end).replace(/\r/g, "");
        pending = pending.slice(end + 2);
        const result = take(block);
        if (result !== undefined) {
          reader.cancel().catch(() => {});
          return result;
        }
      }
      if (step.done) throw new Error("The answer stopped before it was finished. Try again.");
      return pump();
    });
  }
  return pump();
}

// An element with a class and a text; never HTML.
export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A title for a list or a link: at most `max` characters, an ellipsis when cut.
export function shortTitle(title, max = 160) {
  const chars = Array.from(String(title));
  return chars.length > max ? chars.slice(0, max).join("") + "\u2026" : chars.join("");
}

// The tab's own storage; a browser that refuses it (private modes, blocked storage) reads as
// empty and keeps nothing, and the page still works.
export function stored(key) {
  try { return sessionStorage.getItem(key); } catch (e) { return null; }
}
// Keeps `value` under `key` for this tab; null removes it.
export function store(key, value) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, value);
  } catch (e) {}
}

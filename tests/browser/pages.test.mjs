// The bundled pages in headless Chromium against the real binary and the bundled lore: asking,
// rendering, farewell, errors, the chat conventions (Enter, Stop, typing during an answer, a new
// conversation during one), sources by title, example questions, the list of scrolls, contrast
// in both themes, the health page and the API docs page. Screenshots of each page go to the
// artifacts folder (build/browser-artifacts by default).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launch, missingBrowser, watchedPage } from "./browser.mjs";
import { contrastFigures } from "./contrast.mjs";
import { artifactsDir, bundledRootCopy, startService, waitForIndex } from "./service.mjs";

// Without the browser the run is reported as skipped (77), unless scripts/test asks for it.
const missing = missingBrowser();
if (missing) {
  console.error(`browser tests: ${missing} (run scripts/setup)`);
  process.exit(process.env.SG_REQUIRE_BROWSER ? 1 : 77);
}

const ECHO_QUESTION = "Zorblax quintessent vrimble harquad plimsoll trevanic oddomire wastrel jubbly frenzic";

let browser, root, svc;

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  root = bundledRootCopy();
  svc = await startService({ root: root.dir });
  await waitForIndex(svc);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  root?.remove();
});

async function shot(page, name) {
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Asks on the page and waits for the answered turn (or the error message).
async function ask(page, question) {
  const answered = await page.$$eval("#thread .turn.done", (t) => t.length);
  await page.fill("#question", question);
  await page.click("#send");
  await page.waitForFunction((n) => document.querySelectorAll("#thread .turn.done").length > n ||
    document.getElementById("status").classList.contains("error"), answered);
  await page.waitForFunction(() => !document.getElementById("send").disabled);
}

// A selector within the newest turn of the thread.
const last = (sel) => `#thread .turn:last-child ${sel}`;

// The page's HTML must never hold a file path of the service: no folder of the root, no
// scroll file, no synthetic id.
function assertNoPath(html, rootDir) {
  assert.ok(!html.includes(rootDir), "the application root's path is on the page");
  assert.doesNotMatch(html, /lore-scrolls|\.md\b|SYNTH:\/\//, "a file path or document id is on the page");
}

describe("question page", () => {
  test("answers with Markdown, a harmony gauge and sources by title, never a path", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/");  // the root redirects to the page
    assert.match(page.url(), /\/web\/index\.html$/);
    await page.fill("#user", "alice");
    const titles = new Map((await (await fetch(svc.url + "/scrolls?limit=500")).json()).map((e) => [e.name, e.title]));

    // Nothing matches the second question: the echo chunk is cited, which is no scroll.
    for (const [question, cites] of [["Who created Rivo?", true], [ECHO_QUESTION, false]]) {
      await ask(page, question);
      const html = await page.innerHTML(last(".answer"));
      assert.match(html, /<strong>Guiding Question:<\/strong>/, question);
      assert.match(html, /<br>|<\/p>\s*<p>/, question);
      assert.doesNotMatch(html, /\*\*/, question);
      const harmony = await page.textContent(last(".harmony"));
      assert.match(harmony, /^\d\.\d{3}$/, question);
      assert.equal(Number(await page.getAttribute(last(".gauge[role=meter]"), "aria-valuenow")), Number(harmony), question);
      assert.match(await page.textContent(last(".harmony-note")), /^How well the scrolls behind this answer /);
      const links = await page.$$eval(last(".sources li a.scroll-link"), (as) => as.map((a) => [a.textContent, a.getAttribute("href"), a.title]));
      assert.equal(links.length > 0, cites, question);
      for (const [text, href, tooltip] of links) {
        const name = new URL(href, page.url()).searchParams.get("name");
        assert.equal(text, titles.get(name), `${name}: shown by its title`);
        assert.equal(tooltip, "");
        assert.equal((await fetch(`${svc.url}/scrolls/${encodeURIComponent(name)}`)).status, 200, name);
      }
      // Pins, when there are any, stay folded under a details toggle.
      assert.equal(await page.$$eval(last(".pins"), (ps) => ps.filter((p) => !p.closest("details")).length), 0);
      if (cites) await shot(page, "question-page.png");
    }
    assertNoPath(await page.content(), root.dir);
    assertNoPath(await page.evaluate(() => sessionStorage.getItem("stillglass.thread")), root.dir);
    assert.deepEqual(errors, []);
  });

  test("remembers the name field between visits", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await page.fill("#user", "bryn");
    await ask(page, "Who is Lirren?");
    await page.close();
    const again = await watchedPage(browser.context);
    await again.page.goto(svc.url + "/web/index.html");
    assert.equal(await again.page.inputValue("#user"), "bryn");
    assert.deepEqual([...errors, ...again.errors], []);
  });

  test("a farewell shows the farewell and no scroll list", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await ask(page, "thank you");
    assert.match(await page.textContent(last(".answer")), /Farewell, Traveler/);
    assert.equal(await page.$(last(".sources-box")), null);
    assert.equal(await page.$(last(".harmony-box")), null);
    assert.equal(await page.$(last(".feedback")), null, "a farewell cannot be rated");
    assert.deepEqual(errors, []);
  });

  test("a long answer stays readable 390 px wide", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(svc.url + "/web/index.html");
    await ask(page, "Tell me everything about the Stillglass, Rivo, Lirren and the leaf of plenty");
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: document.documentElement.clientWidth,
      answer: document.querySelector("#thread .turn:last-child .answer").scrollWidth,
      card: document.querySelector("#thread .turn:last-child .card").clientWidth,
    }));
    assert.ok(widths.page <= widths.view, `page scrolls sideways: ${JSON.stringify(widths)}`);
    assert.ok(widths.answer <= widths.card, `answer overflows its card: ${JSON.stringify(widths)}`);
    await shot(page, "question-phone-390.png");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "question-phone-390-dark.png");
    assert.deepEqual(errors, []);
  });
});

describe("conversation thread", () => {
  test("follow-ups join the thread until a new conversation starts", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    const woven = () => {
      const line = svc.lines.filter((l) => l.includes('"evt": "final.preview"')).pop();
      return JSON.parse(line).enh.includes("conversation");
    };
    const asked = [];
    page.on("request", (r) => { if (r.method() === "POST") asked.push(JSON.parse(r.postData())); });
    await ask(page, "Who guards the leaf of plenty in Rivoland?");
    assert.equal(woven(), false);
    await ask(page, "Who guards the leaf of plenty in Rivoland today?");
    assert.equal(woven(), true, "the follow-up was not woven with the first question");
    await ask(page, "What is the leaf of plenty?");
    const texts = await page.$$eval("#thread .turn .asked", (q) => q.map((x) => x.textContent));
    assert.deepEqual(texts, ["Who guards the leaf of plenty in Rivoland?",
      "Who guards the leaf of plenty in Rivoland today?", "What is the leaf of plenty?"]);
    assert.equal(await page.$$eval("#thread .turn.done .answer", (a) => a.filter((x) => x.textContent).length), 3);
    assert.ok(await page.$(last(".harmony")));
    assert.ok(await page.$(last(".sources a.scroll-link")));
    const ids = new Set(asked.map((b) => b.conversation_id));
    assert.equal(ids.size, 1);
    assert.match([...ids][0], /^[A-Za-z0-9_-]{16,128}$/);
    await shot(page, "question-thread.png");

    // The thread outlives a reload of the tab; a new conversation empties it and takes a new id.
    await page.reload();
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 3);
    await page.click("#new-conversation");
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 0);
    await ask(page, "Who guards the leaf of plenty in Rivoland today?");
    assert.equal(woven(), false, "a new conversation was woven with the old one");
    assert.notEqual(asked.at(-1).conversation_id, asked[0].conversation_id);
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 1);
    assert.deepEqual(errors, []);
  });
});

// A model endpoint that streams `script.pieces` as chat events, one per `script.gapMs`; tests
// change the script between asks. It counts the streams a client closed before their end.
function streamingModel(script) {
  const state = { closedEarly: 0 };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", async () => {
      const pieces = script.pieces.slice();
      if (JSON.parse(body).stream !== true) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ choices: [{ message: { content: pieces.join("") } }] }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      let gone = false;
      res.on("close", () => { if (!res.writableEnded) { gone = true; state.closedEarly++; } });
      for (const p of pieces) {
        await new Promise((r) => setTimeout(r, script.gapMs));
        if (gone) return;
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: p } }] })}\n\n`);
      }
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, state })));
}

const STREAM_PIECES = ["The lantern keepers ", "guard the pond ", "with patience, ", "as the scrolls tell ",
  "of every evening.\n\n", "**Guiding Question:** ", "What does the pond keep?"];

// Waits until the answer being written has shown at least `n` pieces.
function rendered(page, n) {
  return page.waitForFunction((k) => Number(document.querySelector("#thread .turn.pending")?.dataset.renders) >= k, n);
}
// Long enough that a test ends it long before the model would.
const ENDLESS = Array.from({ length: 200 }, (_, i) => (i % 10 === 9 ? `piece ${i}.\n\n` : `piece ${i} `));

describe("streamed answer", () => {
  const script = { pieces: STREAM_PIECES, gapMs: 300 };
  let model, own, streaming;
  before(async () => {
    model = await streamingModel(script);
    own = bundledRootCopy();
    streaming = await startService({ root: own.dir, env: {
      STILLGLASS_LLM_ENABLED: "1", LLM_BASE_URL: `http://127.0.0.1:${model.server.address().port}/v1`,
      LLM_MODEL: "m", LLM_API_KEY: "k", LLM_FALLBACK_MODE: "loose" } });
    await waitForIndex(streaming);
  });
  after(async () => {
    await streaming?.stop();
    own?.remove();
    model?.server.close();
  });
  const count = (evt) => streaming.lines.filter((l) => l.includes(`"evt": "${evt}"`)).length;
  const waitForCount = async (evt, n) => {
    for (let i = 0; i < 400 && count(evt) < n; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(count(evt) >= n, `${evt} was not logged`);
  };

  test("the answer grows as the model writes, finished blocks stay, then it becomes the finished answer", async () => {
    script.pieces = STREAM_PIECES;
    script.gapMs = 300;
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(streaming.url + "/web/index.html");
    // Every text the pending answer shows on its way.
    await page.evaluate(() => {
      window.grown = [];
      new MutationObserver(() => {
        const pending = document.querySelector("#thread .turn.pending[data-renders] .answer");
        if (pending && window.grown.at(-1) !== pending.textContent) window.grown.push(pending.textContent);
      }).observe(document.getElementById("thread"), { subtree: true, childList: true, characterData: true });
      window.announced = [];
      const live = document.getElementById("announce");
      new MutationObserver(() => { if (live.textContent) window.announced.push(live.textContent); })
        .observe(live, { subtree: true, childList: true, characterData: true });
    });
    await page.fill("#question", "Who guards the pond with patience?");
    await page.click("#send");
    await rendered(page, 5);
    // The first paragraph ended with a blank line: later pieces leave its element alone.
    await page.evaluate(() => { window.firstBlock = document.querySelector("#thread .turn.pending .answer p"); });
    await rendered(page, 6);
    assert.equal(await page.evaluate(() => window.firstBlock === document.querySelector("#thread .turn.pending .answer p")), true);
    await shot(page, "question-streaming.png");
    await page.waitForSelector("#thread .turn.done");
    const grown = await page.evaluate(() => window.grown);
    assert.ok(grown.length >= 2, `rendered ${grown.length} times before done`);
    for (let i = 1; i < grown.length; i++) assert.ok(grown[i].startsWith(grown[i - 1]), "the text only grows");
    assert.equal(grown[0], STREAM_PIECES[0].trim());
    const finished = await page.textContent(last(".answer"));
    assert.match(finished, /The lantern keepers guard the pond with patience, as the scrolls tell of every evening\./);
    assert.match(finished, /Guiding Question:/);
    assert.ok(await page.$(last(".harmony")));
    // The finished answer is announced once, as text; the thread itself is no live region.
    assert.deepEqual(await page.evaluate(() => window.announced), [finished]);
    assert.equal(await page.getAttribute("#announce", "aria-live"), "polite");
    assert.equal(await page.getAttribute("#thread", "aria-live"), null);
    assert.deepEqual(errors, []);
  });

  test("Enter sends, Shift+Enter breaks the line, and what is typed during an answer stays", async () => {
    script.pieces = STREAM_PIECES;
    script.gapMs = 250;
    const { page, errors } = await watchedPage(browser.context);
    const asked = [];
    page.on("request", (r) => { if (r.method() === "POST") asked.push(JSON.parse(r.postData()).question); });
    await page.goto(streaming.url + "/web/index.html");
    assert.equal(await page.textContent("#keys-hint"), "Enter sends · Shift+Enter starts a new line");
    assert.equal(await page.getAttribute("#question", "aria-describedby"), "keys-hint");
    await page.focus("#question");
    await page.keyboard.type("Who guards the pond");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("with patience?");
    assert.equal(await page.inputValue("#question"), "Who guards the pond\nwith patience?");
    assert.deepEqual(asked, []);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#thread .turn.pending");
    assert.equal(await page.inputValue("#question"), "", "the asked question left the box");
    assert.equal(await page.textContent(last(".asked")), "Who guards the pond\nwith patience?");
    // Typing (and Enter) while the answer is written: nothing is sent, nothing is lost.
    await page.keyboard.type("And what does the pond keep?");
    await page.keyboard.press("Enter");
    assert.match(await page.textContent("#status"), /still being written: wait for it, or press Stop/);
    await page.waitForSelector("#thread .turn.done");
    assert.equal(await page.textContent("#status"), "");
    assert.equal(await page.inputValue("#question"), "And what does the pond keep?");
    assert.deepEqual(asked, ["Who guards the pond\nwith patience?"]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("#thread .turn.done").length === 2);
    assert.deepEqual(asked, ["Who guards the pond\nwith patience?", "And what does the pond keep?"]);
    assert.deepEqual(errors, []);
  });

  test("Stop, from the keyboard, ends the answer and keeps what was written", async () => {
    script.pieces = ENDLESS;
    script.gapMs = 150;
    const cancelled = count("ask.stream.cancelled");
    const closed = model.state.closedEarly;
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(streaming.url + "/web/index.html");
    assert.ok(await page.isHidden("#stop"));
    await page.focus("#question");
    await page.keyboard.type("Who guards the pond?");
    await page.keyboard.press("Enter");
    await rendered(page, 12);
    assert.ok(await page.isHidden("#send"));
    // From the box: the name field, then Stop.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "stop");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#thread .turn.stopped");
    const kept = await page.textContent(last(".answer"));
    assert.match(kept, /^piece 0 piece 1 .*piece 9\.\s*piece 10 piece 11/s);
    assert.match(await page.textContent(last(".stopped-note")), /^Stopped/);
    assert.equal(await page.$(last(".feedback")), null, "a stopped answer cannot be rated");
    assert.equal(await page.textContent("#announce"), "Stopped. " + kept);
    assert.ok(await page.isVisible("#send"));
    assert.equal(await page.evaluate(() => document.activeElement.id), "question", "focus went back to the box");
    // The service cancelled the model and stored no turn.
    await waitForCount("ask.stream.cancelled", cancelled + 1);
    for (let i = 0; i < 100 && model.state.closedEarly === closed; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(model.state.closedEarly, closed + 1);
    await shot(page, "question-stopped.png");
    // The stopped answer stays in the thread after a reload, marked as stopped.
    await page.reload();
    assert.equal(await page.textContent(last(".answer")), kept);
    assert.ok(await page.$(last(".stopped-note")));
    assert.deepEqual(errors, []);
  });

  test("New conversation during an answer ends it first; nothing of it reaches the new thread", async () => {
    script.pieces = ENDLESS;
    script.gapMs = 150;
    const cancelled = count("ask.stream.cancelled");
    const saved = count("conversation.save");
    const { page, errors } = await watchedPage(browser.context);
    const ids = [];
    page.on("request", (r) => { if (r.method() === "POST") ids.push(JSON.parse(r.postData()).conversation_id); });
    await page.goto(streaming.url + "/web/index.html");
    await page.click("#new-conversation");
    await page.fill("#question", "Who guards the pond?");
    await page.click("#send");
    await rendered(page, 3);
    await page.click("#new-conversation");
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 0);
    await waitForCount("ask.stream.cancelled", cancelled + 1);
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("stillglass.thread")), "[]");
    assert.ok(await page.isVisible("#send"));
    assert.ok(await page.isVisible("#welcome"));
    assert.equal(count("conversation.save"), saved);
    script.pieces = STREAM_PIECES;
    script.gapMs = 10;
    await ask(page, "What does the pond keep?");
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 1);
    assert.equal(await page.textContent(last(".asked")), "What does the pond keep?");
    assert.equal(ids.length, 2);
    assert.notEqual(ids[0], ids[1]);
    assert.deepEqual(errors, []);
  });

  test("hostile Markdown in an answer stays text; only the safe marks render", async () => {
    const deep = 1000;
    script.pieces = [
      "Traveler, **bold** and *soft* words.\n\n",
      "<script>window.__injected = 1;</script>\n",
      '<img src="x" onerror="window.__injected = 2">\n',
      "[a link](javascript:window.__injected=3)\n\n",
      "- one\n- two\n\n",
      "> ".repeat(deep) + "deep\n\n",
      "- ".repeat(deep) + "nested\n\n",
      "*".repeat(deep) + "stars" + "*".repeat(deep) + "\n\n",
      "**Guiding Question:** What stays text?",
    ];
    script.gapMs = 20;
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(streaming.url + "/web/index.html");
    await ask(page, "Who guards the pond with patience?");
    const answer = last(".answer");
    assert.equal(await page.$$eval(`${answer} script, ${answer} img, ${answer} a, ${answer} blockquote, ${answer} li li`, (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const text = await page.textContent(answer);
    for (const shown of ["<script>window.__injected = 1;</script>", '<img src="x" onerror="window.__injected = 2">',
      "[a link](javascript:window.__injected=3)", "> > > deep", "*stars*"]) {
      assert.ok(text.includes(shown), `${shown} not shown as text`);
    }
    const strong = await page.$$eval(`${answer} strong`, (e) => e.map((x) => x.textContent));
    assert.ok(strong.includes("bold") && strong.includes("Guiding Question:"), strong.join(" | "));
    assert.ok((await page.$$eval(`${answer} em`, (e) => e.map((x) => x.textContent))).includes("soft"));
    assert.ok((await page.$$(`${answer} ul li`)).length >= 2);
    await shot(page, "question-hostile-markdown.png");
    assert.deepEqual(errors, []);
  });
});

describe("question page errors", () => {
  test("a body the service refuses is shown as a message", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    // The service itself answers 422 to this body; only the request's body is changed.
    await page.route("**/ask/stream", (route) => route.continue({ postData: '{"question": 5}' }));
    await ask(page, "Who created Rivo?");
    const status = await page.textContent("#status");
    assert.match(status, /could not answer \(422: body\.question: /);
    assert.equal(await page.$$eval("#thread .turn", (t) => t.length), 0);
    await shot(page, "question-error-422.png");
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  });

  test("a refusal's detail text is shown, and the question comes back to the box", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await page.route("**/ask/stream", (route) => route.fulfill({
      status: 429, contentType: "application/json", body: JSON.stringify({ detail: "Too many questions <b>now</b>; wait a minute." }) }));
    await ask(page, "Who created Rivo?");
    assert.equal(await page.textContent("#status"), "The service could not answer (429: Too many questions <b>now</b>; wait a minute.).");
    assert.equal(await page.$$eval("#status b", (b) => b.length), 0);
    assert.equal(await page.inputValue("#question"), "Who created Rivo?");
    assert.deepEqual(errors.filter((e) => !/status of 429/.test(e)), []);
  });

  test("a stopped service is shown as unreachable", async () => {
    const own = bundledRootCopy();
    const lone = await startService({ root: own.dir, env: { DISABLE_STARTUP_INDEX: "1" } });
    try {
      const { page, errors } = await watchedPage(browser.context);
      await page.goto(lone.url + "/web/index.html");
      assert.equal(await lone.stop(), 0);
      await ask(page, "Who created Rivo?");
      assert.match(await page.textContent("#status"), /cannot be reached/);
      assert.equal(await page.getAttribute("#status", "class"), "error");
      await shot(page, "question-error-stopped.png");
      assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED|Failed to fetch/.test(e)), []);
    } finally {
      await lone.stop();
      own.remove();
    }
  });
});

describe("example questions", () => {
  test("an empty thread offers Q&A titles as questions and a link to every scroll, none to the health page", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await page.waitForSelector("#examples button");
    const qa = (await (await fetch(svc.url + "/scrolls?series=RIVO_QA&limit=500")).json())
      .map((e) => e.title.trim()).filter((t) => t.endsWith("?")).map((t) => t.replace(/^Q&A: /, ""));
    const shown = await page.$$eval("#examples button", (bs) => bs.map((b) => b.textContent));
    assert.ok(shown.length > 0 && shown.length <= 6, shown.join(" | "));
    assert.equal(shown.length, Math.min(6, qa.length));
    for (const q of shown) {
      assert.ok(qa.includes(q), `${q} is no Q&A title`);
      assert.doesNotMatch(q, /^Q&A: /);
    }
    assert.equal(new Set(shown).size, shown.length);
    assert.ok(await page.$('#welcome a[href="scrolls.html"]'));
    assert.equal(await page.$$eval('a[href*="health"]', (as) => as.length), 0);
    await shot(page, "question-welcome.png");
    // By keyboard: an example asks its question at once, and the offer leaves the thread.
    await page.focus("#examples li:first-child button");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#thread .turn.done");
    assert.equal(await page.textContent(last(".asked")), shown[0]);
    assert.ok(await page.isHidden("#welcome"));
    assert.deepEqual(errors, []);
  });
});

// Contrast of what the page shows, from the rendered styles: each visible text against the
// background behind it, and each control's border (or its own background) against the
// background around it.
describe("contrast", () => {
  test("text 4.5:1, controls and borders 3:1, in the light and the dark theme", async () => {
    const { page, errors } = await watchedPage(browser.context);
    const figures = {};
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const views = [
        ["welcome", "/web/index.html", async (p) => {
          await p.click("#new-conversation");
          await p.waitForSelector("#examples button");
        }],
        ["answer", "/web/index.html", async (p) => {
          await p.click("#new-conversation");
          await ask(p, "Who created Rivo?");
          if (await p.$(last("details.pins-box summary"))) await p.click(last("details.pins-box summary"));
          // A thumb pressed and the comment box open.
          await p.click(last(".thumb.down"));
          await p.waitForSelector(last(".feedback-comment:not([hidden])"));
          await p.fill("#question", "");
        }],
        ["error", "/web/index.html", async (p) => {
          await p.route("**/ask/stream", (route) => route.fulfill({ status: 429, contentType: "application/json", body: '{"detail": "Slow down"}' }));
          await ask(p, "Who created Rivo?");
          await p.unroute("**/ask/stream");
          await p.fill("#question", "");
        }],
        ["scrolls", "/web/scrolls.html", (p) => p.waitForSelector("#list li")],
        ["reader", "/web/scroll.html?name=RIVO_L025", (p) => p.waitForSelector("#scroll:not(.hidden)")],
      ];
      for (const [view, url, ready] of views) {
        await page.goto(svc.url + url);
        await ready(page);
        const f = await contrastFigures(page);
        const low = [...f.texts.filter((t) => t.ratio < 4.5), ...f.controls.filter((c) => c.ratio < 3)];
        assert.deepEqual(low, [], `${scheme} ${view}`);
        assert.ok(f.texts.length > 3, `${scheme} ${view}: too few texts measured`);
        figures[`${scheme} ${view}`] = {
          texts: f.texts.length, lowest_text: Math.min(...f.texts.map((t) => t.ratio)).toFixed(2),
          controls: f.controls.length, lowest_control: f.controls.length ? Math.min(...f.controls.map((c) => c.ratio)).toFixed(2) : null,
        };
        if (view === "answer") await shot(page, `question-page-${scheme}.png`);
        if (view === "scrolls") await shot(page, `scrolls-page-${scheme}.png`);
      }
    }
    fs.writeFileSync(path.join(artifactsDir, "contrast-figures.json"), JSON.stringify(figures, null, 2) + "\n");
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual(errors.filter((e) => !/status of 429/.test(e)), []);
  });
});

describe("list of scrolls", () => {
  const LONG_TITLE = "<script>window.__injected = 1;</script> The heron's very long tally " + "of reeds ".repeat(230);
  let many, listing;
  before(async () => {
    many = bundledRootCopy();
    for (let i = 1; i <= 60; i++) {
      fs.writeFileSync(path.join(many.dir, "lore-scrolls", `RIVO_T${String(i).padStart(3, "0")}.md`), `# Heron tally ${i}\n\nA tally.\n`);
    }
    fs.writeFileSync(path.join(many.dir, "lore-scrolls", "RIVO_L999.md"), `# ${LONG_TITLE}\n\n` +
      "The heron wardens keep a very long tally of reeds beside the pond of Rivoland. Each reed in the " +
      "tally of the heron wardens marks one evening of patience, and the wardens never skip a reed.\n");
    listing = await startService({ root: many.dir });
    await waitForIndex(listing);
  });
  after(async () => {
    await listing?.stop();
    many?.remove();
  });

  test("lists every scroll by title, page by page, and the filter narrows it", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(listing.url + "/web/scrolls.html");
    await page.waitForSelector("#list li");
    const all = await (await fetch(listing.url + "/scrolls?sort=title&limit=500")).json();
    const shownTitles = () => page.$$eval("#list li a", (as) => as.map((a) => a.textContent));
    const cut = (t) => ([...t].length > 160 ? [...t].slice(0, 160).join("") + "…" : t);
    const first = await shownTitles();
    assert.equal(first.length, 50);
    assert.deepEqual(first, all.slice(0, 50).map((e) => cut(e.title)));
    // The long title holding markup is text, cut short.
    const long = first.find((t) => t.startsWith("<script>"));
    assert.equal([...long].length, 161);
    assert.equal(await page.$$eval("#list script", (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await shot(page, "scrolls-page.png");

    await page.click("#next");
    await page.waitForFunction(() => document.getElementById("page").textContent === "Page 2");
    assert.deepEqual(await shownTitles(), all.slice(50, 100).map((e) => cut(e.title)));
    assert.ok(await page.isDisabled("#next") === (all.length <= 100));
    await page.click("#prev");
    await page.waitForFunction(() => document.getElementById("page").textContent === "Page 1");

    // The filter: every word, any case; a link opens the reader.
    await page.fill("#q", "HERON tally 1");
    await page.waitForFunction(() => /whose titles hold/.test(document.getElementById("status").textContent) &&
      [...document.querySelectorAll("#list li a")].every((a) => /heron/i.test(a.textContent)));
    const want = (await (await fetch(listing.url + "/scrolls?sort=title&q=" + encodeURIComponent("HERON tally 1"))).json()).map((e) => e.title);
    assert.deepEqual(await shownTitles(), want.map(cut));
    assert.ok(want.length >= 11 && want.every((t) => ["heron", "tally", "1"].every((w) => t.toLowerCase().includes(w))), want.join(" | "));
    assert.match(page.url(), /[?&]q=HERON\+tally\+1/);
    await page.fill("#q", "no such words anywhere");
    await page.waitForFunction(() => document.querySelectorAll("#list li").length === 0);
    assert.match(await page.textContent("#status"), /No scroll title holds every one of those words/);
    await page.fill("#q", "tally 42");
    await page.waitForFunction(() => document.querySelectorAll("#list li").length === 1);
    await page.click("#list li a");
    await page.waitForURL(/\/web\/scroll\.html\?name=RIVO_T042$/);
    await page.waitForSelector("#scroll:not(.hidden)");
    assert.equal(await page.textContent("#title"), "Heron tally 42");
    assert.deepEqual(errors, []);
  });

  test("a cited scroll whose long title holds markup is a short text link under the answer", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(listing.url + "/web/index.html");
    await ask(page, "Why do the heron wardens keep a tally of reeds?");
    const links = await page.$$eval(last(".sources a"), (as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
    const long = links.find(([, href]) => href === "scroll.html?name=RIVO_L999");
    assert.ok(long, `the long-titled scroll is not cited: ${links.map(([t]) => t).join(" | ")}`);
    assert.equal(long[0], [...LONG_TITLE.trim()].slice(0, 160).join("") + "…");
    assert.equal(await page.$$eval("#thread script", (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(widths[0] <= widths[1], `the page scrolls sideways: ${widths}`);
    await shot(page, "question-long-title.png");
    assert.deepEqual(errors, []);
  });
});

describe("rating answers", () => {
  // The next POST /feedback the page sends: its body and the service's status.
  function nextFeedback(page) {
    return page.waitForResponse((r) => r.url().endsWith("/feedback") && r.request().method() === "POST")
      .then((r) => ({ status: r.status(), body: JSON.parse(r.request().postData()) }));
  }
  const pressed = (page) => page.$$eval(last(".feedback .thumb"), (bs) => bs.map((b) => b.getAttribute("aria-pressed")));
  const active = (page) => page.evaluate(() => document.activeElement.className || document.activeElement.tagName);

  test("by keyboard: a thumb up, then a thumb down with a comment; the rating stays after a reload", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await ask(page, "Who created Rivo?");
    const group = page.getByRole("group", { name: "Was this answer helpful?" });
    assert.equal(await group.count(), 1);
    assert.deepEqual(await pressed(page), ["false", "false"]);

    // Backwards from the question box: the thumb down, then the thumb up.
    await page.focus("#question");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await active(page), "thumb down");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await active(page), "thumb up");
    let sent = nextFeedback(page);
    await page.keyboard.press("Enter");
    let r = await sent;
    assert.equal(r.status, 204);
    assert.match(r.body.answer_id, /^[0-9a-f]{32}$/);
    assert.match(r.body.token, /^[0-9a-f]{64}$/);
    assert.equal(r.body.rating, "up");
    assert.equal(r.body.comment, undefined);
    await page.waitForFunction(() => /rating is saved/.test(document.querySelector("#thread .turn:last-child .feedback-note").textContent));
    assert.deepEqual(await pressed(page), ["true", "false"]);
    assert.ok(await page.isHidden(last(".feedback-comment")));

    await page.keyboard.press("Tab");
    sent = nextFeedback(page);
    await page.keyboard.press("Enter");
    r = await sent;
    assert.deepEqual([r.status, r.body.rating], [204, "down"]);
    await page.waitForSelector(last(".feedback-comment:not([hidden])"));
    assert.deepEqual(await pressed(page), ["false", "true"]);
    assert.equal(await active(page), "TEXTAREA", "the comment box takes the focus");
    assert.equal(await page.getAttribute(last(".feedback-comment textarea"), "maxlength"), "1000");
    await page.keyboard.type("It named the wrong maker.");
    await shot(page, "question-rating.png");
    sent = nextFeedback(page);
    await page.keyboard.press("Enter");
    r = await sent;
    assert.deepEqual([r.status, r.body.rating, r.body.comment], [204, "down", "It named the wrong maker."]);
    await page.waitForFunction(() => /comment is saved/.test(document.querySelector("#thread .turn:last-child .feedback-note").textContent));
    assert.ok(await page.isHidden(last(".feedback-comment")));
    assert.equal(await active(page), "thumb down");

    await page.reload();
    await page.waitForSelector(last(".feedback"));
    assert.deepEqual(await pressed(page), ["false", "true"]);
    assertNoPath(await page.content(), root.dir);
    assert.deepEqual(errors, []);
  });

  test("a rating the service refuses is shown and changes nothing on the page", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await ask(page, "Who is Lirren?");
    // Another token for the same answer, as a replayed or forged one would be.
    await page.evaluate(() => {
      const turns = JSON.parse(sessionStorage.getItem("stillglass.thread"));
      turns[turns.length - 1].feedback_token = "0".repeat(64);
      sessionStorage.setItem("stillglass.thread", JSON.stringify(turns));
    });
    await page.reload();
    await page.waitForSelector(last(".feedback"));
    const sent = nextFeedback(page);
    await page.click(last(".thumb.down"));
    assert.equal((await sent).status, 403);
    await page.waitForSelector(last(".feedback-note.error"));
    assert.equal(await page.textContent(last(".feedback-note")), "This answer can no longer be rated.");
    assert.deepEqual(await pressed(page), ["false", "false"]);
    assert.ok(await page.isHidden(last(".feedback-comment")));
    assert.deepEqual(errors.filter((e) => !/status of 403/.test(e)), []);
  });

  test("the thumbs and the comment box fit 390 px wide, light and dark", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(svc.url + "/web/index.html");
    await ask(page, "Who created Rivo?");
    await page.click(last(".thumb.down"));
    await page.waitForSelector(last(".feedback-comment:not([hidden])"));
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: document.documentElement.clientWidth,
      feedback: document.querySelector("#thread .turn:last-child .feedback").scrollWidth,
      card: document.querySelector("#thread .turn:last-child .card").clientWidth,
    }));
    assert.ok(widths.page <= widths.view && widths.feedback <= widths.card, JSON.stringify(widths));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator(last(".feedback")).scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(artifactsDir, `question-rating-390-${scheme}.png`) });
    }
    assert.deepEqual(errors, []);
  });
});

describe("health page", () => {
  test("lists each probed route with its status", async () => {
    // One answered ask, so the ledger has a newest run to date.
    const asked = await fetch(svc.url + "/ask", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user: "health-check", question: "Who created Rivo?" }) });
    assert.equal(asked.status, 200);
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/health.html");
    assert.match(page.url(), /\/web\/health\.html$/);
    await page.waitForFunction(() => {
      const badges = [...document.querySelectorAll(".badge")];
      return badges.length > 0 && badges.every((b) => b.textContent !== "…");
    });
    const cards = await page.$$eval("[data-route]", (els) =>
      els.map((el) => [el.getAttribute("data-route"), el.querySelector(".badge").textContent]));
    const routes = cards.map(([r]) => r);
    for (const r of ["/health", "/metrics", "/reindex/status", "/index/stats", "/memory/status"]) {
      assert.ok(routes.includes(r), `${r} not probed: ${routes}`);
    }
    // The bundled synthesis rite never passes (its fixed input is too short to weave): a
    // warning, not green.
    for (const [r, badge] of cards) assert.equal(badge, r === "/rites" ? "200 · rite failed" : "200 ok", r);
    assert.equal(await page.getAttribute('[data-route="/rites"]', "class"), "card warned");
    // Only routes the service describes (or /metrics) are probed.
    const doc = await (await fetch(svc.url + "/openapi.json")).json();
    for (const r of routes) assert.ok(r === "/metrics" || doc.paths[r]?.get, `${r} is not a route`);
    await page.waitForFunction(() => document.getElementById("banner").className !== "na");
    assert.equal(await page.getAttribute("#banner", "class"), "ok");
    assert.equal(await page.textContent("#banner strong"), "Ready: asks can be answered");
    // Times read as dates.
    const facts = await page.$$eval('[data-route="/heartbeat"] dt', (dts) =>
      Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.match(facts["ledger.last_ts"], /\b20\d\d\b/);
    assert.doesNotMatch(facts["ledger.last_ts"], /^\d+(\.\d+)?$/);
    // The raw answers are folded away.
    const folded = await page.$$eval("[data-route] details", (ds) => ds.map((d) => d.open));
    assert.ok(folded.length > 0 && folded.every((open) => !open));
    await shot(page, "health-page.png");
    assert.deepEqual(errors, []);
  });

  test("shows each failing check in the banner, readable in both themes and on a phone", async () => {
    const own = bundledRootCopy();
    const lone = await startService({ root: own.dir, env: { LEDGER_DB: "no-such-dir/main.db", DISABLE_STARTUP_INDEX: "1" } });
    try {
      const { page, errors } = await watchedPage(browser.context);
      for (const [scheme, width, name] of [["light", 1280, "health-not-ready.png"],
                                           ["dark", 1280, "health-not-ready-dark.png"],
                                           ["light", 390, "health-not-ready-390.png"]]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width, height: 844 });
        await page.goto(lone.url + "/web/health.html");
        await page.waitForFunction(() => document.getElementById("banner").className !== "na");
        assert.equal(await page.getAttribute("#banner", "class"), "bad");
        assert.equal(await page.textContent("#banner strong"), "Not ready: asks may fail");
        const reasons = await page.$$eval("#banner li", (lis) => lis.map((li) => li.textContent));
        assert.ok(reasons.includes("Run ledger: runs are kept in memory; fix the folder and restart"), reasons.join("\n"));
        assert.ok(reasons.includes("Records: LEDGER_DB: folder 'no-such-dir' does not exist"), reasons.join("\n"));
        await page.waitForFunction(() => document.querySelector('[data-route="/ready"] .badge')?.textContent === "503");
        // Text against what is behind it: 4.5:1 at least (WCAG AA).
        const ratios = await page.$$eval("#banner strong, #banner li, .badge, dt, dd", (els) => {
          const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const behind = (e) => {
            for (; e; e = e.parentElement) {
              const c = rgb(getComputedStyle(e).backgroundColor);
              if (c.length === 3 || c[3] > 0) return c;
            }
            return [255, 255, 255];
          };
          return els.map((e) => {
            const [a, b] = [lum(rgb(getComputedStyle(e).color)), lum(behind(e))].sort((x, y) => y - x);
            return [e.textContent.slice(0, 40), (a + 0.05) / (b + 0.05)];
          });
        });
        for (const [text, ratio] of ratios) assert.ok(ratio >= 4.5, `${scheme} ${width}: "${text}" ${ratio.toFixed(2)}`);
        await shot(page, name);
      }
      // The browser logs each refusal it fetched (/ready 503, /memory/status 500); nothing else.
      assert.deepEqual(errors.filter((e) => !/status of (500|503) /.test(e)), []);
    } finally {
      await lone.stop();
      own.remove();
    }
  });

  test("links to the insights page, which says when insights are closed", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/health.html");
    await page.getByRole("link", { name: "Insights for lore keepers" }).press("Enter");
    await page.waitForURL(/\/web\/insights\.html$/);
    await page.keyboard.type("any-token");
    await page.keyboard.press("Enter");
    // This service has no operator token: the reports answer 403.
    await page.waitForFunction(() => document.getElementById("status").classList.contains("error"));
    assert.match(await page.textContent("#status"), /closed on this service.*OPERATOR_TOKEN/);
    assert.deepEqual(errors.filter((e) => !/status of 403/.test(e)), []);
  });
});

describe("API docs page", () => {
  test("renders every described route without outside requests", async () => {
    const { page, errors } = await watchedPage(browser.context);
    const outside = [];
    page.on("request", (r) => { if (!r.url().startsWith(svc.url) && !r.url().startsWith("data:")) outside.push(r.url()); });
    await page.goto(svc.url + "/docs");
    const doc = await (await fetch(svc.url + "/openapi.json")).json();
    const shown = await page.$$eval("details summary", (s) => s.map((x) => x.querySelector("code").textContent));
    const described = Object.entries(doc.paths).flatMap(([p, item]) => Object.keys(item).map(() => p));
    assert.deepEqual(shown.slice().sort(), described.slice().sort());
    await shot(page, "docs-page.png");
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
  });
});

// The bundled pages in headless Chromium against the real binary and the bundled lore: asking,
// rendering, farewell, errors, the health page and the API docs page. Screenshots of each page
// go to the artifacts folder (build/browser-artifacts by default).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launch, missingBrowser, watchedPage } from "./browser.mjs";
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

describe("question page", () => {
  test("answers with bold and line breaks, harmony and scroll names", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/");  // the root redirects to the page
    assert.match(page.url(), /\/web\/index\.html$/);
    await page.fill("#user", "alice");

    const cases = [
      { question: "Who created Rivo?", name: /^RIVO_[A-Z]+\d+$/, title: /\/lore-scrolls\/RIVO_[A-Z]+\d+\.md$/ },
      // Nothing matches: the echo chunk is cited, with its epoch.
      { question: ECHO_QUESTION, name: /^echo · E\?$/, title: /^SYNTH:\/\/echo · E\?$/ },
    ];
    for (const c of cases) {
      await ask(page, c.question);
      const html = await page.innerHTML(last(".answer"));
      assert.match(html, /<strong>Guiding Question:<\/strong>/, c.question);
      assert.match(html, /<br>/, c.question);
      assert.doesNotMatch(html, /\*\*/, c.question);
      assert.match(await page.textContent(last(".harmony")), /^\d\.\d{3}$/, c.question);
      const items = await page.$$eval(last(".provenance li a.scroll-link"), (as) => as.map((a) => [a.textContent, a.title]));
      assert.ok(items.length > 0, c.question);
      for (const [name, title] of items) {
        assert.match(name, c.name, c.question);
        assert.match(title, c.title, c.question);
      }
      if (c.question !== ECHO_QUESTION) await shot(page, "question-page.png");
    }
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
    assert.equal(await page.$(last(".provenance-box")), null);
    assert.equal(await page.$(last(".harmony-box")), null);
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
    assert.ok(await page.$(last(".provenance a.scroll-link")));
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

// A model endpoint that streams `pieces` as chat events, one per `gapMs`.
function streamingModel(pieces, gapMs) {
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", async () => {
      if (JSON.parse(body).stream !== true) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ choices: [{ message: { content: pieces.join("") } }] }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      for (const p of pieces) {
        await new Promise((r) => setTimeout(r, gapMs));
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: p } }] })}\n\n`);
      }
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe("streamed answer", () => {
  test("the answer grows as the model writes, then becomes the finished answer", async () => {
    const pieces = ["The lantern keepers ", "guard the pond ", "with patience, ", "as the scrolls tell ",
      "of every evening.\n\n", "**Guiding Question:** What does the pond keep?"];
    const model = await streamingModel(pieces, 300);
    const own = bundledRootCopy();
    const streaming = await startService({ root: own.dir, env: {
      STILLGLASS_LLM_ENABLED: "1", LLM_BASE_URL: `http://127.0.0.1:${model.address().port}/v1`,
      LLM_MODEL: "m", LLM_API_KEY: "k", LLM_FALLBACK_MODE: "loose" } });
    try {
      await waitForIndex(streaming);
      const { page, errors } = await watchedPage(browser.context);
      await page.goto(streaming.url + "/web/index.html");
      // Every text the pending answer shows on its way.
      await page.evaluate(() => {
        window.grown = [];
        new MutationObserver(() => {
          const pending = document.querySelector("#thread .turn.pending[data-renders] .answer");
          if (pending && window.grown.at(-1) !== pending.textContent) window.grown.push(pending.textContent);
        }).observe(document.getElementById("thread"), { subtree: true, childList: true, characterData: true });
      });
      await page.fill("#question", "Who guards the pond with patience?");
      await page.click("#send");
      await page.waitForSelector('#thread .turn.pending[data-renders="2"]');
      await shot(page, "question-streaming.png");
      await page.waitForSelector("#thread .turn.done");
      const grown = await page.evaluate(() => window.grown);
      assert.ok(grown.length >= 2, `rendered ${grown.length} times before done`);
      for (let i = 1; i < grown.length; i++) assert.ok(grown[i].startsWith(grown[i - 1]), "the text only grows");
      assert.equal(grown[0], pieces[0]);
      const finished = await page.textContent(last(".answer"));
      assert.match(finished, /The lantern keepers guard the pond with patience, as the scrolls tell of every evening\./);
      assert.match(finished, /Guiding Question:/);
      assert.ok(await page.$(last(".harmony")));
      assert.deepEqual(errors, []);
    } finally {
      await streaming.stop();
      own.remove();
      model.close();
    }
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

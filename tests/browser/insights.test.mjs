// The insights page in headless Chromium against the real binary with an operator token: the
// token asked once per tab, the three views (Unanswered, Most asked, Scrolls) reached by
// keyboard, readable dates, hostile questions kept as text, the CSV download, a thumbs down on
// the question page turning an answer into a gap, contrast in both themes and a phone's width.
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launch, missingBrowser, watchedPage } from "./browser.mjs";
import { contrastFigures } from "./contrast.mjs";
import { artifactsDir, bundledRootCopy, startService, waitForIndex } from "./service.mjs";

const missing = missingBrowser();
if (missing) {
  console.error(`browser tests: ${missing} (run scripts/setup)`);
  process.exit(process.env.SG_REQUIRE_BROWSER ? 1 : 77);
}

const TOKEN = "keeper-secret-7f3a";
// Two phrasings of one question no scroll answers: one gap of two asks by two travelers.
const GAP_PHRASINGS = [["alice", "Where is the Plimsoll Gate of Trevanic?"], ["bob", "trevanic: where is the plimsoll gate"]];
const HOSTILE = '<img src=x onerror="window.__pwned=1"> frenzic oddomire wastrel';
const ANSWERED = "Who created Rivo?";

let browser, root, svc;

async function askService(user, question) {
  const r = await fetch(svc.url + "/ask", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ user, question }),
  });
  assert.equal(r.status, 200, await r.clone().text());
  return { id: r.headers.get("X-Answer-Id"), token: r.headers.get("X-Feedback-Token") };
}

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  root = bundledRootCopy();
  svc = await startService({ root: root.dir, env: { OPERATOR_TOKEN: TOKEN } });
  await waitForIndex(svc);
  for (const [user, q] of GAP_PHRASINGS) await askService(user, q);
  // Answered from some scroll, the hostile question becomes a gap by its thumbs down.
  const hostile = await askService("carol", HOSTILE);
  const rated = await fetch(svc.url + "/feedback", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ answer_id: hostile.id, token: hostile.token, rating: "down" }),
  });
  assert.equal(rated.status, 204);
  await askService("dave", ANSWERED);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  root?.remove();
});

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

// Opens the page in a new tab and gives it the token from the keyboard.
async function openWithToken(context) {
  const { page, errors } = await watchedPage(context);
  await page.goto(svc.url + "/web/insights.html");
  await page.waitForSelector("#token:focus");
  await page.keyboard.type(TOKEN);
  await page.keyboard.press("Enter");
  await shown(page, "gaps");
  return { page, errors };
}

// Waits until `view` is the selected tab and its report is on the page.
async function shown(page, view) {
  await page.waitForFunction((v) => {
    const tab = document.querySelector('[role="tab"][aria-selected="true"]');
    const panel = document.getElementById("panel");
    return tab && tab.dataset.view === v && !panel.hasAttribute("aria-busy") && panel.childElementCount > 0;
  }, view);
}

const selectedTab = (page) => page.evaluate(() => document.activeElement.getAttribute("role") + " " + document.activeElement.textContent);

describe("insights page", () => {
  test("the token is asked once per tab; a wrong one is asked for again", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/insights.html");
    await page.waitForSelector("#token:focus");
    assert.ok(await page.isHidden("#reports"));
    await page.keyboard.type("not-the-token");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("status").classList.contains("error"));
    assert.equal(await page.textContent("#status"), "The token was not accepted. Enter the operator token again.");
    assert.ok(await page.isVisible("#token"));
    assert.equal(await page.evaluate(() => document.activeElement.id), "token");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("stillglass.operatorToken")), null);

    await page.keyboard.type(TOKEN);
    await page.keyboard.press("Enter");
    await shown(page, "gaps");
    assert.equal(await selectedTab(page), "tab Unanswered");
    // Kept for this tab only: a reload needs no token, another tab asks for it.
    await page.reload();
    await shown(page, "gaps");
    assert.ok(await page.isHidden("#token-form"));
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    const other = await watchedPage(browser.context);
    await other.page.goto(svc.url + "/web/insights.html");
    await other.page.waitForSelector("#token:focus");

    // Forgetting it asks again.
    await page.getByRole("button", { name: "Forget the token" }).press("Enter");
    await page.waitForSelector("#token:focus");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("stillglass.operatorToken")), null);
    assert.deepEqual(errors.filter((e) => !/status of 401/.test(e)), []);
    assert.deepEqual(other.errors, []);
  });

  test("Unanswered: one group for two phrasings, readable dates, questions as text, a start for the missing scroll", async () => {
    const { page, errors } = await openWithToken(browser.context);
    const cards = await page.$$eval("#panel .gap", (cs) => cs.map((c) => ({
      label: c.querySelector("h3").textContent,
      facts: c.querySelector(".facts").textContent,
      times: [...c.querySelectorAll("time")].map((t) => [t.dateTime, t.textContent]),
      reasons: [...c.querySelectorAll(".reasons li")].map((li) => li.textContent),
      examples: [...c.querySelectorAll(".examples li")].map((li) => li.textContent),
    })));
    assert.equal(await page.textContent("#status"), `${cards.length} groups of unanswered questions in the last 30 days.`);
    const pair = cards.find((c) => c.examples.includes(GAP_PHRASINGS[0][1]));
    assert.ok(pair, JSON.stringify(cards));
    assert.deepEqual(pair.examples.slice().sort(), GAP_PHRASINGS.map(([, q]) => q).sort());
    assert.match(pair.facts, /^Asked 2 times by 2 travelers · first .+ · last .+$/);
    // Only the reasons that occurred, each with its count; no scroll stands behind either phrasing.
    assert.ok(pair.reasons.includes("no scroll found: 2"), JSON.stringify(pair.reasons));
    for (const r of pair.reasons) assert.match(r, /^(no scroll found|weak answer|model failed|rated down): [12]$/);
    for (const [iso, text] of pair.times) {
      assert.ok(Math.abs(Date.parse(iso) - Date.now()) < 3600e3, iso);
      assert.match(text, /\d{4}/, "the year is shown");
      assert.doesNotMatch(text, /^\d{9,}/, "a raw number of seconds");
    }
    // The hostile question is a heading's text; no element of it exists, no script of it ran.
    assert.ok(cards.some((c) => c.label.includes('<img src=x onerror="window.__pwned=1">')), JSON.stringify(cards));
    assert.equal(await page.$$eval("#panel img", (i) => i.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // No caller's name or token reaches the page.
    const text = await page.textContent("#panel");
    for (const user of ["alice", "bob", "carol"]) assert.ok(!text.includes(user), user);

    // The missing scroll: opened from the keyboard, a start holding the label and the questions.
    const summary = page.locator("#panel .gap", { hasText: GAP_PHRASINGS[0][1] }).locator("summary");
    await summary.focus();
    await page.keyboard.press("Enter");
    const draft = await page.locator("#panel .gap", { hasText: GAP_PHRASINGS[0][1] }).locator("textarea").inputValue();
    assert.ok(draft.startsWith("# " + pair.label + "\n"), draft);
    for (const [, q] of GAP_PHRASINGS) assert.ok(draft.includes("- " + q + "\n"), draft);
    await shot(page, "insights-unanswered.png");
    assert.deepEqual(errors, []);
  });

  test("Most asked and Scrolls by the arrow keys; the period asks again", async () => {
    const { page, errors } = await openWithToken(browser.context);
    await page.keyboard.press("ArrowRight");
    await shown(page, "top");
    assert.equal(await selectedTab(page), "tab Most asked");
    const rows = await page.$$eval("#panel tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const answered = rows.find((r) => r[0] === ANSWERED);
    assert.ok(answered, JSON.stringify(rows));
    assert.equal(answered[1], "1");
    assert.match(answered[2], /^\d\.\d{2}$/, "mean harmony");
    assert.deepEqual(answered.slice(3), ["0", "0"]);
    assert.ok(rows.some((r) => r[0] === GAP_PHRASINGS[0][1] || r[0] === GAP_PHRASINGS[1][1]), "unanswered groups are asked too");
    await shot(page, "insights-most-asked.png");

    await page.keyboard.press("ArrowRight");
    await shown(page, "scrolls");
    const cited = await page.$$eval("#panel tbody tr", (trs) => trs.map((tr) => ({
      href: tr.querySelector("a").getAttribute("href"), title: tr.querySelector("a").textContent, cited: tr.cells[1].textContent })));
    assert.ok(cited.length > 0);
    for (const c of cited) {
      const name = new URL(c.href, page.url()).searchParams.get("name");
      assert.equal((await fetch(`${svc.url}/scrolls/${encodeURIComponent(name)}`)).status, 200, name);
      assert.ok(c.title.length > 0 && Number(c.cited) >= 1, JSON.stringify(c));
    }
    assert.match(await page.textContent("#panel h2.section"), /^Never cited in this period \([1-9]\d*\)$/);
    assert.ok(await page.$$eval("#panel .never li a", (as) => as.length) > 0);
    await shot(page, "insights-scrolls.png");

    // Around the ends: Home is the first tab, ArrowRight from the last wraps to it too.
    await page.keyboard.press("ArrowRight");
    await shown(page, "gaps");
    await page.keyboard.press("End");
    await shown(page, "scrolls");
    await page.keyboard.press("Home");
    await shown(page, "gaps");

    const asked = page.waitForRequest((r) => r.url().includes("/insights/gaps?"));
    await page.selectOption("#days", "7");
    assert.equal(new URL((await asked).url()).searchParams.get("days"), "7");
    await shown(page, "gaps");
    assert.deepEqual(errors, []);
  });

  test("each view downloads as CSV with its header row", async () => {
    const { page, errors } = await openWithToken(browser.context);
    for (const view of ["gaps", "top", "scrolls"]) {
      await page.click(`[data-view="${view}"]`);
      await shown(page, view);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv")]);
      assert.equal(download.suggestedFilename(), `stillglass-${view}-30d.csv`);
      const csv = fs.readFileSync(await download.path(), "utf8");
      const [header, ...lines] = csv.trim().split(/\r?\n/);
      assert.ok(header.split(",").length >= 3, header);
      assert.ok(lines.length > 0, view);
    }
    assert.deepEqual(errors, []);
  });

  test("a thumbs down on the question page makes that answer a gap", async () => {
    const question = "Who is Lirren?";
    const asker = await watchedPage(browser.context);
    await asker.page.goto(svc.url + "/web/index.html");
    await asker.page.fill("#user", "erin");
    await asker.page.fill("#question", question);
    await asker.page.press("#question", "Enter");
    await asker.page.waitForSelector("#thread .turn.done .feedback");
    const rated = asker.page.waitForResponse((r) => r.url().endsWith("/feedback"));
    await asker.page.click("#thread .turn.done .thumb.down");
    assert.equal((await rated).status(), 204);

    const { page, errors } = await openWithToken(browser.context);
    const card = page.locator("#panel .gap", { hasText: question });
    assert.equal(await card.count(), 1);
    assert.deepEqual(await card.locator(".reasons li").allTextContents(), ["rated down: 1"]);
    assert.deepEqual([...asker.errors, ...errors], []);
  });

  test("contrast in both themes and a phone's width, for each view", async () => {
    const { page, errors } = await openWithToken(browser.context);
    const figures = {};
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [width, suffix] of [[1280, ""], [390, "-390"]]) {
        await page.setViewportSize({ width, height: 900 });
        for (const view of ["gaps", "top", "scrolls"]) {
          await page.click(`[data-view="${view}"]`);
          await shown(page, view);
          if (view === "gaps") await page.click("#panel .gap summary");  // a draft open
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${scheme} ${view} ${width}px scrolls sideways by ${overflow}px`);
          const f = await contrastFigures(page);
          const low = [...f.texts.filter((t) => t.ratio < 4.5), ...f.controls.filter((c) => c.ratio < 3)];
          assert.deepEqual(low, [], `${scheme} ${view} ${width}px`);
          figures[`${scheme} ${view} ${width}px`] = {
            lowest_text: Math.min(...f.texts.map((t) => t.ratio)).toFixed(2),
            lowest_control: Math.min(...f.controls.map((c) => c.ratio)).toFixed(2),
          };
          await shot(page, `insights-${view}-${scheme}${suffix}.png`);
        }
      }
    }
    fs.writeFileSync(path.join(artifactsDir, "insights-contrast-figures.json"), JSON.stringify(figures, null, 2) + "\n");
    assert.deepEqual(errors, []);
  });
});

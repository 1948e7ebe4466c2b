// The keeper's workbench in headless Chromium against the real binary with an operator token:
// a scroll opened from the list, edited with a live preview and saved with its ETag; a stale
// save refused and offered a reload; a new scroll written, tried and deleted; the path from a
// gap on the insights page; the token rules; contrast in both themes and a phone's width.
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

const TOKEN = "keeper-bench-51c9";
const EDITED = "RIVO_L025";
const GAP_QUESTION = "Where is the Plimsoll Gate of Trevanic?";
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const STALE = "Someone else saved this scroll after you opened it. Your text is still in the box; reload to see theirs.";

let browser, root, svc;

const auth = { "Authorization": "Bearer " + TOKEN };

async function scrollOf(name) {
  const r = await fetch(`${svc.url}/scrolls/${encodeURIComponent(name)}`);
  return { status: r.status, etag: r.headers.get("ETag"), text: r.status === 200 ? await r.text() : "" };
}

async function tryRoute(question) {
  const r = await fetch(svc.url + "/keeper/try", {
    method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify({ question }) });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json();
}

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  root = bundledRootCopy();
  svc = await startService({ root: root.dir, env: { OPERATOR_TOKEN: TOKEN } });
  await waitForIndex(svc);
  const r = await fetch(svc.url + "/ask", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ user: "alice", question: GAP_QUESTION }) });
  assert.equal(r.status, 200);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  root?.remove();
});

async function shot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));  // the sticky status line where it starts
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

// Opens the workbench in a new tab and gives it the token from the keyboard.
async function openBench(query = "") {
  const { page, errors } = await watchedPage(browser.context);
  await page.goto(svc.url + "/web/keeper.html" + query);
  await page.waitForSelector("#token:focus");
  await page.keyboard.type(TOKEN);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#list li a");
  return { page, errors };
}

const status = (page) => page.textContent("#status");
const waitStatus = (page, pattern) => page.waitForFunction((p) => new RegExp(p).test(document.getElementById("status").textContent), pattern.source);
// Console lines of the answers a test provoked on purpose.
const unexpected = (errors, ...codes) => errors.filter((e) => !codes.some((c) => e.includes(`status of ${c}`)));

describe("keeper's workbench", () => {
  test("a scroll from the filtered list, edited with a live preview, saved with its ETag; a stale save changes nothing", async () => {
    const { page, errors } = await openBench();
    const before = await scrollOf(EDITED);
    const title = before.text.split("\n")[0].replace(/^#+\s*/, "");
    await page.fill("#q", title);
    // The filter keeps the one title.
    await page.waitForFunction((n) => {
      const b = document.querySelectorAll("#list a");
      return b.length === 1 && b[0].dataset.name === n;
    }, EDITED);
    const item = page.locator(`#list a[data-name="${EDITED}"]`);
    await item.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#text:focus");
    assert.equal(await page.inputValue("#text"), before.text);
    assert.equal(await page.textContent("#ed-title"), "Title: " + title);
    assert.equal(await page.textContent("#ed-state"), "Saved");
    assert.equal(await item.getAttribute("aria-current"), "true");

    // The preview follows the typing, through the shared renderer: marks become elements, markup stays text.
    await page.keyboard.press("Control+End");
    await page.keyboard.type(`\n\n**Keeper's note:** the ford is *older* than the town. ${HOSTILE}`);
    await page.waitForFunction(() => document.querySelector("#preview p:last-child strong")?.textContent === "Keeper's note:");
    assert.equal(await page.textContent("#preview p:last-child em"), "older");
    assert.equal(await page.$$eval("#preview img", (i) => i.length), 0);
    assert.ok((await page.textContent("#preview")).includes(HOSTILE));
    assert.equal(await page.textContent("#ed-state"), "Changed, not saved");

    const put = page.waitForRequest((r) => r.method() === "PUT");
    await page.keyboard.press("Control+s");
    assert.equal((await put).headers()["if-match"], before.etag);
    await waitStatus(page, /^Saved RIVO_L025/);
    const mine = await scrollOf(EDITED);
    assert.equal(mine.text, await page.inputValue("#text"));
    assert.notEqual(mine.etag, before.etag);
    assert.equal(await page.textContent("#ed-state"), "Saved");
    await shot(page, "keeper-editor.png");

    // Someone else saves after this tab did; this tab's next save is refused and nothing changes.
    const theirs = mine.text.replace("Keeper's note:", "Another keeper's note:");
    const other = await fetch(`${svc.url}/scrolls/${EDITED}`, {
      method: "PUT", headers: { ...auth, "Content-Type": "text/markdown", "If-Match": mine.etag }, body: theirs });
    assert.equal(other.status, 200, await other.text());
    await page.focus("#text");
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" Stale words.");
    await page.click("#save");
    await waitStatus(page, /^Someone else saved/);
    assert.equal(await status(page), STALE);
    assert.equal((await scrollOf(EDITED)).text, theirs);
    assert.ok((await page.inputValue("#text")).endsWith(" Stale words."), "the keeper's text stays in the box");
    assert.equal(await page.evaluate(() => document.activeElement.id), "ask-no");
    await shot(page, "keeper-stale.png");
    await page.getByRole("button", { name: "Reload their version" }).click();
    await page.waitForFunction((t) => document.getElementById("text").value === t, theirs);
    assert.equal(await page.textContent("#ed-state"), "Saved");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(unexpected(errors, 412), []);
  });

  test("a new scroll: the name rule, written, shown in the try panel's ranking, then deleted after a confirmation", async () => {
    const { page, errors } = await openBench();
    // A name off the rule is refused in place; an existing name opens that scroll instead.
    for (const bad of ["has space", "dot.md", "../up", "Ünïcode", ""]) {
      await page.fill("#new-name", bad);
      await page.press("#new-name", "Enter");
      assert.equal(await status(page), "A scroll's name is 1 to 100 letters, digits, - and _.", bad);
    }
    await page.fill("#new-name", EDITED);
    await page.press("#new-name", "Enter");
    await page.waitForFunction((n) => document.getElementById("h-editor").textContent === "Editor: " + n &&
      document.getElementById("text").value.length > 0, EDITED);

    const name = "KEEPER_kingfisher";
    await page.fill("#new-name", name);
    await page.press("#new-name", "Enter");
    await page.waitForSelector("#text:focus");
    assert.equal(await page.textContent("#ed-state"), "New, not saved yet");
    assert.ok(await page.isDisabled("#delete"));
    await page.keyboard.type("The Kingfisher Steps");  // the caret waits after "# "
    await page.keyboard.press("Control+End");
    await page.keyboard.type("The Kingfisher Steps were built by the stonemason Orrin Vale in the third epoch, from the river's own grey slate.");
    await page.waitForFunction(() => document.querySelector("#preview h2")?.textContent === "The Kingfisher Steps");
    const put = page.waitForRequest((r) => r.method() === "PUT");
    await page.keyboard.press("Control+s");
    assert.equal((await put).headers()["if-match"], undefined, "a new scroll is put without If-Match");
    await waitStatus(page, /^Created KEEPER_kingfisher/);
    assert.match((await scrollOf(name)).text, /^# The Kingfisher Steps\n/);
    await page.waitForSelector(`#list a[data-name="${name}"][aria-current="true"]`);

    // The try panel: the same ranking the route answers, the used rows marked, this scroll among them.
    const question = "Who built the Kingfisher Steps?";
    await page.fill("#question", question);
    await page.press("#question", "Enter");
    await waitStatus(page, /ranked/);
    const expected = await tryRoute(question);
    const rows = await page.$$eval("#ranking tbody tr", (trs) => trs.map((tr) => ({
      name: tr.dataset.name, used: tr.classList.contains("used"), mark: tr.cells[5].textContent, here: Boolean(tr.querySelector(".here")) })));
    const shownCount = Math.min(expected.candidates.length, 20);
    assert.deepEqual(rows.map((r) => r.name), expected.candidates.slice(0, shownCount).map((c) => c.name));
    assert.deepEqual(rows.map((r) => r.used), expected.candidates.slice(0, shownCount).map((c) => c.used));
    for (const r of rows) assert.equal(r.mark, r.used ? "✓ used" : "");
    // Where the new scroll stands is the index's business; the page labels it and says where.
    const at = rows.findIndex((r) => r.name === name);
    assert.ok(at >= 0 && rows[at].here, JSON.stringify(rows));
    assert.deepEqual(rows.filter((r) => r.here).length, 1);
    assert.match(await status(page), new RegExp(`; ${name} is #${at + 1}, ${rows[at].used ? "used" : "not used"}\\.$`));
    const facts = await page.$$eval("#facts dt", (dts) => dts.map((d) => d.textContent));
    assert.deepEqual(facts, ["Intent", "Refined query", "Harmony", "The model", "Used"]);
    if (expected.candidates.length > 20) {
      await page.click("#more");
      assert.equal(await page.locator("#ranking tbody tr").count(), expected.candidates.length);
    }
    await shot(page, "keeper-try.png");

    // Delete asks first; Escape keeps the scroll, the confirmation deletes it.
    await page.focus("#delete");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ask-no:focus");
    assert.match(await page.textContent("#ask-text"), /^Delete KEEPER_kingfisher for good\?/);
    await page.keyboard.press("Escape");
    assert.ok(await page.isHidden("#ask"));
    assert.equal((await scrollOf(name)).status, 200);
    await page.click("#delete");
    await page.getByRole("button", { name: "Delete " + name }).click();
    await waitStatus(page, /^Deleted KEEPER_kingfisher\.$/);
    assert.equal((await scrollOf(name)).status, 404);
    assert.ok(!(await tryRoute(question)).candidates.some((c) => c.name === name));
    assert.deepEqual(unexpected(errors, 404), []);
  });

  test("from a gap on the insights page: the question beside the editor, the scroll written, the question tried against it", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/insights.html");
    await page.waitForSelector("#token:focus");
    await page.keyboard.type(TOKEN);
    await page.keyboard.press("Enter");
    const card = page.locator("#panel .gap", { hasText: GAP_QUESTION });
    await card.locator("summary").click();
    const label = await card.locator("h3").textContent();
    await card.getByRole("link", { name: "Write it in the workbench" }).click();
    await page.waitForURL(/\/web\/keeper\.html\?/);

    // The token of the tab carries over; the questions stand beside the editor, the name is suggested.
    await page.waitForSelector("#new-name:focus");
    assert.ok(await page.isHidden("#token-form"));
    assert.deepEqual(await page.$$eval("#gap-questions li span", (s) => s.map((x) => x.textContent)), [GAP_QUESTION]);
    const name = await page.inputValue("#new-name");
    assert.match(name, /^[A-Za-z0-9_-]{1,100}$/);
    assert.equal(await page.inputValue("#question"), GAP_QUESTION);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#text:focus");
    assert.ok((await page.inputValue("#text")).startsWith("# " + label + "\n"));
    await page.keyboard.press("Control+End");
    await page.keyboard.type("The Plimsoll Gate of Trevanic stands where the old quay meets the salt road, east of the harbour.");
    await page.keyboard.press("Control+s");
    await waitStatus(page, /^Created /);

    await page.getByRole("button", { name: /^Try “Where is the Plimsoll Gate/ }).click();
    await waitStatus(page, /ranked/);
    const top = await page.$eval("#ranking tbody tr", (tr) => ({ name: tr.dataset.name, used: tr.classList.contains("used") }));
    assert.deepEqual(top, { name, used: true });
    await shot(page, "keeper-from-gap.png");
    assert.deepEqual(unexpected(errors, 404), []);
  });

  test("a wrong token is asked for again and the action then runs; without OPERATOR_TOKEN the workbench is closed", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/keeper.html?question=" + encodeURIComponent("Who created Rivo?"));
    await page.waitForSelector("#token:focus");
    await page.keyboard.type("not-the-token");
    await page.keyboard.press("Enter");
    await page.click("#try-form button");
    await page.waitForSelector("#token:focus");
    assert.equal(await status(page), "The token was not accepted. Enter the operator token again.");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("stillglass.operatorToken")), null);
    await page.keyboard.type(TOKEN);
    await page.keyboard.press("Enter");
    await waitStatus(page, /ranked/);
    assert.ok(await page.locator("#ranking tbody tr").count() > 0);
    assert.deepEqual(unexpected(errors, 401), []);

    const lone = await startService({ root: root.dir });
    try {
      const closed = await watchedPage(browser.context);
      await closed.page.goto(lone.url + "/web/keeper.html?question=x");
      await closed.page.waitForSelector("#token:focus");
      await closed.page.keyboard.type("anything");
      await closed.page.keyboard.press("Enter");
      await closed.page.click("#try-form button");
      await waitStatus(closed.page, /closed/);
      assert.equal(await status(closed.page), "The workbench is closed on this service: it has no operator token (set OPERATOR_TOKEN).");
      assert.ok(await closed.page.isDisabled("#try-form button"));
      assert.deepEqual(unexpected(closed.errors, 403), []);
    } finally {
      await lone.stop();
    }
  });

  test("with KEEPER_WRITES=off a save is refused with the service's reason, Save stays off and trying still works", async () => {
    const replica = await startService({ root: root.dir, env: { OPERATOR_TOKEN: TOKEN, KEEPER_WRITES: "off" } });
    try {
      await waitForIndex(replica);
      const { page, errors } = await watchedPage(browser.context);
      await page.goto(replica.url + "/web/keeper.html?name=" + EDITED);
      await page.waitForSelector("#token:focus");
      await page.keyboard.type(TOKEN);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.getElementById("text").value.length > 0);
      const before = await page.inputValue("#text");
      await page.focus("#text");
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" More.");
      await page.keyboard.press("Control+s");
      await waitStatus(page, /KEEPER_WRITES=off/);
      assert.match(await status(page), /Trying questions still works\.$/);
      assert.ok(await page.isDisabled("#save"));
      assert.ok(await page.isDisabled("#delete"));
      assert.equal((await (await fetch(`${replica.url}/scrolls/${EDITED}`)).text()), before);
      await page.fill("#question", "Who created Rivo?");
      await page.press("#question", "Enter");
      await waitStatus(page, /ranked/);
      assert.deepEqual(unexpected(errors, 403), []);
    } finally {
      await replica.stop();
    }
  });

  test("contrast in both themes and a phone's width, with a scroll open and a ranking shown", async () => {
    const { page, errors } = await openBench("?title=Plimsoll&question=" + encodeURIComponent(GAP_QUESTION));
    await page.click(`#list a[data-name="${EDITED}"]`);
    await page.waitForSelector("#text:focus");
    await page.fill("#question", "Who created Rivo?");
    await page.click("#try-form button");
    await waitStatus(page, /ranked/);
    assert.ok(await page.locator("#ranking tr.used").count() > 0, "a used row to measure");
    await page.click("#delete");  // the confirmation shown too
    const figures = {};
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [width, suffix] of [[1280, ""], [390, "-390"]]) {
        await page.setViewportSize({ width, height: 900 });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${scheme} ${width}px scrolls sideways by ${overflow}px`);
        const f = await contrastFigures(page);
        const low = [...f.texts.filter((t) => t.ratio < 4.5), ...f.controls.filter((c) => c.ratio < 3)];
        assert.deepEqual(low, [], `${scheme} ${width}px`);
        figures[`${scheme} ${width}px`] = {
          lowest_text: Math.min(...f.texts.map((t) => t.ratio)).toFixed(2),
          lowest_control: Math.min(...f.controls.map((c) => c.ratio)).toFixed(2),
        };
        await shot(page, `keeper-${scheme}${suffix}.png`);
      }
    }
    fs.writeFileSync(path.join(artifactsDir, "keeper-contrast-figures.json"), JSON.stringify(figures, null, 2) + "\n");
    assert.deepEqual(errors, []);
  });
});

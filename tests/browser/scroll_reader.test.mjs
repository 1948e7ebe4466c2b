// The scroll reader in headless Chromium against the real binary and the bundled lore plus one
// scroll full of markup: a scroll cited under an answer opens in the reader with its title and
// text, headings, bold, italics and paragraphs rendered and everything else shown as text.
// Screenshots go to the artifacts folder (build/browser-artifacts by default).
import assert from "node:assert/strict";
import fs from "node:fs";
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

const MARKUP_NAME = "RIVO_L990";
const MARKUP_SCROLL = [
  "# Markup <b>kept</b> as text",
  "",
  "<script>window.__injected = 1;</script>",
  '<img src="x" onerror="window.__injected = 2">',
  "",
  "## The **bold** rule",
  "",
  "Only **these words** are bold; *single stars* lean & <i>tags</i> stay as they are.",
  "A second line of the same paragraph.",
].join("\n");

let browser, root, svc;

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  root = bundledRootCopy();
  const markup = path.join(root.dir, "lore-scrolls", `${MARKUP_NAME}.md`);
  fs.writeFileSync(markup, MARKUP_SCROLL);
  // Old, so that the ranking's preference for recent scrolls does not put it under every answer.
  fs.utimesSync(markup, new Date("2001-01-01"), new Date("2001-01-01"));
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
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

// The title the index gives a scroll text: its first non-blank line without the "#"s.
function titleOf(text) {
  const first = text.split("\n").map((l) => l.trim()).find(Boolean) || "";
  return first.replace(/^#+\s*/, "");
}

describe("scroll reader", () => {
  test("a scroll cited under an answer opens with its title and text", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(svc.url + "/web/index.html");
    await page.fill("#question", "Who created Rivo?");
    await page.click("#send");
    const link = page.locator("a.scroll-link").first();
    await link.waitFor();
    const name = new URL(await link.getAttribute("href"), page.url()).searchParams.get("name");
    assert.match(name, /^RIVO_[A-Z]+\d+$/);
    await link.click();
    await page.waitForURL(/\/web\/scroll\.html\?name=/);
    await page.waitForSelector("#scroll:not(.hidden)");

    const text = await (await fetch(`${svc.url}/scrolls/${name}`)).text();
    assert.equal(await page.textContent("#title"), titleOf(text));
    assert.equal(await page.title(), `${titleOf(text)} · Stillglass`);
    assert.equal(await page.textContent("#name"), name);
    // The second paragraph of the scroll, as the reader shows it (its * marks rendered).
    const para = text.split(/\n\s*\n/).map((p) => p.trim()).filter((p) => p && !p.startsWith("#"))[0];
    const shown = await page.textContent("#text");
    assert.ok(shown.includes(para.split("\n")[0].replace(/\*/g, "")), `${para} not in ${shown}`);
    assert.ok((await page.$$("#text p")).length > 0);
    await shot(page, "scroll-reader.png");
    assert.deepEqual(errors, []);
  });

  test("a scroll holding markup shows it as text; headings, bold, italics and paragraphs render", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(`${svc.url}/web/scroll.html?name=${MARKUP_NAME}`);
    await page.waitForSelector("#scroll:not(.hidden)");
    assert.equal(await page.textContent("#title"), "Markup <b>kept</b> as text");
    const shown = await page.textContent("#text");
    assert.ok(shown.includes("<script>window.__injected = 1;</script>"), shown);
    assert.ok(shown.includes('<img src="x" onerror="window.__injected = 2">'), shown);
    assert.ok(shown.includes("single stars lean & <i>tags</i>"), shown);
    assert.equal(await page.$$eval("#text script, #text img, #text i, #title b", (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.textContent("#text h2"), "The bold rule");
    assert.deepEqual(await page.$$eval("#text strong", (els) => els.map((e) => e.textContent)),
                     ["bold", "these words"]);
    assert.deepEqual(await page.$$eval("#text em", (els) => els.map((e) => e.textContent)), ["single stars"]);
    assert.equal(await page.$$eval("#text p", (els) => els.length), 2);
    assert.equal(await page.$$eval("#text p br", (els) => els.length), 2);  // lines kept in each
    await shot(page, "scroll-reader-markup.png");
    assert.deepEqual(errors, []);
  });

  test("an unknown scroll is a message, not an empty page", async () => {
    const { page, errors } = await watchedPage(browser.context);
    await page.goto(`${svc.url}/web/scroll.html?name=RIVO_NOPE1`);
    await page.waitForSelector("#status.error");
    assert.match(await page.textContent("#status"), /not in the index/);
    assert.ok(await page.isHidden("#scroll"));
    assert.deepEqual(errors.filter((e) => !/status of 404/.test(e)), []);
  });
});

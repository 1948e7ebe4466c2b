// The system Chromium driven headless through playwright-core, with a new empty profile; no
// browser is ever downloaded.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { tempDir } from "./service.mjs";

export const chromiumPath = process.env.CHROMIUM_BIN || "/usr/bin/chromium";

const ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];

// Why the browser tests cannot run here, or "" when they can.
export function missingBrowser() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) return "playwright-core is not installed";
  try {
    fs.accessSync(chromiumPath, fs.constants.X_OK);
  } catch {
    return `no Chromium at ${chromiumPath}`;
  }
  return "";
}

// Resolves to { context, close }; the profile folder goes with close().
export async function launch() {
  const { chromium } = await import("playwright-core");
  const profile = tempDir("sg-chromium-");
  const context = await chromium.launchPersistentContext(profile.dir, {
    executablePath: chromiumPath,
    headless: true,
    args: ARGS,
    viewport: { width: 1280, height: 900 },
  });
  context.setDefaultTimeout(60000);
  return {
    context,
    async close() {
      await context.close();
      profile.remove();
    },
  };
}

// Opens a page that records console errors and uncaught exceptions in `errors`.
export async function watchedPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
}

// `cmake --install` into a temporary prefix, then the installed binary in packaged mode: no
// APP_ROOT, started from another folder; it must find its root beside itself, serve the
// installed pages and lore, and write its databases there.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { repoRoot, startService, tempDir } from "../browser/service.mjs";

const buildDir = process.env.SG_BUILD_DIR || path.join(repoRoot, "build");
const cmake = process.env.CMAKE_COMMAND || "cmake";

let prefix, elsewhere, appRoot;

before(() => {
  prefix = tempDir("sg-install-");
  elsewhere = tempDir("sg-cwd-");
  execFileSync(cmake, ["--install", buildDir, "--prefix", prefix.dir], { stdio: "pipe" });
  appRoot = path.join(prefix.dir, "stillglass");
});

after(() => {
  prefix?.remove();
  elsewhere?.remove();
});

test("the install lays out a packaged application root", () => {
  const bin = path.join(appRoot, "stillglass");
  fs.accessSync(bin, fs.constants.X_OK);
  for (const rel of ["lore-scrolls/RIVO_L025.md", "web/index.html", "web/health.html", "web/favicon.svg",
                     "prompts/stillglass_system_rules.txt"]) {
    assert.ok(fs.existsSync(path.join(appRoot, rel)), rel);
  }
  const stray = fs.readdirSync(appRoot).filter((f) => /\.db/.test(f));
  assert.deepEqual(stray, []);
});

test("the installed binary serves from its own folder", async () => {
  const svc = await startService({ bin: path.join(appRoot, "stillglass"), cwd: elsewhere.dir });
  try {
    const page = await fetch(svc.url + "/web/index.html");
    assert.equal(page.status, 200);
    assert.equal(await page.text(), fs.readFileSync(path.join(appRoot, "web/index.html"), "utf8"));

    for (let i = 0; i < 1200 && !svc.lines.some((l) => l.includes('"evt": "index.startup.ok"')); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const res = await fetch(svc.url + "/ask", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user: "installer", question: "Who created Rivo?" }),
    });
    assert.equal(res.status, 200);
    const body = await res.json();
    assert.ok(body.meta.provenance.length > 0);
    for (const label of body.meta.provenance) assert.ok(label.startsWith(path.join(appRoot, "lore-scrolls")), label);

    assert.ok(fs.existsSync(path.join(appRoot, "stillglass-v4.db")), "main database not in the root");
    assert.ok(fs.existsSync(path.join(appRoot, "stillglass-v4-fts.db")), "scroll index not in the root");
    assert.deepEqual(fs.readdirSync(elsewhere.dir), [], "files written in the starting folder");
  } finally {
    assert.equal(await svc.stop(), 0);
  }
});

test("the unit file passes systemd's check against the installed layout", { skip: !hasSystemdAnalyze() }, () => {
  const unit = fs.readFileSync(path.join(repoRoot, "deploy/stillglass.service"), "utf8").replaceAll("/opt/stillglass", appRoot);
  const file = path.join(prefix.dir, "stillglass.service");
  fs.writeFileSync(file, unit);
  const r = spawnSync("systemd-analyze", ["verify", "--man=no", file], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr.trim(), "");
});

function hasSystemdAnalyze() {
  try {
    execFileSync("systemd-analyze", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

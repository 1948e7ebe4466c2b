// Starts the real stillglass binary on loopback for the node tests and stops it again.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.STILLGLASS_BIN || path.join(repoRoot, "build", "stillglass");
export const artifactsDir = process.env.SG_ARTIFACTS || path.join(repoRoot, "build", "browser-artifacts");

// A fresh temporary folder, removed by the returned function.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// A copy of the bundled application root, so the databases the service writes stay out of the tree.
export function bundledRootCopy() {
  const t = tempDir("sg-root-");
  fs.cpSync(path.join(repoRoot, "app"), t.dir, {
    recursive: true,
    filter: (src) => !/\.db(-journal|-wal|-shm)?$/.test(src) && path.basename(src) !== ".env",
  });
  return t;
}

// Starts `bin` with the given environment; `root` set means APP_ROOT=root, unset means no
// APP_ROOT at all (packaged mode finds the root itself). Resolves once GET /health answers.
export async function startService({ bin = binary, root, cwd, env = {}, startTimeoutMs = 60000 }) {
  const childEnv = { ...process.env, STILLGLASS_LLM_ENABLED: "0", ...env, HOST: "127.0.0.1", PORT: "0" };
  if (root) childEnv.APP_ROOT = root;
  else delete childEnv.APP_ROOT;
  const child = spawn(bin, [], { cwd: cwd || root || os.tmpdir(), env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  let pending = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      lines.push(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
  });
  child.stderr.setEncoding("utf8").on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? 128)));
  let done = false;
  exited.then(() => { done = true; });

  // With PORT=0 the service reports the port it bound in its "server.listening" event.
  const listening = /^\{"evt": "server\.listening".*"port": (\d+)/;
  let port = 0;
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    if (done) throw new Error(`stillglass exited during start: ${stderr}`);
    if (!port) {
      const m = lines.map((l) => listening.exec(l)).find(Boolean);
      if (m) port = Number(m[1]);
    }
    try {
      if (port && (await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) })).status === 200) break;
    } catch {}
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error("stillglass did not answer /health in time");
    }
    await new Promise((r) => setTimeout(r, 50));
  }

  const url = `http://127.0.0.1:${port}`;

  // SIGTERM, then SIGKILL if it does not end; resolves to the exit status.
  async function stop() {
    if (!done) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
      await exited;
      clearTimeout(timer);
    }
    return exited;
  }
  return { url, port, lines, stderr: () => stderr, stop };
}

// Waits (up to a minute) until the service has finished its start-up load of the scrolls:
// answers cite them only once it is done.
export async function waitForIndex(svc) {
  for (let i = 0; i < 1200 && !svc.lines.some((l) => l.includes('"evt": "index.startup.')); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The description the real binary serves, checked against the official OpenAPI 3.1 schema, and
// every operation it lists answered by the service rather than by the 404/405 fallbacks.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { bundledRootCopy, startService } from "./service.mjs";

// Without the node packages the run is reported as skipped (77), unless scripts/test asks for it.
let Validator;
try {
  ({ Validator } = await import("@seriousme/openapi-schema-validator"));
} catch {
  console.error("openapi test: the node packages are not installed (run scripts/setup)");
  process.exit(process.env.SG_REQUIRE_BROWSER ? 1 : 77);
}

let root, svc, doc;

before(async () => {
  root = bundledRootCopy();
  svc = await startService({ root: root.dir, env: { DISABLE_STARTUP_INDEX: "1", ROOT_PATH: "/lore" } });
  doc = await (await fetch(svc.url + "/openapi.json")).json();
});

after(async () => {
  await svc?.stop();
  root?.remove();
});

test("the description is a valid OpenAPI 3.1 document", async () => {
  const validator = new Validator();
  const res = await validator.validate(structuredClone(doc));
  assert.ok(res.valid, JSON.stringify(res.errors, null, 2));
  assert.equal(validator.version, "3.1");
  assert.deepEqual(doc.servers, [{ url: "/lore" }]);
});

test("every described operation is routed", async () => {
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) {
      // No body and no key: a routed operation answers anything but the router's own refusals.
      const res = await fetch(svc.url + path, { method: method.toUpperCase(), redirect: "manual" });
      const body = await res.text();
      const fallback = (res.status === 404 && body === '{"detail":"Not Found"}') || res.status === 405;
      assert.ok(!fallback, `${method.toUpperCase()} ${path} answered ${res.status} ${body}`);
    }
  }
});

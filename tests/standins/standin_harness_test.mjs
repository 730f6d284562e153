// The JavaScript harness against the real program: start, script, log, TLS
// with the test CA, stop.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { request } from "node:https";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

import { meetingFixture, startStandin } from "./standin.mjs";

test("scripted answers in order, then the built-in one, all logged", async () => {
  const standin = await startStandin({
    scenario: { routes: { "POST /api/meeting-title": [{ status: 500 }, {}] } },
  });
  try {
    const post = () =>
      fetch(`${standin.baseUrl}/api/meeting-title`, {
        method: "POST",
        headers: { "X-App-Token": "secret-token", "Content-Type": "application/json" },
        body: JSON.stringify({ summary: "要約" }),
      });
    assert.equal((await post()).status, 500);
    const second = await post();
    assert.equal(second.status, 200);
    assert.deepEqual(await second.json(), { title: meetingFixture().title });
    assert.equal((await fetch(`${standin.baseUrl}/summarize`, { method: "POST", body: "{}" })).status, 401);

    const lines = await standin.waitForRequests("POST /api/meeting-title", 2);
    assert.deepEqual(lines.map((l) => l.status), [500, 200]);
    assert.equal(lines[0].headers["x-app-token"], "[redacted]");
    assert.deepEqual(lines[1].body.json, { summary: "要約" });
    assert.ok(!(await readFile(standin.logPath, "utf8")).includes("secret-token"));
  } finally {
    const how = await standin.stop();
    assert.equal(how.code, 0);
    assert.ok(!existsSync(standin.workdir));
  }
});

test("TLS listener trusted through the test CA", async () => {
  const standin = await startStandin({ tls: true });
  try {
    const ca = await readFile(standin.caFile);
    const status = await new Promise((resolve, reject) => {
      request(`${standin.tlsBaseUrl}/health`, { ca }, (res) => {
        res.resume();
        resolve(res.statusCode);
      })
        .on("error", reject)
        .end();
    });
    assert.equal(status, 200);
    assert.equal((await standin.requests("GET /health"))[0].tls, true);
  } finally {
    await standin.stop();
  }
});

test("a bad scenario fails the start with the program's reason", async () => {
  await assert.rejects(startStandin({ scenario: { nonsense: 1 } }), /unknown scenario member/);
});

// A browser tab of the real `quellon` whose program goes away. Ended with
// Ctrl+C during a recording, the tab says in one line that Quellon has ended
// and how to get back, and runs no timer any more; an interruption of its
// connection that heals within a few attempts leaves it working as before.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { startPulse } from "./pulse.mjs";
import { openMain, startApp, startCall } from "./recordingSupport.mjs";
import { eventually, shootSchemes, suiteHooks, watchTimers } from "./support.mjs";

const ENDED_LINE = "Quellon は終了しました。起動したら、表示されたアドレスを開き直してください。";

describe("a browser tab whose program goes away", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("carries on through a short interruption, and once Quellon ended by Ctrl+C says so and stops every timer", async (t) => {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    const app = await startApp(suiteUi, pulse.env);
    t.after(() => app.stop());
    const { page, problems } = await openMain(browser, app, { init: watchTimers });
    const sockets = [];
    page.on("websocket", (ws) => {
      const seen = { open: true };
      ws.on("close", () => (seen.open = false));
      sockets.push(seen);
    });
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await page.getByRole("button", { name: /オンライン会議/ }).click();
    await startCall(app);
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    const clock = page.getByRole("timer");
    const ticked = async () => {
      const before = await clock.textContent();
      await eventually(async () => (await clock.textContent()) !== before, { what: "the recording clock to move on" });
    };
    await ticked();
    assert.ok((await page.evaluate(() => window.__quellonTimers())).some((w) => w.startsWith("interval of 1000 ms")));

    // The program drops the tab's event connection and turns its next two
    // attempts away; the third gets through, and events flow again.
    await page.evaluate(() => {
      window.__probes = [];
      return window.__quellon_shell.listen("probe", (e) => window.__probes.push(e.payload));
    });
    const before = sockets.length;
    await app.control("POST", "/test/interrupt-events", { refused: 2 });
    await eventually(() => sockets.length === before + 3 && sockets.at(-1).open, { what: "the third attempt to reconnect" });
    await eventually(async () => (await app.control("GET", "/test/subscribed")).includes("main"), {
      what: "the tab listening again",
    });
    await app.control("POST", "/test/emit", { event: "probe", payload: "after" });
    await eventually(() => page.evaluate(() => window.__probes.includes("after")), { what: "an event after the interruption" });
    assert.equal(await page.locator("[data-view]").first().getAttribute("data-view"), "main");
    await ticked();

    // Ctrl+C in Quellon's terminal.
    const how = await app.interrupt();
    assert.equal(how.code, 0, `quellon ended with ${JSON.stringify(how)}: ${app.output()}`);
    const line = page.getByRole("alert");
    await line.waitFor();
    assert.equal(await line.textContent(), ENDED_LINE);
    assert.equal(await page.locator("[data-view]").getAttribute("data-severed"), "ended");
    assert.deepEqual([await page.getByText("録音中").count(), await page.getByRole("timer").count()], [0, 0]);
    const left = await eventually(
      async () => ((await page.evaluate(() => window.__quellonTimers())).length === 0 ? [] : undefined),
      { what: "the last timer to end" },
    ).catch(() => page.evaluate(() => window.__quellonTimers()));
    assert.deepEqual(left, [], "timers still running on the ended page");
    await shootSchemes(page, "ended");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

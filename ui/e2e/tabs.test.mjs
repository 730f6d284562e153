// The main window opened in a second tab while the first one's rebuild waits
// on the processing service: the new tab takes the window and the running
// transcriptions with it. It sends none of them again, offers no rebuild of
// its own and will not delete a meeting whose job still writes; each result
// reaches its meeting once. The first tab stays stopped, whatever its
// connection does, until the user takes the window back with its button, and
// its edits then build on what the other tab finished.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { openPastFirstRun, suiteHooks } from "./support.mjs";

const FAILED = 3;
const REPLACED = "Quellon は別のタブで開いています。";
const DELETE_REFUSED =
  "この議事録は、まだ裏で作っている途中です (「キャンセル」を押していても、送った処理は止まりません)。できあがってから削除してください。";
const MEMO = "次回までに見積もりを確認";

const pageIdOf = (page) => page.evaluate(() => window.__quellon_shell.currentTransport().bridgeAddress().page);
const replacedPanel = (page) => page.getByRole("region", { name: REPLACED });
const rebuildOffer = (page) => page.getByRole("dialog", { name: "作り直しますか？" });
const rows = (page, status) => page.locator(`.meeting-row[data-status="${status}"]`);

/** Runs in the page before its own scripts: counts the event sockets it opens. */
function countSockets() {
  const Native = window.WebSocket;
  window.__socketsOpened = 0;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__socketsOpened += 1;
    }
  };
}
const socketsOpened = (page) => page.evaluate(() => window.__socketsOpened);

/**
 * What the page's transport sends when its socket comes back after a drop (a
 * hello as page `id`, not taking the window), from `page`; the code and
 * reason the socket is then closed with.
 */
const comeBackAs = (page, id, secret) =>
  page.evaluate(
    ([pageId, key]) =>
      new Promise((done) => {
        const socket = new WebSocket(`${location.origin.replace(/^http/, "ws")}/events`);
        socket.onopen = () => socket.send(JSON.stringify({ secret: key, window: "main", page: pageId }));
        socket.onclose = (ev) => done({ code: ev.code, reason: ev.reason });
      }),
    [id, secret],
  );

describe("the main window taken by a second tab while transcriptions run", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("the new tab carries the first tab's rebuild to its end once; the first, taken back, builds on it", async (t) => {
    const { app, audio, ids, uploads, release, answered } = await startOnHeldService(t, suiteUi, { failed: FAILED });

    // Tab A rebuilds the failed meetings: three transcriptions wait on the service.
    const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(countSockets) });
    const pageA = await pageIdOf(a.page);
    await rebuildOffer(a.page).getByRole("button", { name: "まとめて作り直す" }).click();
    await until(async () => (await uploads()) === FAILED || undefined, "the rebuild's uploads held by the service");
    await until(
      async () => (await readMeetings(app)).every((m) => m.status === "transcribing") || undefined,
      "the rebuilt meetings saved as transcribing",
    );

    // Tab B takes the window: it shows the three running, sends none of them
    // again (not even with its queue forced) and offers no rebuild.
    const b = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(countSockets) });
    const pageB = await pageIdOf(b.page);
    await replacedPanel(a.page).waitFor();
    await until(
      async () => ((await rows(b.page, "transcribing").count()) === FAILED ? true : undefined),
      "B showing the three running",
    );
    await b.page.evaluate(() => window.__quellon_lifecycle.processingQueueTick(true));
    assert.equal(await uploads(), FAILED);
    assert.deepEqual(
      (await readMeetings(app)).map((m) => m.status),
      Array(FAILED).fill("transcribing"),
    );
    assert.equal(await rebuildOffer(b.page).count(), 0);

    // Every event connection drops: B comes back as the live page; A, whose
    // socket was closed as replaced, opens none again. A's transport would
    // have retried before B's, which waits the same delay from a later drop.
    const openedByA = await socketsOpened(a.page);
    const openedByB = await socketsOpened(b.page);
    await app.control("POST", "/test/interrupt-events", {});
    await until(async () => ((await socketsOpened(b.page)) > openedByB ? true : undefined), "B's socket back");
    assert.equal(await socketsOpened(a.page), openedByA);
    // And had it come back, as its reconnect says hello, it would be turned away.
    assert.deepEqual(await comeBackAs(a.page, pageA, app.info.secret), { code: 4001, reason: "replaced by another page" });
    await replacedPanel(a.page).waitFor();

    // B, still the live page, will not delete a meeting whose job still writes.
    await b.page.locator(`[data-meeting-id="${ids[0]}"]`).first().click();
    await b.page.locator(`.meeting-detail[data-meeting-id="${ids[0]}"]`).waitFor();
    await b.page.getByRole("button", { name: "その他の操作" }).click();
    await b.page.getByRole("menuitem", { name: "議事録を削除…" }).click();
    await b.page.getByRole("dialog", { name: "この議事録を削除しますか？" }).getByRole("button", { name: "削除する" }).click();
    const refusal = b.page.getByRole("dialog", { name: "削除できません" });
    await refusal.getByText(DELETE_REFUSED).waitFor();
    await refusal.getByRole("button", { name: "OK" }).click();
    await b.page.getByRole("button", { name: "ホーム" }).click();
    const told = await until(async () => {
      const messages = await answered("plugin:dialog|message");
      return messages.length > 0 ? messages : undefined;
    }, "the refusal answered");
    assert.deepEqual(
      told.map((e) => [e.page, e.args.message]),
      [[pageB, DELETE_REFUSED]],
    );
    assert.equal((await readMeetings(app)).length, FAILED);

    // The service answers: each meeting is finished once, by B.
    await release();
    const done = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.every((m) => m.status === "done" && m.summaryMarkdown) ? meetings : undefined;
    }, "every meeting done with its summary");
    for (const m of done) assert.ok(m.transcriptPath && m.summaryPath && m.participants.length > 0, JSON.stringify(m));
    assert.equal(new Set(done.map((m) => m.transcriptPath)).size, FAILED);
    // One set of result files for each meeting: those its record names, and
    // beside them one of every other kind the transcription writes.
    // A step still finishing (a notification) keeps a temporary there for a
    // moment; it is gone once the step ends.
    const files = await until(async () => {
      const listed = await readdir(join(app.dataDir, "output"));
      return listed.some((f) => f.startsWith("_tmp_")) ? undefined : listed;
    }, "the steps' temporaries gone from the output folder");
    const named = (prefix) => files.filter((f) => f.startsWith(prefix)).sort();
    const base = (path) => path.split("/").pop();
    assert.deepEqual(named("transcript_"), done.map((m) => base(m.transcriptPath)).sort());
    assert.deepEqual(named("summary_"), done.map((m) => base(m.summaryPath)).sort());
    const kinds = {};
    for (const f of files) {
      const kind = f.replace(/_[\d_]+\.\w+$/, "");
      kinds[kind] = (kinds[kind] ?? 0) + 1;
    }
    assert.ok(Object.values(kinds).every((n) => n === FAILED), files.join(" "));
    assert.equal(await uploads(), FAILED);
    const transcribed = await answered("transcribe_only");
    assert.deepEqual(
      transcribed.map((e) => [e.page, e.status, e.args.audioPath]).sort(),
      audio.map((path) => [pageA, 200, path]).sort(),
    );
    assert.deepEqual(await answered("process_meeting"), []);
    await until(async () => ((await rows(b.page, "done").count()) === FAILED ? true : undefined), "B showing the three done");
    assert.equal(await rebuildOffer(b.page).count(), 0);

    // A's button takes the window back; A then edits a memo, and what B
    // finished stays as it was.
    await a.page.getByRole("button", { name: "このタブで使う" }).click();
    await a.page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    await replacedPanel(b.page).waitFor();
    await a.page.locator(`[data-meeting-id="${ids[1]}"]`).first().click();
    await a.page.locator(`.meeting-detail[data-meeting-id="${ids[1]}"][data-status="done"]`).waitFor();
    await a.page.getByRole("tab", { name: "メモ" }).click();
    await a.page.locator(".notes-editor-content").click();
    await a.page.keyboard.type(MEMO);
    const edited = await until(async () => {
      const meetings = await readMeetings(app);
      return (meetings.find((m) => m.id === ids[1])?.notes ?? "").includes(MEMO) ? meetings : undefined;
    }, "A's memo in meetings.json");
    const finished = (list) =>
      list.map(({ id, status, transcriptPath, summaryPath, summaryMarkdown }) => ({
        id,
        status,
        transcriptPath,
        summaryPath,
        summaryMarkdown,
      }));
    assert.deepEqual(finished(edited), finished(done));
    assert.equal(await uploads(), FAILED);
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.page.close();
    await b.page.close();
  });
});

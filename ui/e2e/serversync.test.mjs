// Server sync through the real `quellon` against `quellon-standin` playing the
// account server, with a user signed in by e-mail link: a large first push in
// batches with its progress in the sidebar, a server deletion kept in
// pending_deletes.json until the server accepts it, and a pull that lists a
// remote meeting with its transcript file and later removes the record only;
// a failed batch retried item by item, projects removed without confirmation
// held back, and a dictionary merge that would remove too much suppressed.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { servicesAt, signInByLink } from "./account.mjs";
import { eventually, openPastFirstRun, shootSchemes, startQuellon, suiteHooks } from "./support.mjs";

const email = "hanako@example.jp";

/** `quellon` pointed at the stand-in for the account server and sign-in, with data laid out first. */
async function startApp(suiteUi, standin, prepare = async () => {}, { dataDir } = {}) {
  return startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = dataDir ?? join(scratch, "data");
      await mkdir(join(data, "output"), { recursive: true, mode: 0o700 });
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }), { mode: 0o600 });
      await prepare(data);
      return {
        ...servicesAt(standin),
        QUELLON_DISABLE_CLOUDKIT: "1",
        ...(dataDir ? { QUELLON_DATA_DIR: dataDir } : {}),
      };
    },
  });
}

const openMain = (browser, app) => openPastFirstRun(browser, app, { clock: true, consoleErrors: true });

/** Signs in through the invitation: the e-mail link pasted into the view. */
async function signIn(page, standin) {
  await page.getByRole("button", { name: "メールアドレスを登録" }).click();
  const view = await signInByLink(page, standin, email);
  const uid = await page.evaluate(() => localStorage.getItem("quellon_last_auth_uid"));
  assert.match(uid ?? "", /^standin-uid-/);
  return { uid, view };
}

const shoot = (page, name) => shootSchemes(page, `serversync-${name}`);

const readJson = async (path) => JSON.parse(await readFile(path, "utf8"));
const doneMeetings = (n) =>
  Array.from({ length: n }, (_, i) => ({
    id: `17650000000${String(i).padStart(2, "0")}`,
    title: `週次定例 ${i + 1}`,
    date: "2026-12-01T10:00:00.000Z",
    duration: "30:00",
    audioPath: "",
    status: "done",
    summaryMarkdown: `## 要約 ${i + 1}`,
    participants: [],
  }));

describe("server sync against the stand-in account server", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("30 unsynced meetings go up as 20 + 10 with the sidebar's progress; a deleted one waits in pending_deletes.json until the server takes it", async () => {
    const meetings = doneMeetings(30);
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true } }],
          // Slow enough to see each step of the progress.
          "POST /api/sync/meetings": [{ delay_ms: 1500 }],
          "DELETE /api/sync/meetings": [{ status: 500, json: { error: "busy" } }, {}],
        },
      },
    });
    const app = await startApp(suiteUi, standin, (data) => writeFile(join(data, "meetings.json"), JSON.stringify(meetings)));
    try {
      const { page, problems } = await openMain(browser, app);
      await signIn(page, standin);
      const sidebar = page.locator(".sidebar");
      await sidebar.getByText("0 / 30 件").waitFor();
      await shoot(page, "progress-0");
      await sidebar.getByText("20 / 30 件").waitFor();
      await page.getByRole("button", { name: "はじめる", exact: true }).click();
      await shoot(page, "progress-20");
      await sidebar.getByText("/ 30 件").waitFor({ state: "detached" });

      const pushes = await standin.requests("POST /api/sync/meetings");
      assert.deepEqual(
        pushes.map((p) => p.body.json.meetings.length),
        [20, 10],
      );
      assert.deepEqual(
        pushes.flatMap((p) => p.body.json.meetings.map((m) => m.client_id)),
        meetings.map((m) => m.id),
      );
      const first = pushes[0].body.json.meetings[0];
      assert.equal(first.title, "週次定例 1");
      assert.equal(first.summary_md, "## 要約 1");
      assert.equal(first.source_device, "mac");
      const saved = await eventually(async () => {
        const list = await readJson(join(app.dataDir, "meetings.json"));
        return list.every((m) => typeof m.syncedUpdatedAt === "number") ? list : undefined;
      }, { what: "the synced stamps saved" });
      assert.equal(saved.length, 30);

      // Deleted here; the server answers 500 once, so the id waits in the file.
      const deleted = await page.evaluate((id) => window.__quellon_lifecycle.deleteMeeting(id), meetings[0].id);
      assert.equal(deleted, true);
      const pendingFile = join(app.dataDir, "pending_deletes.json");
      await eventually(async () => (await standin.requests(`DELETE /api/sync/meetings/${meetings[0].id}`)).length === 1, {
        what: "the first deletion request",
      });
      assert.deepEqual(await readJson(pendingFile), [meetings[0].id]);
      // The next timer flush after its minute of back-off gets through.
      await eventually(
        async () => {
          await page.clock.fastForward(61_000);
          return (await readJson(pendingFile)).length === 0;
        },
        { intervalMs: 300, what: "the queue emptied" },
      );
      const page2 = await standin.requests("GET /api/sync/meetings");
      assert.equal(page2.length, 0, "the mirror alone never pulls");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a pulled page lists a remote meeting with its transcript file; a later deletion removes the record and keeps the file", async () => {
    const remote = {
      client_id: "srv/42",
      title: "他の端末の打ち合わせ",
      recorded_at: "2026-12-10T01:00:00.000Z",
      duration_sec: 3725,
      status: "done",
      participants: ["佐藤"],
      folder_id: null,
      folder_name: null,
      source_device: "mac",
      transcript: "佐藤: 来週の予定を決めましょう。",
      summary_md: "## 決定事項\n- 来週水曜に再集合",
      updated_at: "2026-12-10T02:00:00.000Z",
    };
    const pageOf = (meetings, seq) => ({
      meetings,
      count: meetings.length,
      next_since: "2026-12-10T02:00:00.000Z",
      next_id: seq,
      has_more: false,
    });
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true, sync_primary: true } }],
          "GET /api/sync/meetings": [
            { json: pageOf([remote], 1), count: 2 },
            { json: pageOf([{ client_id: remote.client_id, deleted_at: "2026-12-11T00:00:00.000Z" }], 2) },
          ],
        },
      },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMain(browser, app);
      const { uid } = await signIn(page, standin);
      await page.getByRole("button", { name: "はじめる", exact: true }).click();
      const transcriptFile = join(app.dataDir, "output", "transcript_sync_srv_42.txt");
      const listed = await eventually(async () => {
        const list = existsSync(join(app.dataDir, "meetings.json")) ? await readJson(join(app.dataDir, "meetings.json")) : [];
        return list.find((m) => m.id === "srv/42");
      }, { what: "the pulled meeting saved" });
      assert.equal(listed.title, "他の端末の打ち合わせ");
      assert.equal(listed.duration, "1:02:05");
      assert.equal(listed.transcriptPath, transcriptFile);
      assert.equal(listed.accountUid, uid);
      assert.equal(listed.audioPath, "");
      assert.equal(await readFile(transcriptFile, "utf8"), remote.transcript);
      assert.equal(await readFile(join(app.dataDir, "output", "summary_sync_srv_42.txt"), "utf8"), remote.summary_md);
      await page.getByText("他の端末の打ち合わせ").first().waitFor();
      // The page keeps its cursor after the page's meetings, so it may come a moment later.
      const cursorFile = join(app.dataDir, "sync_cursor.json");
      const cursor = await eventually(async () => (existsSync(cursorFile) ? await readJson(cursorFile) : undefined), {
        what: "the saved sync cursor",
      });
      assert.deepEqual(cursor, { since: "2026-12-10T02:00:00.000Z", afterId: 1, uid });
      // The first page of the run started 24 hours back; the bearer is the user's.
      const [firstPull] = await standin.requests("GET /api/sync/meetings");
      assert.equal(firstPull.bearer_uid, uid);

      await eventually(
        async () => {
          await page.clock.fastForward(61_000);
          const list = await readJson(join(app.dataDir, "meetings.json"));
          return !list.some((m) => m.id === "srv/42");
        },
        { intervalMs: 300, what: "the record removed after the deletion page" },
      );
      await page.getByText("他の端末の打ち合わせ").waitFor({ state: "detached" });
      assert.ok(existsSync(transcriptFile), "the transcript file stays");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a server deletion that fails stays in pending_deletes.json across a restart and is sent once signed in again", async () => {
    const meetings = doneMeetings(1);
    const id = meetings[0].id;
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true } }],
          "DELETE /api/sync/meetings": [{ status: 503, json: { error: "down" } }, {}],
        },
      },
    });
    const dataDir = join(await mkdtemp(join(tmpdir(), "quellon-e2e-sync-data-")), "data");
    const pendingFile = join(dataDir, "pending_deletes.json");
    try {
      let app = await startApp(suiteUi, standin, (data) => writeFile(join(data, "meetings.json"), JSON.stringify(meetings)), { dataDir });
      try {
        const { page } = await openMain(browser, app);
        await signIn(page, standin);
        await eventually(async () => (await standin.requests("POST /api/sync/meetings")).length === 1, { what: "the push" });
        assert.equal(await page.evaluate((mid) => window.__quellon_lifecycle.deleteMeeting(mid), id), true);
        await eventually(async () => (await standin.requests(`DELETE /api/sync/meetings/${id}`)).length === 1, { what: "the refused deletion" });
        await eventually(async () => (existsSync(pendingFile) ? (await readJson(pendingFile)).length === 1 : undefined), { what: "the queued id" });
        await page.close();
      } finally {
        await app.stop();
      }
      assert.deepEqual(await readJson(pendingFile), [id]);

      app = await startApp(suiteUi, standin, async () => {}, { dataDir });
      try {
        const { page, problems } = await openMain(browser, app);
        // Signed out nothing is sent; the id waits.
        assert.deepEqual(await readJson(pendingFile), [id]);
        await signIn(page, standin);
        await eventually(async () => (await readJson(pendingFile)).length === 0, { what: "the queue emptied after sign-in" });
        const sent = await standin.requests(`DELETE /api/sync/meetings/${id}`);
        assert.equal(sent.length, 2);
        assert.equal(sent[1].status, 200);
        assert.deepEqual(problems, []);
        await page.close();
      } finally {
        await app.stop();
      }
    } finally {
      await standin.stop();
      await rm(dirname(dataDir), { recursive: true, force: true });
    }
  });

  test("projects removed without confirmation (a restored folders.json) are not deleted on the server", async () => {
    const folders = Array.from({ length: 6 }, (_, i) => ({ id: `folder-${i + 1}`, name: `案件 ${i + 1}` }));
    const standin = await startStandin({ scenario: { routes: { "GET /api/auth-config": [{ json: { sync_enabled: true } }] } } });
    const app = await startApp(suiteUi, standin, (data) => writeFile(join(data, "folders.json"), JSON.stringify(folders)));
    try {
      const { page, problems, logs } = await openMain(browser, app);
      const { uid } = await signIn(page, standin);
      const [first] = await eventually(async () => {
        const puts = await standin.requests("PUT /api/sync/folders");
        return puts.length === 1 ? puts : undefined;
      }, { what: "the first folder push" });
      assert.deepEqual(first.body.json.folders, folders.map((f) => ({ client_id: f.id, name: f.name })));
      await eventually(async () => {
        const map = await page.evaluate((key) => localStorage.getItem(key), `quellon_server_synced_folders::${uid}`);
        return map && Object.keys(JSON.parse(map)).length === 6;
      }, { what: "the folder map" });

      // All six vanish at once without the user confirming any of them.
      await page.evaluate(() => window.__quellon_lifecycle.setAndSaveFolders([]));
      const line = "folder sync (mirror): suppressed mass-delete push — 0 folders / 6 synced entries (確認していない削除・state/記録の不整合を疑う)";
      await eventually(() => logs.includes(line), { what: "the suppression line" });
      await page.evaluate(() => window.__quellon_lifecycle.setAndSaveFolders([]));
      await page.clock.fastForward(2000);
      assert.equal((await standin.requests("PUT /api/sync/folders")).length, 1, "no removal pushed");
      assert.equal(logs.filter((l) => l === line).length, 1, "logged once per run");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a batch answered 500 sends its meetings one by one, at once when the window comes back", async () => {
    const meetings = doneMeetings(25);
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true } }],
          "POST /api/sync/meetings": [{ status: 500, json: { error: "overloaded" } }, {}],
        },
      },
    });
    const app = await startApp(suiteUi, standin, (data) => writeFile(join(data, "meetings.json"), JSON.stringify(meetings)));
    try {
      const { page, problems, logs } = await openMain(browser, app);
      await signIn(page, standin);
      await eventually(async () => (await standin.requests("POST /api/sync/meetings")).length === 2, { what: "the first run" });
      await eventually(() => logs.includes("server sync (mirror) had failures — will retry later"), { what: "the failure line" });
      // Backing off now; the window coming back retries at once.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      const pushes = await eventually(async () => {
        const all = await standin.requests("POST /api/sync/meetings");
        return all.length === 22 ? all : undefined;
      }, { what: "the lone retries" });
      assert.deepEqual(
        pushes.map((p) => p.body.json.meetings.length),
        [20, 5, ...Array(20).fill(1)],
      );
      assert.deepEqual(
        pushes.slice(2).map((p) => p.body.json.meetings[0].client_id),
        meetings.slice(0, 20).map((m) => m.id),
      );
      assert.deepEqual(
        pushes.map((p) => p.status),
        [500, ...Array(21).fill(200)],
      );
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a remote dictionary lacking 3 of 4 known local terms removes nothing and is warned about", async () => {
    const terms = { くえろん: "Quellon", ぎじろく: "議事録", あいふぉん: "iPhone", すたんどいん: "stand-in" };
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true, sync_primary: true } }],
          "GET /api/sync/dictionary": [{ json: { entries: { people: {}, terms: { くえろん: "Quellon" } } } }],
        },
      },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems, logs } = await openMain(browser, app);
      await page.evaluate((t) => window.__quellon_shell.invoke("save_dictionary", { dictionary: { people: {}, terms: t } }), terms);
      await signIn(page, standin);
      // The first round pushes and learns the keys; the next one, five minutes
      // on, sees three of four known terms gone remotely.
      await eventually(async () => (await standin.requests("GET /api/sync/dictionary")).length === 1, { what: "the first round" });
      await page.clock.fastForward(301_000);
      await eventually(() => logs.includes("dictionary sync: 削除の伝播を抑止しました (状態の破綻を検知)"), { what: "the warning" });
      const puts = await eventually(async () => {
        const all = await standin.requests("PUT /api/sync/dictionary");
        return all.length >= 2 ? all : undefined;
      }, { what: "the pushes" });
      for (const put of puts) assert.deepEqual(put.body.json.entries.terms, terms);
      const local = await page.evaluate(() => window.__quellon_shell.invoke("load_dictionary"));
      assert.deepEqual(local.terms, terms);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });
});

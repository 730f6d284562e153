// Account sign-in through the real `quellon` against `quellon-standin`, which
// plays the account server and (through an emulator address) the sign-in
// service: the gate, sending and completing an e-mail link, the bearer on the
// configuration request, an expired link, and the account server being down.
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { lastLink, servicesAt, withEnv } from "./account.mjs";
import { eventually, openDeepLink, shootSchemes, shotsDir, startQuellon, suiteHooks } from "./support.mjs";

const email = "taro@example.jp";
const toolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
const texts = {
  sent: "メールを送りました。メール内のボタンをクリックしてください。",
  done: "ログインしました。",
  linkFailed: "リンクを確認できませんでした。有効期限が切れている場合は、もう一度メールを送ってください。",
};

function startApp(suiteUi, standin, extra = {}) {
  // (Set in the environment the program inherits, so each run names its own.)
  return withEnv({ ...servicesAt(standin), ...extra }, () => startQuellon({ uiFolder: suiteUi.outDir }));
}

async function openMain(browser, app, { clock = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
  });
  if (clock) await page.clock.install();
  // Still pictures: the parts are drawn where their animations end.
  if (shotsDir) await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  const response = await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"]').waitFor();
  return { page, response, problems };
}

/** The sign-in view in light and dark, at the main window's size and its minimum. */
const shoot = (page, name) => shootSchemes(page, `signin-${name}`, { finish: "all" });

describe("account sign-in against the stand-ins", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("while sign-in is required the gate covers the window; it lifts at the next minute's probe once it is not", async () => {
    const standin = await startStandin({
      scenario: { routes: { "GET /api/auth-config": [{ json: { auth_required: true }, count: 1 }, {}] } },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, response, problems } = await openMain(browser, app, { clock: true });
      // The page may reach exactly the configured services.
      assert.match(response.headers()["content-security-policy"], new RegExp(` ${standin.baseUrl};`));
      const gate = page.locator(".signin--gate");
      await gate.waitFor();
      assert.equal(await gate.getAttribute("data-phase"), "email");
      await page.getByText("メールアドレスにログイン用のリンクをお送りします。パスワードは必要ありません。").waitFor();
      await page.getByText("ログイン用のメールが届かない場合は", { exact: false }).waitFor();
      assert.equal(await gate.getByRole("button", { name: "あとで", exact: true }).count(), 0, "the gate cannot be put off");
      await shoot(page, "gate");

      // The configuration request carried the gate's headers and no bearer.
      const [first] = await standin.requests("GET /api/auth-config");
      assert.equal(first.headers["x-quellon-platform"], "mac");
      assert.equal(first.headers["x-quellon-gate-capable"], "1");
      assert.equal(first.headers.authorization, undefined);
      assert.ok((await standin.requests("OPTIONS /api/auth-config")).length >= 1, "the preflight was answered");

      // Half a minute: still up. A minute: the probe asks, hears "not required", and the gate comes down.
      await page.clock.fastForward(30_000);
      assert.equal(await gate.count(), 1);
      await page.clock.fastForward(30_000);
      await gate.waitFor({ state: "detached" });
      assert.equal((await standin.requests("GET /api/auth-config")).length, 2);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a link is sent to the typed address, an expired link is refused, and a link by deep link signs in", async () => {
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { sync_enabled: true } }],
          [`POST ${toolkit}signInWithEmailLink`]: [
            { status: 400, json: { error: { code: 400, message: "EXPIRED_OOB_CODE" } } },
            {},
          ],
        },
      },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMain(browser, app);
      // With sync offered and nobody signed in, the invitation comes.
      await page.getByRole("heading", { name: "議事録を、この端末の外にも残しませんか" }).waitFor();
      await shoot(page, "invite");
      await page.getByRole("button", { name: "メールアドレスを登録" }).click();
      const view = page.getByTestId("signin-view");
      await view.waitFor();
      await shoot(page, "email");

      const send = view.getByRole("button", { name: "ログイン用リンクを送る" });
      assert.equal(await send.isDisabled(), true, "nothing to send without an address");
      await view.getByLabel("メールアドレス").fill(`  ${email} `);
      await send.click();
      await page.getByText(texts.sent).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("quellon_pending_auth_email")), email);
      await view.getByRole("button", { name: "リンクを再送する" }).waitFor();
      const [sent] = await standin.requests(`POST ${toolkit}sendOobCode`);
      assert.equal(sent.body.json.email, email);
      assert.equal(sent.body.json.continueUrl, "https://quellon.app/auth/callback.html");
      assert.equal(sent.body.json.canHandleCodeInApp, true);
      await shoot(page, "sent");

      // The link pasted while it is expired (the stand-in says so once).
      const link = await lastLink(standin);
      await view.getByPlaceholder("https://").fill(link);
      await view.getByRole("button", { name: "このリンクでログイン →" }).click();
      await page.getByText(texts.linkFailed).waitFor();
      assert.equal(await view.getAttribute("data-phase"), "sent");
      await shoot(page, "expired");

      // The same link through the desktop: quellon://auth?link=… reaches the
      // running program, which hands it to the view by event.
      await openDeepLink(app, `quellon://auth?link=${encodeURIComponent(link)}`, { QUELLON_SIGNIN_HOST: "quellon.app" });
      await page.getByText(texts.done).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("quellon_pending_auth_email")), null);
      const uid = await page.evaluate(() => localStorage.getItem("quellon_last_auth_uid"));
      assert.match(uid ?? "", /^standin-uid-/);
      await shoot(page, "done");

      // The next configuration request is made with the user's ID token.
      const withBearer = await eventually(
        async () => (await standin.requests("GET /api/auth-config")).find((r) => r.headers.authorization),
        { what: "a configuration request with a bearer" },
      );
      assert.equal(withBearer.headers.authorization, "[redacted]");
      assert.equal(withBearer.bearer_uid, uid);

      await view.getByRole("button", { name: "はじめる", exact: true }).click();
      await view.waitFor({ state: "detached" });

      // No ID token in the journal or the data folder's logs.
      const journal = JSON.stringify(await app.journal());
      assert.ok(journal.includes("take_pending_auth_link"), "the view took the pending link");
      assert.doesNotMatch(journal, /eyJ[\w-]+\.[\w-]+\./);
      for (const name of await readdir(app.dataDir)) {
        if (!name.endsWith(".jsonl") && !name.endsWith(".log")) continue;
        assert.doesNotMatch(await readFile(join(app.dataDir, name), "utf8"), /eyJ[\w-]+\.[\w-]+\./, name);
      }
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("with the account server down there is no gate, and the next caller asks afresh", async () => {
    const standin = await startStandin({});
    const address = standin.baseUrl;
    await standin.stop();
    const app = await startApp(suiteUi, { baseUrl: address });
    try {
      const { page } = await openMain(browser, app);
      const failed = [];
      page.on("requestfailed", (req) => {
        if (new URL(req.url()).pathname === "/api/auth-config") failed.push(req.url());
      });
      // The start's request may have failed before the listener was in place:
      // wait until the main view settled on the fallback, then ask again.
      await eventually(async () => {
        const journal = await app.journal();
        return journal.some((e) => e.command === "get_service_config") || undefined;
      });
      const config = await page.evaluate(() => window.__quellon_account.fetchAuthConfig());
      assert.deepEqual(config, { auth_required: false, sync_enabled: false, sync_primary: false, share_links: false, flags: {} });
      await page.evaluate(() => window.__quellon_account.fetchAuthConfig());
      await eventually(() => failed.length >= 2 || undefined, { what: "two fresh configuration requests" });
      assert.equal(await page.locator(".signin--gate").count(), 0);
      assert.equal(await page.getByRole("heading", { name: "議事録を、この端末の外にも残しませんか" }).count(), 0);
      await page.close();
    } finally {
      await app.stop();
    }
  });
});

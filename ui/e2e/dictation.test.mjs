// The dictation page through the real `quellon` against `quellon-standin`,
// which plays the account server (with the server flag "dictation") and the
// sign-in service. Signed out, the page shows its steps and settings but does
// not switch the engine on; signed in, switching on hands the engine the ID
// token and activates it. With QUELLON_SHOTS_DIR set, the page is saved in
// light and dark at the main window's size and its minimum.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { closeWelcome, servicesAt, signInByLink, withEnv } from "./account.mjs";
import { eventually, readMarks, shotsDir, startOnboarded, suiteHooks } from "./support.mjs";

const email = "hanako@example.jp";

// Onboarding done, so that nothing covers the window.
const startApp = (suiteUi, standin) => withEnv(servicesAt(standin), () => startOnboarded(suiteUi));

async function openMain(browser, app) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
  });
  await page.addInitScript(() => {
    window.localStorage.setItem("quellon_seen_version", "9.9.9");
    window.localStorage.setItem("quellon_dictation_intro_seen", "1");
  });
  if (shotsDir) await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"]').waitFor();
  return { page, problems };
}

/** Nothing of the page sticks out sideways, and no text is cut. */
function spills() {
  const out = [];
  const { innerWidth: w } = window;
  if (document.documentElement.scrollWidth > w) out.push(`page is ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.querySelectorAll("[data-testid=dictation-page] *")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0) continue;
    if (r.right > w + 0.5) out.push(`${el.className || el.tagName} reaches ${Math.round(r.right)}`);
    const style = getComputedStyle(el);
    if (style.overflow === "hidden" && style.textOverflow !== "ellipsis" && el.scrollWidth > el.clientWidth + 1)
      out.push(`cut text: ${el.textContent}`);
  }
  return out;
}

async function shoot(page, name, prepare = async () => {}) {
  // Still pictures: colours switch at once rather than through their transitions.
  await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; }" });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    for (const [width, height] of [
      [960, 680],
      [760, 500],
    ]) {
      await page.setViewportSize({ width, height });
      await prepare();
      assert.deepEqual(await page.evaluate(spills), [], `${name} ${scheme} ${width}x${height}`);
      if (shotsDir) {
        await mkdir(shotsDir, { recursive: true });
        await page.screenshot({ path: join(shotsDir, `dictation-${name}-${scheme}-${width}x${height}.png`) });
      }
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 960, height: 680 });
}

/** The settings screen, whose own column scrolls, at both sizes and in both schemes. */
async function shootWhole(page, name) {
  if (!shotsDir) return;
  await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; }" });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    for (const [width, height] of [
      [960, 680],
      [760, 500],
    ]) {
      await page.setViewportSize({ width, height });
      await page.getByRole("switch", { name: "音声入力" }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shotsDir, `dictation-${name}-${scheme}-${width}x${height}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 960, height: 680 });
}

/** Whether this build of `quellon` answers the dictation commands. */
/** Signs in through the gate's e-mail link, pasted into the view. */
async function signInThroughGate(page, standin) {
  const view = page.getByTestId("signin-view");
  await view.waitFor();
  await closeWelcome(await signInByLink(page, standin, email));
}

/** The settings screen's application section. */
async function openAppSection(page) {
  await page.getByRole("button", { name: "設定", exact: true }).click();
  await page.getByRole("navigation", { name: "設定の項目" }).getByRole("button", { name: "アプリ情報" }).click();
}

const ipcCalls = async (app, command) => (await app.journal()).filter((e) => e.command === command);

describe("the dictation page", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("the sidebar offers it only while the server offers dictation", async () => {
    const standin = await startStandin({});
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMain(browser, app);
      await page.getByRole("button", { name: "ホーム" }).waitFor();
      await eventually(async () => (await standin.requests("GET /api/auth-config")).length > 0 || undefined);
      assert.equal(await page.getByRole("button", { name: "音声入力" }).count(), 0);
      // Nor does the settings screen show any dictation row.
      await openAppSection(page);
      await page.getByRole("switch", { name: "議事録ができたら知らせる" }).waitFor();
      assert.equal(await page.getByRole("switch", { name: "音声入力" }).count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("signed out: the page shows its steps and settings, and switching on stores it without activating", async () => {
    const standin = await startStandin({ scenario: { routes: { "GET /api/auth-config": [{ json: { dictation: true } }] } } });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMain(browser, app);
      await page.getByRole("button", { name: "音声入力" }).click();
      const dictationPage = page.getByTestId("dictation-page");
      await dictationPage.getByRole("heading", { name: "音声入力", level: 1 }).waitFor();
      await dictationPage.getByText("キーを押して話すと、整えた文がいま使っているアプリの入力欄に入ります（試験中）").waitFor();
      // The settings come through the dictation commands; a build without
      // them fails here rather than passing on a heading alone.
      await app.control("POST", "/ipc/dictation_get_settings", {});
      const steps = page.getByRole("list", { name: "音声入力を使い始める手順" });
      await steps.waitFor();
      await steps.getByText("ログインすると音声入力を使えます。").waitFor();
      await shoot(page, "signed-out");

      const settings = page.getByRole("region", { name: "音声入力の設定" });
      await settings.getByRole("switch", { name: "音声入力" }).click();
      await steps.getByText("オンになっています。").waitFor();
      await settings.getByRole("radiogroup", { name: "音声入力に使うキー" }).waitFor();
      await settings.getByText("ログインすると音声入力を使えます。").waitFor();
      await eventually(async () => (await ipcCalls(app, "dictation_set_enabled")).length === 1 || undefined);
      const stored = await app.control("POST", "/ipc/dictation_get_settings", {});
      assert.equal(stored.enabled, true);
      assert.equal((await ipcCalls(app, "dictation_set_active")).length, 0, "no activation without a user");
      assert.equal((await ipcCalls(app, "dictation_request_accessibility")).length, 0);

      // The key choice is stored as picked.
      await settings.getByText("右側の Alt（AltGr）").click();
      await eventually(async () => (await app.control("POST", "/ipc/dictation_get_settings", {})).hotkey === "right_option" || undefined);
      await shoot(page, "signed-out-on");

      // The same rows in the settings screen's application section, as stored.
      await openAppSection(page);
      const appSection = page.getByTestId("settings-screen");
      const sw = appSection.getByRole("switch", { name: "音声入力" });
      await sw.waitFor();
      assert.equal(await sw.getAttribute("aria-checked"), "true");
      assert.equal(await appSection.getByRole("radio", { name: "右側の Alt（AltGr）" }).isChecked(), true);
      await shootWhole(page, "settings-app");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("signed in: switching on hands the engine the ID token and activates it", async () => {
    const standin = await startStandin({
      scenario: { routes: { "GET /api/auth-config": [{ json: { dictation: true, auth_required: true } }] } },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMain(browser, app);
      await signInThroughGate(page, standin);
      // Opening the page stands for having seen the announcement.
      await page.evaluate(() => window.__quellon_shell.invoke("set_ui_mark", { key: "quellon_dictation_intro_seen", value: null }));
      await page.getByRole("button", { name: "音声入力" }).click();
      await page.getByRole("heading", { name: "音声入力", level: 1 }).waitFor();
      await eventually(async () => (await readMarks(app)).quellon_dictation_intro_seen === "1", { what: "the intro mark in the data folder" });
      const steps = page.getByRole("list", { name: "音声入力を使い始める手順" });
      await steps.getByRole("button", { name: "オンにする" }).click();
      await steps.getByText("オンになっています。").waitFor();
      const isOn = (e) => e.args.active === true && e.args.serverFlag === true;
      await eventually(async () => (await ipcCalls(app, "dictation_set_active")).some(isOn) || undefined, {
        what: "an activation",
      });
      // The token was handed first, and never reaches the journal in the clear.
      const journal = await app.journal();
      const tokenAt = journal.findIndex((e) => e.command === "dictation_set_token" && e.args.token !== null);
      const onAt = journal.findIndex((e) => e.command === "dictation_set_active" && isOn(e));
      assert.ok(tokenAt >= 0 && tokenAt < onAt, "the token before the activation");
      assert.equal(journal[tokenAt].args.token, "[redacted]");
      assert.doesNotMatch(JSON.stringify(await app.journal()), /eyJ[\w-]+\.[\w-]+\./);
      const status = await app.control("POST", "/ipc/dictation_status", {});
      assert.equal(status.active, true);
      // Without a display the key tap cannot run: one line says so, in the
      // steps and in the settings, and nothing offers the system's settings.
      assert.equal(status.accessibility, "needed");
      const perms = steps.locator('[data-step="permissions"]');
      await perms.getByText("音声入力には X11 のセッションが必要です。").waitFor();
      assert.deepEqual(await perms.getByRole("button").allTextContents(), []);
      const card = page.getByRole("group", { name: "音声入力には X11 のセッションが必要です。" });
      await card.waitFor();
      assert.equal(await card.getByRole("button").count(), 0);
      await shoot(page, "signed-in-on");
      await shoot(page, "signed-in-on-card", () => card.scrollIntoViewIfNeeded());

      // Signing out switches dictation off.
      await page.getByRole("button", { name: "設定", exact: true }).click();
      await page.getByRole("button", { name: "ログアウト", exact: true }).click();
      await page.getByRole("dialog", { name: "ログアウトしますか？" }).getByRole("button", { name: "ログアウト", exact: true }).click();
      await eventually(async () => (await app.control("POST", "/ipc/dictation_status", {})).active === false || undefined, {
        what: "dictation switched off after signing out",
      });
      const offs = (await ipcCalls(app, "dictation_set_active")).filter((e) => e.args.active === false);
      assert.ok(offs.length >= 1, "an explicit switch-off");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });
});

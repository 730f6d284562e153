// Hostile files and stored text through the real `quellon` in Chromium: the
// asset route serves only passive media, under a policy that runs nothing;
// the page's own scripts come only from its bundle; memos and summaries that
// hold HTML open as text, with no handler run and no policy violation.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, programWaitMs, startQuellon } from "./support.mjs";

const NOW = Date.UTC(2026, 11, 10, 1, 30);
const OWN = "document.title='owned';window.owned=true";

/** Memo values as sync may bring them, each with the text that must stay. */
const HOSTILE_NOTES = [
  [`<p>画像の後</p><img src=x onerror="${OWN}">`, "画像の後"],
  [`<p>スクリプトの前</p><script>${OWN}</script>`, "スクリプトの前"],
  [`<p><a href="javascript:${OWN}">危ないリンク</a></p>`, "危ないリンク"],
  [`<p onmouseover="${OWN}" style="position:fixed;inset:0">全面</p>`, "全面"],
  [`<p>枠</p><iframe srcdoc="<script>parent.${OWN}</script>"></iframe><svg onload="${OWN}"><text>図</text></svg>`, "枠"],
  [`<p><a href="data:text/html,<script>${OWN}</script>">資料</a><details open ontoggle="${OWN}">開閉</details></p>`, "資料"],
];

const SUMMARY = ["## 概要", "- 担当: <TBD>", "- 資料 <img src=x onerror=\"" + OWN + "\"> を共有", "", `<script>${OWN}</script>`].join("\n");

function meetings() {
  return HOSTILE_NOTES.map(([notes], i) => ({
    id: String(NOW - i * 86_400_000),
    title: `会議 ${i + 1}`,
    date: new Date(NOW - i * 86_400_000).toISOString(),
    duration: "10:00",
    audioPath: "",
    status: "done",
    summaryMarkdown: i === 0 ? SUMMARY : "## 概要\n- 特になし",
    notes,
    participants: [],
  }));
}

/** Every policy violation the page reports, kept on the window. */
function watchViolations() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }),
  );
}

describe("hostile files and stored text", () => {
  let suiteUi;
  let browser;
  let app;
  let assets;
  let page;
  const problems = [];

  before(async () => {
    suiteUi = await buildSuiteUi();
    browser = await launchBrowser();
    app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        assets = join(data, "output", "hostile");
        await mkdir(assets, { recursive: true, mode: 0o700 });
        const page = `<html><head><title>hostile</title></head><body><script>${OWN}</script></body></html>`;
        await writeFile(join(assets, "page.html"), page);
        await writeFile(join(assets, "page.xhtml"), page);
        await writeFile(join(assets, "pic.svg"), `<svg xmlns="http://www.w3.org/2000/svg" onload="${OWN}"><script>${OWN}</script></svg>`);
        await writeFile(join(assets, "code.js"), OWN);
        // Active content under a media name: served, but as inert media.
        await writeFile(join(assets, "code.wav"), OWN);
        await writeFile(join(assets, "page.png"), page);
        await writeFile(join(data, "meetings.json"), JSON.stringify(meetings()));
        await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
        return {};
      },
    });
    page = await browser.context.newPage();
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    await page.addInitScript(watchViolations);
    await page.addInitScript(() => {
      localStorage.setItem("quellon_onboarded", "1");
      localStorage.setItem("quellon_seen_version", "999.0.0");
    });
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(app.pageUrl("main"));
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await suiteUi?.remove();
  });

  const assetUrl = (name) => `${app.origin}/asset/${encodeURIComponent(join(assets, name))}?k=${app.info.secret}`;

  test("the asset route refuses active types and serves media inert, so no page there changes its title", async () => {
    const tab = await browser.context.newPage();
    try {
      for (const name of ["page.html", "page.xhtml", "pic.svg", "code.js"]) {
        const res = await tab.goto(assetUrl(name));
        assert.equal(res.status(), 403, name);
        assert.equal(res.headers()["content-security-policy"], "default-src 'none'; sandbox", name);
        assert.equal(res.headers()["x-content-type-options"], "nosniff", name);
        assert.notEqual(await tab.evaluate(() => document.title), "owned", name);
        assert.equal(await tab.evaluate(() => window.owned), undefined, name);
      }
      for (const [name, type] of [
        ["code.wav", "audio/wav"],
        ["page.png", "image/png"],
      ]) {
        const res = await tab.goto(assetUrl(name));
        assert.equal(res.status(), 200, name);
        assert.equal(res.headers()["content-type"], type, name);
        assert.equal(res.headers()["content-security-policy"], "default-src 'none'; sandbox", name);
        assert.notEqual(await tab.evaluate(() => document.title), "owned", name);
        assert.equal(await tab.evaluate(() => window.owned), undefined, name);
      }
    } finally {
      await tab.close();
    }
  });

  test("the page runs no script from the asset route, whatever its name", async () => {
    // The refusal comes as the script's error event; the bound only keeps a
    // page that never tells from hanging the test.
    const outcome = await page.evaluate(
      ({ src, bound }) =>
        new Promise((resolve) => {
          const s = document.createElement("script");
          s.src = src;
          s.onload = () => resolve("loaded");
          s.onerror = () => resolve("refused");
          document.head.append(s);
          setTimeout(() => resolve("no answer"), bound);
        }),
      { src: assetUrl("code.wav"), bound: programWaitMs },
    );
    assert.equal(outcome, "refused");
    assert.equal(await page.evaluate(() => window.owned), undefined);
    const violations = await page.evaluate(() => window.__violations.splice(0));
    assert.ok(
      violations.some((v) => v.directive.startsWith("script-src") && v.blocked.includes("/asset/")),
      JSON.stringify(violations),
    );
  });

  test("memos holding HTML open with their text, no handler run and no policy violation", async () => {
    for (const [i, [, text]] of HOSTILE_NOTES.entries()) {
      const id = String(NOW - i * 86_400_000);
      await page.getByRole("button", { name: "ホーム" }).click();
      await page.locator(`[data-meeting-id="${id}"]`).first().click();
      await page.locator(`.meeting-detail[data-meeting-id="${id}"]`).waitFor();
      await page.getByRole("tab", { name: "メモ" }).click();
      const editor = page.locator(".notes-editor-content");
      await eventually(async () => ((await editor.textContent()) ?? "").includes(text) || undefined, {
        what: `the memo text of meeting ${i + 1}`,
      });
      await editor.hover();
      const frames = await editor.locator("iframe, img, svg, script, details").count();
      assert.equal(frames, 0, `meeting ${i + 1}`);
      if (i === 0) {
        await page.getByRole("tab", { name: "AI要約" }).click();
        const summary = page.locator(".summary-markdown");
        await eventually(async () => ((await summary.textContent()) ?? "").includes("担当: <TBD>") || undefined, {
          what: "the summary's angle brackets as text",
        });
        const shown = await summary.textContent();
        assert.ok(shown.includes(`<img src=x onerror="${OWN}">`), shown);
        assert.ok(shown.includes(`<script>${OWN}</script>`), shown);
      }
    }
    assert.equal(await page.evaluate(() => window.owned), undefined);
    assert.notEqual(await page.evaluate(() => document.title), "owned");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
  });
});

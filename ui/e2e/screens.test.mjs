// The frame, its dialogs and the three small windows as the real
// application serves them, in light and dark, at the main window's size and
// at its minimum: nothing may spill out of the window or its dialog. With
// QUELLON_SHOTS_DIR set, each is also saved there as a PNG to look at.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, settled, startQuellon, zoomRunning } from "./support.mjs";

const shotsDir = process.env.QUELLON_SHOTS_DIR || null;
const schemes = ["light", "dark"];
const sizes = [
  { width: 960, height: 680 },
  { width: 760, height: 500 },
];

// What each scene waits for before it is looked at.
const scenes = {
  frame: (page) => page.getByText("打ち合わせを開始").waitFor(),
  menu: async (page) => {
    await page.getByRole("button", { name: /営業チーム定例/ }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "名前を変更" }).waitFor();
  },
  recording: (page) => page.getByRole("button", { name: "録音を停止" }).waitFor(),
  notice: (page) => page.getByText("録音が止まりました").waitFor(),
  onboarding: (page) => page.getByRole("dialog", { name: "Quellonへようこそ" }).waitFor(),
  "whats-new": (page) => page.getByRole("dialog", { name: "Quellonが進化しました" }).waitFor(),
  "source-choice": (page) => page.getByRole("dialog", { name: "打ち合わせの種類" }).waitFor(),
  "stop-dialog": (page) => page.getByRole("dialog", { name: "録音を停止" }).waitFor(),
  "project-picker": async (page) => {
    await page.getByRole("button", { name: "未分類のまま" }).click();
    await page.getByPlaceholder("プロジェクト名").fill("週次");
    await page.getByText("「週次」を作る").waitFor();
  },
  "recording-notice": (page) => page.getByRole("alertdialog", { name: "相手の声が録れていません" }).waitFor(),
  "mic-denied": (page) => page.getByRole("dialog", { name: "マイクの使用が許可されていません" }).waitFor(),
  "mic-stuck": (page) => page.getByRole("dialog", { name: "マイクを使えるようにできませんでした" }).waitFor(),
  "mic-notice": (page) => page.getByText("やめる").waitFor(),
  announcement: async (page) => {
    await page.getByRole("dialog", { name: /話すだけで/ }).waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector(".announce-picture img");
      return img instanceof HTMLImageElement && img.complete && img.naturalWidth === 1080;
    });
  },
};

// Where each dialog scene puts the keyboard when it opens: its first field,
// otherwise a harmless button, or what the dialog itself names.
const openingFocus = {
  onboarding: "例: 山田太郎",
  "whats-new": "使ってみる",
  "source-choice": /^オンライン会議/,
  "stop-dialog": "例: 広告戦略MTG",
  "recording-notice": "(the dialog itself)",
  "mic-denied": /./,
  "mic-stuck": /./,
  announcement: "使ってみる",
};

/** The focused control's name when it is inside the dialog on screen, else null. */
function focusInDialog() {
  const el = document.activeElement;
  const dialog = el?.closest('[role="dialog"], [role="alertdialog"]');
  if (!el || !dialog) return null;
  if (el === dialog) return "(the dialog itself)";
  return el.getAttribute("aria-label") ?? el.getAttribute("placeholder") ?? el.textContent.trim();
}

/** Elements that stick out of the window, and dialogs that do not fit. */
function spills() {
  const out = [];
  const { innerWidth: w, innerHeight: h } = window;
  if (document.documentElement.scrollWidth > w) out.push(`page is ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.querySelectorAll('[role="dialog"], [role="alertdialog"], [role="menu"], .project-picker__menu, .mic-strip, .app-frame, nav, .aux-card, .dictation-card')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0) continue;
    if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5) {
      out.push(`${el.className || el.getAttribute("role")} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
  }
  // Text that is cut without an ellipsis.
  for (const el of document.querySelectorAll("button, h1, h2, p, label, span")) {
    const style = getComputedStyle(el);
    if (style.overflow !== "hidden" || style.textOverflow === "ellipsis") continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`cut text: ${el.textContent}`);
  }
  return out;
}

/**
 * The colours of selected text in the focused field (or the page) as the
 * engine draws them, in sRGB through a canvas, and their contrast ratio.
 */
function selectionContrast() {
  const el = document.activeElement instanceof HTMLElement ? document.activeElement : document.body;
  const style = getComputedStyle(el, "::selection");
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const rgb = (colour) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = colour;
    ctx.fillRect(0, 0, 1, 1);
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  };
  const luminance = (c) =>
    c
      .map((v) => v / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const text = rgb(style.color);
  const back = rgb(style.backgroundColor);
  const [hi, lo] = [luminance(text), luminance(back)].sort((a, b) => b - a);
  return { text, back, ratio: (hi + 0.05) / (lo + 0.05) };
}

describe("how the views look", () => {
  let app;
  let browser;
  let suiteUi;

  before(async () => {
    if (shotsDir) await mkdir(shotsDir, { recursive: true });
    suiteUi = await buildSuiteUi();
    app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: zoomRunning,
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await suiteUi?.remove();
  });

  async function look(page, name, opts = {}) {
    assert.deepEqual(await page.evaluate(spills), [], name);
    if (shotsDir) await page.screenshot({ path: join(shotsDir, `${name}.png`), ...opts });
  }

  // First, while the meeting prompt the detector opened is still up (the
  // shell closes it 40 s after opening it).
  test("the three small windows", async () => {
    const page = await browser.context.newPage();
    const windowOpen = (label) =>
      eventually(async () => (await app.control("GET", "/test/windows")).some((w) => w.label === label) || undefined, {
        what: `window ${label}`,
      });
    await app.control("POST", "/ipc/open_mini_recording", {});
    await windowOpen("mini-recording");
    await windowOpen("meeting-prompt");
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });

      await page.setViewportSize({ width: 432, height: 104 });
      await page.goto(app.pageUrl("mini-recording"));
      const state = { recording: true, startedAt: Date.now() - 754_000, source: "system", numSpeakers: 3 };
      await eventually(async () => {
        await app.control("POST", "/ipc/notify_recording_state", { payload: state });
        return (await page.getByTitle("話者人数").textContent()) === "3人" || undefined;
      }, { what: "the recording state" });
      await settled(page); // the buttons fade in once recording
      await look(page, `mini-${scheme}`, { omitBackground: true });
      await page.getByTitle("話者人数").click();
      await look(page, `mini-stepper-${scheme}`, { omitBackground: true });

      await page.setViewportSize({ width: 520, height: 108 });
      await page.goto(app.pageUrl("meeting-prompt"));
      await page.getByText("Zoom で会議が始まったようです").waitFor();
      await settled(page);
      await look(page, `prompt-${scheme}`, { omitBackground: true });

      // The overlay's events come from the page itself until the backend
      // opens a dictation-overlay window. Its motion is part of its look.
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "no-preference" });
      await page.setViewportSize({ width: 440, height: 120 });
      await page.goto(`${app.origin}/?window=main&gallery=dictation#secret=${app.info.secret}`);
      await page.waitForFunction(() => typeof window.__galleryEmit === "function");
      const card = page.getByRole("status");
      for (const [name, payload] of [
        ["listening", { state: "listening", app: "Slack" }],
        ["refining", { state: "refining" }],
        ["copied", { state: "copied", moved: true }],
        ["error", { state: "error", message: "マイクが見つかりませんでした" }],
      ]) {
        await page.evaluate((p) => window.__galleryEmit("dictation-overlay", p), payload);
        await eventually(async () => (await card.getAttribute("data-state")) === payload.state || undefined, { what: name });
        if (name === "listening") await page.evaluate(() => window.__galleryEmit("dictation-level", 0.7));
        await settled(page, { transitions: false });
        await look(page, `dictation-${name}-${scheme}`, { omitBackground: true });
      }
    }
    await page.close();
  });

  test("selected text reads at 4.5:1 or more in both schemes", async () => {
    const page = await browser.context.newPage();
    // The stop dialog opens with the meeting's name selected.
    await page.goto(`${app.origin}/?window=main&gallery=stop-dialog#secret=${app.info.secret}`);
    await scenes["stop-dialog"](page);
    await page.waitForFunction(() => {
      const el = document.activeElement;
      return el instanceof HTMLInputElement && el.value !== "" && el.selectionEnd - el.selectionStart === el.value.length;
    });
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const seen = await page.evaluate(selectionContrast);
      assert.ok(seen.ratio >= 4.5, `${scheme}: ${JSON.stringify(seen)}`);
      if (shotsDir) await page.screenshot({ path: join(shotsDir, `selection-${scheme}.png`) });
    }
    await page.close();
  });

  test("the main window's frame and dialogs", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      for (const size of sizes) {
        await page.setViewportSize(size);
        for (const [scene, ready] of Object.entries(scenes)) {
          await page.goto(`${app.origin}/?window=main&gallery=${scene}#secret=${app.info.secret}`);
          await ready(page);
          await settled(page);
          if (scene in openingFocus) {
            const want = openingFocus[scene];
            const focused = await eventually(() => page.evaluate(focusInDialog).then((f) => f ?? undefined), {
              what: `the focus inside the ${scene} dialog`,
            });
            if (want instanceof RegExp) assert.match(focused, want, scene);
            else assert.equal(focused, want, scene);
          }
          await look(page, `${scene}-${size.width}x${size.height}-${scheme}`);
        }
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

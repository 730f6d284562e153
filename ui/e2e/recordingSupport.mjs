// What the recording tests share: `quellon` started past onboarding, the main
// window opened once its meetings are loaded, and the wait for the window's
// start_recording call.
import { eventually, startOnboarded } from "./support.mjs";

/** `quellon` with onboarding done, so that nothing covers the window. */
export const startApp = startOnboarded;

/**
 * The main window with its meetings loaded. `clock` installs a clock the test
 * can move (the flow counts recorded seconds from it); `init` is a script the
 * page runs before its own; `unanswered()` lists the calls still open, for
 * the report when a wait times out.
 */
export async function openMain(browser, app, { clock = false, init = null } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(err.message));
  const pending = new Map();
  page.on("request", (r) => pending.set(r, Date.now()));
  page.on("requestfinished", (r) => pending.delete(r));
  page.on("requestfailed", (r) => pending.delete(r));
  const unanswered = () => [...pending].map(([r, t]) => `${r.url().replace(/^.*\/ipc\//, "")} ${Date.now() - t} ms`);
  if (clock) await page.clock.install();
  if (init) await page.addInitScript(init);
  await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "9.9.9"));
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  return { page, problems, unanswered };
}

/** The main window's start_recording call, once it was made. */
export const startCall = (app) =>
  eventually(async () => (await app.journal()).find((e) => e.window === "main" && e.command === "start_recording"), {
    what: "start_recording",
  });

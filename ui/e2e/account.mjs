// Signing in against `quellon-standin`, which plays both the account server
// and (through an emulator address) the sign-in service.
import assert from "node:assert/strict";

/** The settings that point `quellon` at the stand-in for both services. */
export const servicesAt = (standin) => ({
  QUELLON_BACKEND_URL: standin.baseUrl,
  QUELLON_SIGNIN_API_KEY: "demo-key",
  QUELLON_SIGNIN_PROJECT: "demo",
  QUELLON_SIGNIN_AUTH_DOMAIN: "demo.example",
  QUELLON_SIGNIN_EMULATOR: standin.baseUrl,
  QUELLON_SIGNIN_HOST: "quellon.app",
});

/**
 * Runs `run` with `vars` set in this process's environment (which a program
 * started meanwhile inherits) and puts the environment back afterwards.
 */
export async function withEnv(vars, run) {
  const saved = { ...process.env };
  Object.assign(process.env, vars);
  try {
    return await run();
  } finally {
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
  }
}

/** The sign-in link the stand-in last sent by e-mail. */
export async function lastLink(standin) {
  const res = await fetch(`${standin.baseUrl}/standin/signin/last-link`);
  assert.equal(res.status, 200);
  return (await res.json()).link;
}

/**
 * Asks the open sign-in view for a link to `email` and pastes the link the
 * stand-in sent into it, up to the view's confirmation. Returns the view.
 */
export async function signInByLink(page, standin, email) {
  const view = page.getByTestId("signin-view");
  await view.getByLabel("メールアドレス").fill(email);
  await view.getByRole("button", { name: "ログイン用リンクを送る" }).click();
  await page.getByText("メールを送りました。メール内のボタンをクリックしてください。").waitFor();
  await view.getByPlaceholder("https://").fill(await lastLink(standin));
  await view.getByRole("button", { name: "このリンクでログイン →" }).click();
  await page.getByText("ログインしました。").waitFor();
  return view;
}

/** Leaves the signed-in view through its welcome button. */
export async function closeWelcome(view) {
  await view.getByRole("button", { name: "はじめる", exact: true }).click();
  await view.waitFor({ state: "detached" });
}

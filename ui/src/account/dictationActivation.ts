// Keeps the backend's dictation engine active exactly while a user is signed
// in, the server offers dictation and the user switched it on, and hands it
// the user's ID token. One per window; applications run one at a time, and a
// generation number lets a token fetched for an earlier activation be dropped.
import { reportDictationActive } from "./controller";
import { fetchServerFlag, getIdToken, raceTimeout } from "./client";
import { getSigninAuth } from "./signin";
import { dictationGetSettings, dictationSetActive, dictationSetToken } from "../api/dictation";

export type ActivationAnswer = "active" | "waiting" | "stopped" | "untouched";

/** How long a wait for the ID token lasts before the next attempt. */
export const ACTIVATION_RETRY_MS = 30_000;

export interface ActivationDeps {
  signedIn: () => Promise<boolean>;
  serverFlag: () => Promise<boolean>;
  enabled: () => Promise<boolean>;
  idToken: () => Promise<string | null>;
  setToken: (token: string | null) => Promise<unknown>;
  setActive: (active: boolean, serverFlag: boolean) => Promise<unknown>;
}

export interface DictationActivation {
  apply: () => Promise<ActivationAnswer>;
  refresh: () => Promise<ActivationAnswer>;
  handToken: () => Promise<void>;
  isActive: () => boolean;
  onActivation: (watch: (active: boolean) => void) => () => void;
  /** The generation of the latest activation or deactivation. */
  generation: () => number;
  /** Stops a scheduled retry (tests and teardown). */
  dispose: () => void;
}

export function createDictationActivation(deps: ActivationDeps): DictationActivation {
  let active = false;
  let generation = 0;
  let queue: Promise<unknown> = Promise.resolve();
  let retry: ReturnType<typeof setTimeout> | null = null;
  const watchers = new Set<(active: boolean) => void>();

  const stop = async (): Promise<ActivationAnswer> => {
    if (!active) return "untouched";
    active = false;
    generation += 1;
    await deps.setToken(null).catch(() => undefined);
    await deps.setActive(false, false).catch(() => undefined);
    return "stopped";
  };

  const once = async (): Promise<ActivationAnswer> => {
    try {
      const signedIn = await deps.signedIn().catch(() => false);
      const flag = signedIn && (await deps.serverFlag().catch(() => false));
      const enabled = flag && (await deps.enabled().catch(() => false));
      if (!signedIn || !flag || !enabled) return await stop();
      const token = await deps.idToken().catch(() => null);
      if (token === null) return active ? "active" : "waiting";
      generation += 1;
      await deps.setToken(token);
      await deps.setActive(true, true);
      active = true;
      return "active";
    } catch {
      return "untouched";
    }
  };

  const apply = (): Promise<ActivationAnswer> => {
    const run = queue.then(once, once);
    queue = run;
    return run;
  };

  const cancelRetry = () => {
    if (retry !== null) clearTimeout(retry);
    retry = null;
  };

  const refresh = async (): Promise<ActivationAnswer> => {
    cancelRetry();
    const answer = await apply();
    for (const watch of [...watchers]) watch(active);
    if (answer === "waiting") {
      cancelRetry();
      retry = setTimeout(() => {
        retry = null;
        void refresh();
      }, ACTIVATION_RETRY_MS);
    }
    return answer;
  };

  const handToken = async (): Promise<void> => {
    if (!active) return;
    const mine = generation;
    const token = await deps.idToken().catch(() => null);
    if (!active || generation !== mine || token === null) return;
    await deps.setToken(token).catch(() => undefined);
  };

  return {
    apply,
    refresh,
    handToken,
    isActive: () => active,
    onActivation(watch) {
      watchers.add(watch);
      return () => {
        watchers.delete(watch);
      };
    },
    generation: () => generation,
    dispose: cancelRetry,
  };
}

/** Whether a user is signed in, once the sign-in client restored its state (3 s at most). */
async function userSignedIn(): Promise<boolean> {
  const auth = await getSigninAuth();
  if (auth === null) return false;
  await raceTimeout(auth.authStateReady(), 3_000, "auth-ready").catch(() => undefined);
  return auth.currentUser !== null;
}

/** This window's activation, over the account client and the backend. */
export const dictationActivation = createDictationActivation({
  signedIn: userSignedIn,
  serverFlag: () => fetchServerFlag("dictation"),
  enabled: async () => (await dictationGetSettings())?.enabled === true,
  idToken: getIdToken,
  setToken: dictationSetToken,
  setActive: dictationSetActive,
});
// The account upkeep follows whether dictation is active.
dictationActivation.onActivation(reportDictationActive);

export const refreshDictationActivation = () => dictationActivation.refresh();
export const onDictationActivation = (watch: (active: boolean) => void) => dictationActivation.onActivation(watch);
export const handToken = () => dictationActivation.handToken();

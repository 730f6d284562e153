// The main window's account upkeep: the sign-in configuration kept current
// (also after sign-in, with retries), the sign-in gate and its probe, the
// invitation rule, and the bearer token that voice dictation needs.
import { useCallback, useEffect, useRef, useState } from "react";
import { handToken, refreshDictationActivation } from "./dictationActivation";
import { invoke, listen } from "../shell";
import {
  authConfigNeedsRefresh,
  fallbackAuthConfig,
  fetchAuthConfig,
  fetchServerFlag,
  probeGateLifted,
  refreshAuthConfigForSignedInUser,
  type AuthConfig,
} from "./client";
import { signInInviteSeen } from "./SignInInvite";
import { useSignedInUser, type SignedInUser } from "./watchSignedInUser";

/** Waits between attempts to get a configuration made with the user's token. */
export const REFRESH_RETRY_DELAYS_MS = [30_000, 120_000, 300_000] as const;
export const GATE_PROBE_MS = 60_000;
export const DICTATION_TOKEN_MS = 1_200_000;

export interface AccountState {
  user: SignedInUser | null;
  ready: boolean;
  configAnswered: boolean;
  authRequired: boolean;
  cloudAudioBackfill: boolean;
  syncEnabled: boolean;
  syncPrimary: boolean;
  dictationAvailable: boolean;
  /** Counts configuration answers taken after the start. */
  configEpoch: number;
  gateUp: boolean;
  /** The gate's sign-in view reports a running sign-in through this. */
  setGateSigningIn: (running: boolean) => void;
}

/**
 * Runs `task` every `periodMs`, the first time after one period; when the
 * window comes back into focus after a period or more has passed (timers
 * sleep with the machine), it runs at once.
 */
export function runEvery(task: () => void, periodMs: number): () => void {
  let last = Date.now();
  const run = () => {
    last = Date.now();
    task();
  };
  const timer = setInterval(run, periodMs);
  const onFocus = () => {
    if (Date.now() - last >= periodMs) run();
  };
  window.addEventListener("focus", onFocus);
  return () => {
    clearInterval(timer);
    window.removeEventListener("focus", onFocus);
  };
}

// Whether voice dictation is active, as its activation control reports it.
// Until that control exists nothing reports, dictation counts as inactive, and
// no dictation command is called.
let dictationActiveNow = false;
const dictationWatchers = new Set<(active: boolean) => void>();

/** Called by dictation's activation control whenever dictation turns on or off. */
export function reportDictationActive(active: boolean): void {
  dictationActiveNow = active;
  for (const watch of dictationWatchers) watch(active);
}

function useDictationActive(): boolean {
  const [active, setActive] = useState(dictationActiveNow);
  useEffect(() => {
    dictationWatchers.add(setActive);
    setActive(dictationActiveNow);
    return () => {
      dictationWatchers.delete(setActive);
    };
  }, []);
  return active;
}

export function useAccountController(): AccountState {
  const { user, ready } = useSignedInUser();
  const uid = user?.uid ?? null;
  const [configAnswered, setConfigAnswered] = useState(false);
  const [config, setConfig] = useState<AuthConfig | null>(null);
  const [configEpoch, setConfigEpoch] = useState(0);
  const [dictationAvailable, setDictationAvailable] = useState(false);
  const [gateSigningIn, setGateSigningIn] = useState(false);
  const [online, setOnline] = useState(0);

  // 1. The configuration at start; answered also when it fell back.
  useEffect(() => {
    let live = true;
    void fetchAuthConfig().then((c) => {
      if (!live) return;
      setConfig(c);
      setConfigAnswered(true);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const onOnline = () => setOnline((n) => n + 1);
    window.addEventListener("online", onOnline);
    return () => window.removeEventListener("online", onOnline);
  }, []);

  // 2. A configuration made with the user's token once a user is signed in;
  // retried after 30, 120 and 300 s; "online" starts the sequence again.
  useEffect(() => {
    if (uid === null) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const take = (c: AuthConfig) => {
      setConfig(c);
      setConfigEpoch((n) => n + 1);
    };
    const attempt = async (retry: number) => {
      const fresh = await refreshAuthConfigForSignedInUser();
      if (!live) return;
      if (fresh !== null) {
        take(fresh);
        return;
      }
      if (!authConfigNeedsRefresh()) {
        const cached = await fetchAuthConfig();
        if (live) take(cached);
        return;
      }
      if (retry < REFRESH_RETRY_DELAYS_MS.length)
        timer = setTimeout(() => void attempt(retry + 1), REFRESH_RETRY_DELAYS_MS[retry]);
    };
    void attempt(0);
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [uid, online]);

  // 3. Whether dictation is offered.
  useEffect(() => {
    let live = true;
    fetchServerFlag("dictation").then(
      (on) => live && setDictationAvailable(on),
      () => live && setDictationAvailable(false),
    );
    return () => {
      live = false;
    };
  }, [uid, configEpoch, online]);

  // 4. Dictation without a signed-in user is switched off; while it is
  // active it gets a fresh token on request and every 20 minutes.
  const dictationActive = useDictationActive();
  const dictationActiveRef = useRef(dictationActive);
  dictationActiveRef.current = dictationActive;
  useEffect(() => {
    void (async () => {
      if (uid === null && dictationActiveRef.current)
        await invoke("dictation_set_active", { active: false, serverFlag: false }).catch(() => undefined);
      await refreshDictationActivation();
    })();
  }, [uid, configEpoch]);

  useEffect(() => {
    const onOnline = () => void refreshDictationActivation();
    window.addEventListener("online", onOnline);
    return () => window.removeEventListener("online", onOnline);
  }, []);

  useEffect(() => {
    if (uid === null || !dictationActive) return;
    let unlisten: (() => void) | null = null;
    let live = true;
    const hand = () => void handToken();
    void listen("dictation-token-needed", hand).then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
    const stopTimer = runEvery(hand, DICTATION_TOKEN_MS);
    return () => {
      live = false;
      unlisten?.();
      stopTimer();
    };
  }, [uid, dictationActive]);

  // 5. The gate, and its probe every minute while it is up.
  const authRequired = config?.auth_required ?? false;
  const gateUp = (authRequired && ready && user === null) || gateSigningIn;
  useEffect(() => {
    if (!gateUp) return;
    let live = true;
    const stop = runEvery(() => {
      void probeGateLifted().then((answer) => {
        if (live && answer === false) setConfig((c) => ({ ...(c ?? fallbackAuthConfig()), auth_required: false }));
      });
    }, GATE_PROBE_MS);
    return () => {
      live = false;
      stop();
    };
  }, [gateUp]);

  return {
    user,
    ready,
    configAnswered,
    authRequired,
    cloudAudioBackfill: config?.flags.cloud_audio_backfill === true,
    syncEnabled: config?.sync_enabled ?? false,
    syncPrimary: config?.sync_primary ?? false,
    dictationAvailable,
    configEpoch,
    gateUp,
    setGateSigningIn: useCallback((running: boolean) => setGateSigningIn(running), []),
  };
}

/** 6. Whether the sign-in invitation is offered now. */
export function inviteOffered(state: AccountState, whatsNewShown: boolean): boolean {
  return state.ready && state.user === null && state.syncEnabled && !whatsNewShown && !signInInviteSeen();
}

/** Keeps the invitation open until answered; it closes once a user is signed in, unless its sign-in runs. */
export function useSignInInvite(state: AccountState, whatsNewShown: boolean) {
  const [open, setOpen] = useState(false);
  const signingIn = useRef(false);
  const offered = inviteOffered(state, whatsNewShown);
  useEffect(() => {
    if (offered) setOpen(true);
  }, [offered]);
  useEffect(() => {
    if (state.user !== null && !signingIn.current) setOpen(false);
  }, [state.user]);
  return {
    open,
    close: useCallback(() => {
      signingIn.current = false;
      setOpen(false);
    }, []),
    setSigningIn: useCallback((running: boolean) => {
      signingIn.current = running;
    }, []),
  };
}

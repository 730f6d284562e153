// The signed-in user of the sign-in service, followed through every change
// of the signed-in state. "ready" becomes true with the first notification
// or after 5 s, whichever comes first, so a slow restore never holds the
// window up for good.
import { onAuthStateChanged } from "firebase/auth";
import { useEffect, useState } from "react";
import { writeKey } from "../components/storage";
import { getSigninAuth } from "./signin";

export interface SignedInUser {
  uid: string;
  email: string | null;
}

export interface SignedInState {
  user: SignedInUser | null;
  ready: boolean;
}

export const READY_AFTER_MS = 5_000;
export const LAST_AUTH_UID_KEY = "quellon_last_auth_uid";

/** Calls `onChange` with every new state; returns the function that stops watching. */
export function watchSignedInUser(onChange: (state: SignedInState) => void): () => void {
  let stopped = false;
  let ready = false;
  let user: SignedInUser | null = null;
  let unsubscribe: (() => void) | null = null;
  const tell = () => {
    if (!stopped) onChange({ user, ready });
  };
  const timer = setTimeout(() => {
    if (!ready) {
      ready = true;
      tell();
    }
  }, READY_AFTER_MS);
  void getSigninAuth().then((auth) => {
    if (stopped) return;
    if (auth === null) {
      // Without sign-in nobody is signed in, and that is known at once.
      ready = true;
      tell();
      return;
    }
    unsubscribe = onAuthStateChanged(auth, (next) => {
      user = next ? { uid: next.uid, email: next.email } : null;
      if (user) writeKey(LAST_AUTH_UID_KEY, user.uid);
      ready = true;
      tell();
    });
  });
  return () => {
    stopped = true;
    clearTimeout(timer);
    unsubscribe?.();
  };
}

/** The state as a React value. */
export function useSignedInUser(): SignedInState {
  const [state, setState] = useState<SignedInState>({ user: null, ready: false });
  useEffect(() => watchSignedInUser(setState), []);
  return state;
}

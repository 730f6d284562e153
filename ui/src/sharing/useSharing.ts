// Whether share links are offered to the signed-in user: asked again
// whenever the user changes, off until the sign-in state is known.
import { useEffect, useRef, useState } from "react";
import { fetchShareLinksEnabled } from "../account/client";
import { useSignedInUser, type SignedInUser } from "../account/watchSignedInUser";

export interface Sharing {
  ready: boolean;
  enabled: boolean;
  user: SignedInUser | null;
}

export function useSharing(): Sharing {
  const { user, ready } = useSignedInUser();
  const [enabled, setEnabled] = useState(false);
  const uid = user?.uid ?? null;
  useEffect(() => {
    if (!ready) return;
    let live = true;
    fetchShareLinksEnabled().then(
      (on) => live && setEnabled(on === true),
      () => live && setEnabled(false),
    );
    return () => {
      live = false;
    };
  }, [ready, uid]);
  return { ready, enabled: ready && enabled, user };
}

/** A "copied" mark for two seconds. */
export function useTimedFlag(ms: number): [boolean, () => void, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const raise = () => {
    setOn(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(false);
  };
  return [on, raise, clear];
}

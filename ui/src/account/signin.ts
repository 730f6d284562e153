// The hosted sign-in service's web client, set up once from the run's
// configuration. In tests it talks to the stand-in through an emulator
// address, without the client's warning banner.
import { getApp, getApps, initializeApp } from "firebase/app";
import {
  browserLocalPersistence,
  connectAuthEmulator,
  getAuth,
  indexedDBLocalPersistence,
  initializeAuth,
  type Auth,
} from "firebase/auth";
import { getServiceConfig, type SigninSettings } from "./config";

let pending: Promise<Auth | null> | null = null;

function setUp(settings: SigninSettings): Auth {
  // An application already set up in this page is reused.
  if (getApps().length > 0) return getAuth(getApp());
  const app = initializeApp({
    apiKey: settings.apiKey,
    authDomain: settings.authDomain,
    projectId: settings.projectId,
    appId: settings.appId || undefined,
  });
  const auth = initializeAuth(app, { persistence: [indexedDBLocalPersistence, browserLocalPersistence] });
  if (settings.emulator) connectAuthEmulator(auth, settings.emulator, { disableWarnings: true });
  return auth;
}

/** The sign-in client, or null when sign-in is not configured here. */
export function getSigninAuth(): Promise<Auth | null> {
  if (pending === null) {
    pending = getServiceConfig().then(
      (config) => {
        if (config.signin === null) return null;
        try {
          return setUp(config.signin);
        } catch (err) {
          console.error("the sign-in client could not be set up:", err);
          return null;
        }
      },
      (err: unknown) => {
        // Asked again by the next caller.
        pending = null;
        console.error("get_service_config failed:", err);
        return null;
      },
    );
  }
  return pending;
}

/** Asks the configuration again on next use (component tests install another backend). */
export function resetSigninAuth(): void {
  pending = null;
}

// Where the account server and the sign-in service are for this run: asked
// from the backend once, so one build of the pages works against a deployment
// and against the stand-ins of the tests.
import { invoke } from "../shell";

export interface SigninSettings {
  apiKey: string;
  authDomain: string;
  projectId: string;
  appId: string;
  /** An emulator address (tests only), or null. */
  emulator: string | null;
}

export interface ServiceConfig {
  /** The account server's base address, without a trailing slash. */
  backendUrl: string;
  /** Null when sign-in is not configured for this installation. */
  signin: SigninSettings | null;
  /** The continue page of the sign-in e-mail, or null. */
  signinCallbackUrl: string | null;
  /** False for a build without an update key (development and tests): nothing to ask the updater. */
  updates?: boolean;
}

let pending: Promise<ServiceConfig> | null = null;

/** The configuration; a failed question is asked again by the next caller. */
export function getServiceConfig(): Promise<ServiceConfig> {
  if (pending === null) {
    pending = invoke<ServiceConfig>("get_service_config").catch((err: unknown) => {
      pending = null;
      throw err;
    });
  }
  return pending;
}

/** Forgets the answer (component tests install another backend). */
export function resetServiceConfig(): void {
  pending = null;
}

// The UI's client for the account server: its base address and time-outs,
// the signed-in user's ID token as bearer, and the sign-in configuration
// (`AuthConfig`) with its cache shared by every caller of the run.
import { getVersion } from "../shell";
import { getServiceConfig } from "./config";
import { getSigninAuth } from "./signin";

/** Time-outs in milliseconds. */
export const TIMEOUTS = {
  idToken: 10_000,
  authConfig: 15_000,
  api: 30_000,
  syncGet: 60_000,
  syncPut: 300_000,
} as const;

/** How long the configuration request waits for the sign-in state to be restored. */
const AUTH_READY_WAIT_MS = 3_000;

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TimeoutError";
  }
}

/** The promise raced against a timer; on expiry a `TimeoutError` "timeout: {label} ({ms}ms)". */
export function raceTimeout<T>(promise: Promise<T>, ms: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(`timeout: ${label} (${ms}ms)`)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// ---- the sign-in configuration --------------------------------------------------

export interface AuthConfig {
  auth_required: boolean;
  sync_enabled: boolean;
  sync_primary: boolean;
  share_links: boolean;
  /** The whole answer; a server flag is on when its key holds true. */
  flags: Record<string, unknown>;
}

/** What callers get when the server cannot be asked: nothing required, nothing offered. */
export function fallbackAuthConfig(): AuthConfig {
  return { auth_required: false, sync_enabled: false, sync_primary: false, share_links: false, flags: {} };
}

/** The server's answer read strictly: a switch is on only for the boolean true. */
export function parseAuthConfig(body: unknown): AuthConfig {
  if (body === null || typeof body !== "object" || Array.isArray(body)) return fallbackAuthConfig();
  const flags = body as Record<string, unknown>;
  return {
    auth_required: flags.auth_required === true,
    sync_enabled: flags.sync_enabled === true,
    sync_primary: flags.sync_primary === true,
    share_links: flags.share_links === true,
    flags,
  };
}

// ---- plumbing -----------------------------------------------------------------------

/** The signed-in user's ID token; null without a user, on failure or after 10 s. */
export async function getIdToken(): Promise<string | null> {
  const auth = await getSigninAuth();
  const user = auth?.currentUser ?? null;
  if (user === null) return null;
  try {
    return await raceTimeout(user.getIdToken(), TIMEOUTS.idToken, "id-token");
  } catch {
    return null;
  }
}

/** The request, aborted after `ms` or when the caller's own signal fires; the response as it is. */
export async function fetchWithTimeout(url: string, init: RequestInit, ms: number): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new TimeoutError(`timeout: ${url} (${ms}ms)`)), ms);
  const outer = init.signal;
  const forward = () => controller.abort(outer?.reason);
  if (outer) {
    if (outer.aborted) controller.abort(outer.reason);
    else outer.addEventListener("abort", forward, { once: true });
  }
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", forward);
  }
}

/** A request to the account server as the signed-in user; fails with "not-signed-in" without one. */
export async function authedFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const token = await getIdToken();
  if (token === null) throw new Error("not-signed-in");
  const { backendUrl } = await getServiceConfig();
  const headers = new Headers(init.headers);
  headers.set("Content-Type", "application/json");
  headers.set("Authorization", `Bearer ${token}`);
  return fetchWithTimeout(backendUrl + path, { ...init, headers }, TIMEOUTS.api);
}

let versionAsked: Promise<string> | null = null;

function appVersion(): Promise<string> {
  if (versionAsked === null) versionAsked = getVersion().then((v) => (typeof v === "string" ? v : ""), () => "");
  return versionAsked;
}

interface Answered {
  config: AuthConfig;
  /** The answer was made for a signed-in user. */
  withToken: boolean;
}

async function requestAuthConfig(): Promise<Answered> {
  const headers: Record<string, string> = { "X-Quellon-Platform": "mac", "X-Quellon-Gate-Capable": "1" };
  const version = await appVersion();
  if (version !== "") headers["X-Quellon-Version"] = version;
  const auth = await getSigninAuth();
  if (auth !== null) await raceTimeout(auth.authStateReady(), AUTH_READY_WAIT_MS, "auth-ready").catch(() => undefined);
  const token = await getIdToken();
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  const { backendUrl } = await getServiceConfig();
  const response = await fetchWithTimeout(`${backendUrl}/api/auth-config`, { method: "GET", headers }, TIMEOUTS.authConfig);
  if (!response.ok) throw new Error(`auth-config:${response.status}`);
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    throw new Error(`auth-config:${response.status}`);
  }
  return { config: parseAuthConfig(body), withToken: token !== null };
}

// The run's cache: the request every caller shares, and its answer once it came.
let cached: Promise<Answered> | null = null;
let answered: Answered | null = null;
let refreshing: Promise<AuthConfig | null> | null = null;

/** The cached configuration; the fallback when the request fails (the next caller asks again). */
export function fetchAuthConfig(): Promise<AuthConfig> {
  if (cached === null) {
    const request = requestAuthConfig();
    cached = request;
    request.then(
      (a) => {
        if (cached === request) answered = a;
      },
      () => {
        if (cached === request) cached = null;
      },
    );
  }
  return cached.then(
    (a) => a.config,
    () => fallbackAuthConfig(),
  );
}

/**
 * A new answer made with the signed-in user's token, replacing the cached
 * one; null when the cached answer already was one, when there was no token,
 * or on failure. One request at a time.
 */
export function refreshAuthConfigForSignedInUser(): Promise<AuthConfig | null> {
  if (answered?.withToken) return Promise.resolve(null);
  if (refreshing === null) {
    refreshing = requestAuthConfig()
      .then(
        (a) => {
          if (!a.withToken) return null;
          cached = Promise.resolve(a);
          answered = a;
          return a.config;
        },
        () => null,
      )
      .finally(() => {
        refreshing = null;
      });
  }
  return refreshing;
}

/** Forgets the cached answer (sign-out). */
export function resetAuthConfigCache(): void {
  cached = null;
  answered = null;
}

/** True unless the cached answer was made with a token. */
export function authConfigNeedsRefresh(): boolean {
  return !(answered?.withToken ?? false);
}

/** A fresh question: false when the server no longer requires sign-in, else null. */
export async function probeGateLifted(): Promise<false | null> {
  try {
    const a = await requestAuthConfig();
    return a.config.auth_required ? null : false;
  } catch {
    return null;
  }
}

export async function fetchShareLinksEnabled(): Promise<boolean> {
  return (await fetchAuthConfig()).share_links;
}

export async function fetchServerFlag(name: string): Promise<boolean> {
  return (await fetchAuthConfig()).flags[name] === true;
}

export async function fetchAuthRequired(): Promise<boolean> {
  return (await fetchAuthConfig()).auth_required;
}

export async function fetchSyncEnabled(): Promise<boolean> {
  return (await fetchAuthConfig()).sync_enabled;
}

export async function fetchSyncPrimary(): Promise<boolean> {
  return (await fetchAuthConfig()).sync_primary;
}

// The browser suite's build lets its tests ask the client directly.
if (import.meta.env.MODE === "e2e") {
  (window as unknown as { __quellon_account: unknown }).__quellon_account = {
    fetchAuthConfig,
    probeGateLifted,
    refreshAuthConfigForSignedInUser,
    resetAuthConfigCache,
    authConfigNeedsRefresh,
  };
}

// ---- shares, AI connections (OAuth) and connector tokens ---------------------

export type ShareKind = "meeting" | "folder";

export interface ShareLink {
  token: string;
  url: string;
}

async function jsonOrNull(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

/** The existing link of a meeting or folder; null when there is none or on any failure. */
export async function getShareLink(clientId: string, kind: ShareKind = "meeting"): Promise<ShareLink | null> {
  try {
    const res = await authedFetch(`/api/shares?client_id=${encodeURIComponent(clientId)}&kind=${kind}`, { method: "GET" });
    if (!res.ok) return null;
    const body = (await jsonOrNull(res)) as Partial<ShareLink> | null;
    if (body && typeof body.token === "string" && typeof body.url === "string") return { token: body.token, url: body.url };
    return null;
  } catch {
    return null;
  }
}

/** A new link; fails with "not-synced" on 409 (the server lacks the item), else "share:{status}". */
export async function createShareLink(clientId: string, kind: ShareKind = "meeting"): Promise<ShareLink> {
  const res = await authedFetch("/api/shares", { method: "POST", body: JSON.stringify({ client_id: clientId, kind }) });
  if (res.status === 409) throw new Error("not-synced");
  if (!res.ok) throw new Error(`share:${res.status}`);
  return (await res.json()) as ShareLink;
}

/** True when the link was revoked; false on any failure. */
export async function revokeShareLink(token: string): Promise<boolean> {
  try {
    const res = await authedFetch(`/api/shares/${encodeURIComponent(token)}`, { method: "DELETE" });
    return res.ok;
  } catch {
    return false;
  }
}

export interface OAuthRequestInfo {
  client_name: string;
  host: string;
  [key: string]: unknown;
}

/** What an assistant's pending request is; null when it expired or was used (404). */
export async function getOAuthRequestInfo(id: string): Promise<OAuthRequestInfo | null> {
  const res = await authedFetch("/api/oauth/requests/info", { method: "POST", body: JSON.stringify({ id }) });
  if (res.status === 404) return null;
  if (!res.ok) throw new Error(`oauth:${res.status}`);
  return (await res.json()) as OAuthRequestInfo;
}

export async function decideOAuthRequest(id: string, approve: boolean): Promise<void> {
  const res = await authedFetch("/api/oauth/requests/decide", { method: "POST", body: JSON.stringify({ id, approve }) });
  if (!res.ok) throw new Error(`oauth:${res.status}`);
}

export interface AiConnection {
  client_id: string;
  name: string;
  host?: string;
  last_used_at?: string | number | null;
}

export async function listAiConnections(): Promise<AiConnection[]> {
  const res = await authedFetch("/api/oauth/connections", { method: "GET" });
  if (!res.ok) throw new Error(`oauth:${res.status}`);
  const body = (await jsonOrNull(res)) as { connections?: unknown } | null;
  return Array.isArray(body?.connections) ? (body.connections as AiConnection[]) : [];
}

/** Removes one assistant's access, or every assistant's without an id. */
export async function revokeAiConnection(clientId?: string): Promise<void> {
  const query = clientId === undefined ? "" : `?client_id=${encodeURIComponent(clientId)}`;
  const res = await authedFetch(`/api/oauth/connections${query}`, { method: "DELETE" });
  if (!res.ok) throw new Error(`oauth:${res.status}`);
}

async function connectorRequest(method: string): Promise<unknown> {
  const res = await authedFetch("/api/connector-tokens", { method });
  if (!res.ok) throw new Error(`connector:${res.status}`);
  return method === "DELETE" ? null : jsonOrNull(res);
}

export const getConnectorTokenStatus = () => connectorRequest("GET");
export const issueConnectorToken = () => connectorRequest("POST");
export async function revokeConnectorToken(): Promise<void> {
  await connectorRequest("DELETE");
}

/** The remote MCP endpoint outside assistants are given: the account server's origin + "/api/mcp". */
export async function remoteMcpUrl(): Promise<string> {
  const { backendUrl } = await getServiceConfig();
  return `${new URL(backendUrl).origin}/api/mcp`;
}

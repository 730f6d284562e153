// Picks the transport for this page: the native window's message handler when
// it exists, the loopback bridge when the page has the launch secret (from
// its address, or kept by this tab from an earlier load), otherwise, for a
// page of the development server, an empty in-memory backend. A built page
// is only ever served by the bridge, so without a secret it never pretends
// to be an empty program: it is severed and says so.
import { FakeBackend } from "./fake";
import { LoopbackTransport, SecretlessTransport, secretFromHash } from "./loopback";
import { hasNativeHandler, NativeTransport, type NativeHost } from "./native";
import { labelFromSearch, type Transport } from "./transport";

export type PageHost = NativeHost & Pick<Window, "location" | "history"> & { sessionStorage?: Storage };

/**
 * Where the tab keeps the secret: its session storage lives as long as the
 * tab (a reload or a restored tab finds it again), is not shared with other
 * tabs, and never reaches the address or the history.
 */
export const keptSecretKey = "quellon-bridge-secret";

function keptSecret(host: PageHost): string | null {
  try {
    const kept = host.sessionStorage?.getItem(keptSecretKey) ?? null;
    return kept === "" ? null : kept;
  } catch {
    return null; // storage switched off for this page
  }
}

function keepSecret(host: PageHost, secret: string | null): void {
  try {
    if (secret === null) host.sessionStorage?.removeItem(keptSecretKey);
    else host.sessionStorage?.setItem(keptSecretKey, secret);
  } catch {
    // Without storage a reload needs the address again, as it always did.
  }
}

/** `developmentServer`: the page comes from Vite's own server, where no program stands behind it. */
export function selectTransport(host: PageHost, developmentServer: boolean = import.meta.env.DEV): Transport {
  const label = labelFromSearch(host.location.search);
  if (hasNativeHandler(host)) return new NativeTransport(host, label);
  const fromAddress = secretFromHash(host.location.hash);
  if (fromAddress !== null) {
    // The secret must not linger in the address bar or the history.
    const { pathname, search } = host.location;
    host.history.replaceState(host.history.state, "", pathname + search);
    keepSecret(host, fromAddress);
  }
  const secret = fromAddress ?? keptSecret(host);
  if (secret !== null) {
    return new LoopbackTransport({
      origin: host.location.origin,
      secret,
      label,
      onSecretRefused: () => keepSecret(host, null),
    });
  }
  if (!developmentServer) return new SecretlessTransport(label);
  return new FakeBackend().connect(label);
}

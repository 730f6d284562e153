// Picks the transport for this page: the native window's message handler when
// it exists, the loopback bridge when the address carries the launch secret,
// otherwise an empty in-memory backend (a page opened on its own, e.g. by the
// development server).
import { FakeBackend } from "./fake";
import { LoopbackTransport, secretFromHash } from "./loopback";
import { hasNativeHandler, NativeTransport, type NativeHost } from "./native";
import { labelFromSearch, type Transport } from "./transport";

export type PageHost = NativeHost & Pick<Window, "location" | "history">;

export function selectTransport(host: PageHost): Transport {
  const label = labelFromSearch(host.location.search);
  if (hasNativeHandler(host)) return new NativeTransport(host, label);
  const secret = secretFromHash(host.location.hash);
  if (secret !== null) {
    // The secret must not linger in the address bar or the history.
    const { pathname, search } = host.location;
    host.history.replaceState(host.history.state, "", pathname + search);
    return new LoopbackTransport({ origin: host.location.origin, secret, label });
  }
  return new FakeBackend().connect(label);
}

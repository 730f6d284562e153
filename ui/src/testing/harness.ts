// Helpers shared by component tests: a fake backend installed as the page's
// transport, and fake timers that React sees advance.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import { FakeBackend, installTransport, type FakeHandler } from "../shell";

export function useFakeBackend(label: string, handlers: Record<string, FakeHandler> = {}): FakeBackend {
  const backend = new FakeBackend(handlers);
  installTransport(backend.connect(label));
  return backend;
}

export function fakeTimers(now = Date.UTC(2026, 11, 14, 1, 0, 0)): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now });
}

/** Advances the fake clock (0 flushes pending promises) inside act. */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** The events a window sent, as [name, payload]. */
export const sent = (backend: FakeBackend, from: string) =>
  backend.events.filter((e) => e.from === from).map((e) => [e.event, e.payload] as const);

export const called = (backend: FakeBackend, cmd: string) => backend.calls.filter((c) => c.cmd === cmd);

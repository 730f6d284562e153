// Versions compared part by part, and the what's-new entries a user has not
// seen yet.

export interface WhatsNewEntry {
  icon: string;
  title: string;
  desc: string;
  /** The version that introduced it. */
  since: string;
}

/** Negative, zero or positive as a is older than, equal to or newer than b. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) =>
    v.split(".").map((p) => {
      const n = /^\d+$/.test(p.trim()) ? Number(p.trim()) : 0;
      return Number.isFinite(n) ? n : 0;
    });
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/** All entries without a seen version; otherwise those newer than it. */
export function entriesSince<E extends Pick<WhatsNewEntry, "since">>(
  list: readonly E[],
  seenVersion: string | null | undefined,
): E[] {
  if (seenVersion === null || seenVersion === undefined) return [...list];
  return list.filter((e) => compareVersions(e.since, seenVersion) > 0);
}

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

/** The what's-new version of this release: the dialog is not shown again once this was seen. */
export const WHATS_NEW_VERSION = "0.4.87";

export const WHATS_NEW_ENTRIES: readonly WhatsNewEntry[] = [
  {
    since: "0.4.87",
    icon: "🏷️",
    title: "議事録に題名を自動で付けるようにしました",
    desc: "このパソコンで作った議事録の題名が日付のままなら、要約から題名を付けます。自分で付けた題名は変えません。いらないときは、設定 > 議事録の精度 の「題名を自動で付ける」で切れます。",
  },
  {
    since: "0.4.85",
    icon: "🔗",
    title: "AI とのつなぎ方を、どの AI でも同じにしました",
    desc: "設定 > 連携 の「AI から議事録を読む」に接続先の URL を 1 つだけ出し、どの行からもコピーできるようにしました。Grok や ChatGPT のほか、一覧にない AI もこの URL でつなげます。",
  },
  {
    since: "0.4.85",
    icon: "⚡️",
    title: "「話者を分け直す」が速くなりました",
    desc: "文字起こしはそのままに、話者の分け方だけをやり直すようにしました。この版で作った議事録から効きます。",
  },
  {
    since: "0.4.83",
    icon: "✨",
    title: "議事録の仕上げをご案内します",
    desc: "名前がまだ無い話者や、辞書・アクションアイテムの使い方を議事録の画面でご案内します。声を聞いて名前を付けておくと、次の録音で名前の候補に出やすくなります。",
  },
];

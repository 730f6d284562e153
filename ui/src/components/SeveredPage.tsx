// What a page shows once it cannot reach the program: a browser tab that came
// without the launch secret, whose kept secret the program no longer takes (it
// was started again), or whose program has ended, says in one line how to get
// back; only the address the program prints opens a working page. A page that
// another page of its window replaced (the same window opened in another tab,
// or a tab beside the desktop window) stays stopped, so that the two never
// write over each other's work, and offers to take the window back. A tab
// opened for a window the program has not opened (the recording bar while
// nothing records) says that, calmly: there is nothing to take back.
import type { ReactNode } from "react";
import { currentTransport, type Severed } from "../shell";
import "./severedPage.css";

export const SEVERED_LINES: Readonly<Record<Exclude<Severed, "replaced" | "unopened">, string>> = {
  secret: "Quellon が表示したアドレスを開き直してください。",
  ended: "Quellon は終了しました。起動したら、表示されたアドレスを開き直してください。",
};

/** The replaced page's words: in a browser tab, or in the desktop window that a tab took over. */
export const REPLACED_TEXTS = {
  title: "Quellon は別のタブで開いています。",
  // The note in its phrases: a line breaks between them, never inside one.
  tab: {
    note: ["同じ議事録を両方から書き換えないよう、", "このタブは止めています。"],
    button: "このタブで使う",
    after: "このタブで使うと、もう一方のタブが止まります。",
  },
  window: {
    note: ["同じ議事録を両方から書き換えないよう、", "このウィンドウは止めています。"],
    button: "このウィンドウで使う",
    after: "このウィンドウで使うと、ブラウザのタブが止まります。",
  },
} as const;

/** The words of a tab whose window the program has not opened. */
export const UNOPENED_TEXTS = {
  title: "このウィンドウは開いていません。",
  note: "このタブは閉じてかまいません。",
} as const;

/**
 * A new load of the page is a new page, which takes the window: the program
 * then stops the other page, and this one starts afresh from what is stored.
 */
function takeBack(): void {
  window.location.reload();
}

/** The card a severed page shows: its mark, its title and what follows. */
function Panel({ severed, mark, title, children }: { severed: string; mark: ReactNode; title: string; children: ReactNode }) {
  return (
    <main className="severed-page" data-view="severed" data-severed={severed}>
      <section className="severed-page__panel" aria-labelledby="severed-page-title">
        <span className="severed-page__mark" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
            {mark}
          </svg>
        </span>
        <h1 className="severed-page__title" id="severed-page-title">
          {title}
        </h1>
        {children}
      </section>
    </main>
  );
}

function ReplacedPanel() {
  const texts = currentTransport().kind === "native" ? REPLACED_TEXTS.window : REPLACED_TEXTS.tab;
  const mark = (
    <>
      <rect x="3" y="5" width="13" height="11" rx="2" />
      <path d="M8 19h11a2 2 0 0 0 2-2V9" />
    </>
  );
  return (
    <Panel severed="replaced" mark={mark} title={REPLACED_TEXTS.title}>
      <p className="severed-page__note">
        {texts.note.map((phrase) => (
          <span key={phrase} className="severed-page__phrase">
            {phrase}
          </span>
        ))}
      </p>
      <button type="button" className="btn btn--primary severed-page__button" onClick={takeBack}>
        {texts.button}
      </button>
      <p className="severed-page__after">{texts.after}</p>
    </Panel>
  );
}

function UnopenedPanel() {
  const mark = (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3 9h18" />
    </>
  );
  return (
    <Panel severed="unopened" mark={mark} title={UNOPENED_TEXTS.title}>
      <p className="severed-page__note">{UNOPENED_TEXTS.note}</p>
    </Panel>
  );
}

export function SeveredPage({ why }: { why: Severed }) {
  if (why === "replaced") return <ReplacedPanel />;
  if (why === "unopened") return <UnopenedPanel />;
  return (
    <main className="severed-page" data-view="severed" data-severed={why}>
      <p className="severed-page__line" role="alert">
        {SEVERED_LINES[why]}
      </p>
    </main>
  );
}

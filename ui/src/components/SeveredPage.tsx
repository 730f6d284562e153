// What a browser tab shows once it cannot reach the program: it came without
// the launch secret, the program no longer takes the one it kept (it was
// started again), or the program has ended. Only the address the program
// prints opens a working page.
import type { Severed } from "../shell";
import "./severedPage.css";

export const SEVERED_LINES: Readonly<Record<Severed, string>> = {
  secret: "Quellon が表示したアドレスを開き直してください。",
  ended: "Quellon は終了しました。起動したら、表示されたアドレスを開き直してください。",
};

export function SeveredPage({ why }: { why: Severed }) {
  return (
    <main className="severed-page" data-view="severed" data-severed={why}>
      <p className="severed-page__line" role="alert">
        {SEVERED_LINES[why]}
      </p>
    </main>
  );
}

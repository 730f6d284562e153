// What a browser tab shows once it cannot reach the program: it came without
// the launch secret, or the program no longer takes the one it kept (it was
// started again). Only the address the program prints opens a working page.
import "./severedPage.css";

export const SEVERED_LINE = "Quellon が表示したアドレスを開き直してください。";

export function SeveredPage() {
  return (
    <main className="severed-page" data-view="severed">
      <p className="severed-page__line" role="alert">
        {SEVERED_LINE}
      </p>
    </main>
  );
}

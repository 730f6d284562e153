import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { nextTabStop, openingFocus } from "./focusTrap";
import { Modal } from "./Modal";
import { OnboardingDialog } from "./OnboardingDialog";
import { RecordingNotice } from "./RecordingNotice";
import { SourceChoiceDialog } from "./SourceChoiceDialog";
import { StopRecordingDialog } from "./StopRecordingDialog";
import { WhatsNewDialog } from "./WhatsNewDialog";

afterEach(cleanup);

const stopDialog = (canContinue: boolean, onEscape: () => void) => (
  <StopRecordingDialog
    name="定例"
    onNameChange={() => {}}
    showProject
    folders={[{ id: "f1", name: "営業チーム定例" }]}
    folderId={undefined}
    onFolderChange={() => {}}
    onCreateFolder={(name) => ({ id: "new", name })}
    numSpeakers={0}
    onNumSpeakersChange={() => {}}
    canContinue={canContinue}
    onSave={() => {}}
    onDiscard={() => {}}
    onContinue={onEscape}
    onDismiss={() => {}}
  />
);

const press = (key: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });
const focusedName = () => {
  const el = document.activeElement as HTMLElement;
  return el.getAttribute("aria-label") ?? el.getAttribute("placeholder") ?? el.textContent;
};

describe("a modal dialog keeps the keyboard", () => {
  it.each<[string, (onEscape: () => void) => ReactElement, string, string, boolean]>([
    ["the onboarding", () => <OnboardingDialog onComplete={() => {}} />, "例: 山田太郎", "あとで設定する", false],
    ["what's new", (onEscape) => <WhatsNewDialog version="0.4.90" features={[]} onClose={onEscape} />, "使ってみる", "使ってみる", true],
    ["the stop dialog", (onEscape) => stopDialog(true, onEscape), "例: 広告戦略MTG", "停止して保存", true],
    ["the stop dialog of a stopped recorder", (onEscape) => stopDialog(false, onEscape), "例: 広告戦略MTG", "停止して保存", false],
    [
      "the source choice",
      (onEscape) => <SourceChoiceDialog onChoose={() => {}} onImport={() => {}} onClose={onEscape} />,
      "オンライン会議Zoom / Google Meet等",
      "録音済みの音声ファイルから読み込む…",
      true,
    ],
    [
      "a confirmation",
      (onEscape) => (
        <Modal labelledBy="t" dismissOnBackdrop onEscape={onEscape}>
          <h2 id="t">削除しますか？</h2>
          <button type="button">キャンセル</button>
          <button type="button">削除する</button>
        </Modal>
      ),
      "キャンセル",
      "削除する",
      true,
    ],
    [
      "a recorder notice",
      (onEscape) => <RecordingNotice title="録音が止まりました" lead="…" primaryLabel="OK" secondaryLabel="設定を開く" onPrimary={onEscape} onSecondary={() => {}} />,
      "設定を開く",
      "OK",
      true,
    ],
  ])("%s: Tab goes round its own controls, and Escape closes it only where it has a cancel", (_, dialog, first, last, escapes) => {
    const onEscape = vi.fn();
    render(
      <>
        <button type="button">後ろのボタン</button>
        {dialog(onEscape)}
      </>,
    );
    // From outside the dialog (where a click on the window behind leaves it), Tab enters it.
    screen.getByRole("button", { name: "後ろのボタン" }).focus();
    press("Tab");
    expect(focusedName()).toBe(first);
    press("Tab", true);
    expect(focusedName()).toBe(last);
    press("Tab");
    expect(focusedName()).toBe(first);
    for (let i = 0; i < 20; i++) {
      press("Tab");
      expect(focusedName()).not.toBe("後ろのボタン");
    }
    press("Escape");
    expect(onEscape).toHaveBeenCalledTimes(escapes ? 1 : 0);
  });

  it("leaves Escape to a drop-down inside that closes itself", () => {
    const onEscape = vi.fn();
    render(stopDialog(true, onEscape));
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    const search = document.activeElement as HTMLElement;
    expect(search.tagName).toBe("INPUT");
    fireEvent.keyDown(search, { key: "Escape" });
    expect(onEscape).not.toHaveBeenCalled();
    press("Escape");
    expect(onEscape).toHaveBeenCalledTimes(1);
  });

  it("gives the keys to the dialog opened last, and back when it closes", () => {
    const under = vi.fn();
    const over = vi.fn();
    const { rerender } = render(
      <>
        <WhatsNewDialog version="0.4.90" features={[]} onClose={under} />
        <SourceChoiceDialog onChoose={() => {}} onImport={() => {}} onClose={over} />
      </>,
    );
    press("Escape");
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1]);
    rerender(<WhatsNewDialog version="0.4.90" features={[]} onClose={under} />);
    press("Escape");
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([1, 1]);
  });

  it("ignores Escape while an input method is composing", () => {
    const onEscape = vi.fn();
    render(<WhatsNewDialog version="0.4.90" features={[]} onClose={onEscape} />);
    fireEvent.keyDown(document.body, { key: "Escape", isComposing: true });
    fireEvent.keyDown(document.body, { key: "Escape", keyCode: 229 });
    expect(onEscape).not.toHaveBeenCalled();
  });

  it.each([
    [3, -1, false, 0],
    [3, -1, true, 2],
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, 1, false, 2],
    [1, 0, false, 0],
  ])("with %i stops, from %i (backwards %s) Tab goes to %i", (count, at, backwards, next) => {
    expect(nextTabStop(count, at, backwards)).toBe(next);
  });
});

describe("a modal dialog takes the focus when it opens", () => {
  it.each<[string, () => ReactElement, string]>([
    ["the onboarding, a moment after opening", () => <OnboardingDialog onComplete={() => {}} />, "例: 山田太郎"],
    ["what's new", () => <WhatsNewDialog version="0.4.90" features={[]} onClose={() => {}} />, "使ってみる"],
    ["the stop dialog", () => stopDialog(true, () => {}), "例: 広告戦略MTG"],
    ["the source choice", () => <SourceChoiceDialog onChoose={() => {}} onImport={() => {}} onClose={() => {}} />, "オンライン会議Zoom / Google Meet等"],
    [
      "a confirmation, on its cancel rather than the destructive button",
      () => (
        <Modal labelledBy="t" onEscape={() => {}}>
          <h2 id="t">削除しますか？</h2>
          <button type="button" data-destructive>
            削除する
          </button>
          <button type="button">キャンセル</button>
        </Modal>
      ),
      "キャンセル",
    ],
    [
      "a dialog with a field",
      () => (
        <Modal labelledBy="t">
          <h2 id="t">名前</h2>
          <button type="button">閉じる</button>
          <input aria-label="名前" />
        </Modal>
      ),
      "名前",
    ],
  ])("%s", async (_, dialog, focused) => {
    render(
      <>
        <button type="button">後ろのボタン</button>
        {dialog()}
      </>,
    );
    await waitFor(() => expect(focusedName()).toBe(focused));
    expect(document.activeElement?.closest('[role="dialog"]')).not.toBeNull();
  });

  it("a recorder notice takes it on its card", () => {
    render(<RecordingNotice title="録音が止まりました" lead="…" primaryLabel="OK" onPrimary={() => {}} />);
    expect(document.activeElement?.getAttribute("role")).toBe("alertdialog");
  });

  it.each<[string, string, string | null]>([
    ["the first field before any button", '<button>閉じる</button><input aria-label="名前">', "名前"],
    ["a text area counts as a field", '<button>閉じる</button><textarea aria-label="メモ"></textarea>', "メモ"],
    ["a check box is not a field", '<input type="checkbox" aria-label="確認"><button>閉じる</button>', "閉じる"],
    ["the first button that destroys nothing", '<button data-destructive>削除する</button><button>やめる</button>', "やめる"],
    ["a disabled field is skipped", '<input disabled aria-label="名前"><button>閉じる</button>', "閉じる"],
    ["nothing when every button destroys", "<button data-destructive>すべて削除</button>", null],
  ])("opening focus: %s", (_, html, expected) => {
    const root = document.createElement("div");
    root.innerHTML = html;
    document.body.append(root);
    const el = openingFocus(root);
    expect(el ? (el.getAttribute("aria-label") ?? el.textContent) : null).toBe(expected);
    root.remove();
  });
});

import { describe, expect, it } from "vitest";
import { readClosedDialogId, readPageDialog, readPageNotification } from "./pageDialogs";

describe("readPageDialog", () => {
  const base = { id: 7, title: "削除の確認", message: "この会議を削除しますか？", kind: "warning" };
  it.each([
    ["a yes/no question", { buttons: "yes_no" }, "はい", "いいえ"],
    ["an OK/cancel question", { buttons: "ok_cancel" }, "OK", "キャンセル"],
    ["a message with OK only", { buttons: "ok" }, "OK", null],
    ["unknown buttons read as OK only", { buttons: "three" }, "OK", null],
    ["the caller's own labels", { buttons: "ok_cancel", okLabel: "終了", cancelLabel: "戻る" }, "終了", "戻る"],
    ["one own label keeps the toolkit's other", { buttons: "yes_no", okLabel: "削除" }, "削除", "キャンセル"],
    ["an own label on an OK message", { buttons: "ok", okLabel: "閉じる" }, "閉じる", null],
  ])("%s", (_name, extra, confirm, cancel) => {
    const dialog = readPageDialog({ ...base, ...extra });
    expect(dialog).toEqual({
      id: 7,
      title: "削除の確認",
      message: "この会議を削除しますか？",
      kind: "warning",
      confirmLabel: confirm,
      cancelLabel: cancel,
    });
  });

  it.each([
    ["nothing", null],
    ["not an object", "x"],
    ["no id", { message: "m" }],
    ["a negative id", { id: -1, message: "m" }],
    ["a fractional id", { id: 1.5, message: "m" }],
    ["no message", { id: 1 }],
  ])("refuses %s", (_name, payload) => {
    expect(readPageDialog(payload)).toBeNull();
  });

  it("reads an unknown kind as info and a missing title as empty", () => {
    expect(readPageDialog({ id: 1, message: "m", kind: "loud" })).toMatchObject({ kind: "info", title: "" });
  });
});

describe("readClosedDialogId", () => {
  it.each([
    [{ id: 3 }, 3],
    [{ id: "3" }, null],
    [null, null],
  ])("%j → %j", (payload, id) => {
    expect(readClosedDialogId(payload)).toBe(id);
  });
});

describe("readPageNotification", () => {
  it.each([
    [{ title: "議事録が完成しました", body: "定例" }, { title: "議事録が完成しました", body: "定例" }],
    [{ title: "タイトルだけ" }, { title: "タイトルだけ", body: "" }],
    [{ title: "", body: "" }, null],
    [{ title: 1, body: 2 }, null],
    [null, null],
  ])("%j → %j", (payload, notification) => {
    expect(readPageNotification(payload)).toEqual(notification);
  });
});

import { describe, expect, it } from "vitest";
import {
  afterRequestAction,
  afterRestartAction,
  isExplicitMicDenial,
  isMicPermissionError,
  isPendingStartFresh,
  panelText,
  parseOutcome,
  parsePendingStart,
  prestartAction,
  restartOrSettings,
  startFailureAction,
  stopFailureAction,
  type DecisionContext,
  type MicStatus,
  type PanelKind,
  type RequestOutcome,
} from "./rules";

const free: DecisionContext = { canSelfRestart: true, recording: false, processing: false };
const busy: DecisionContext = { ...free, processing: true };
const recording: DecisionContext = { ...free, recording: true };
const noRestart: DecisionContext = { ...free, canSelfRestart: false };
const resetFailed: DecisionContext = { ...free, resetFailed: true };
const out = (result: RequestOutcome["result"], ms = 2000, before: MicStatus = "notDetermined"): RequestOutcome => ({
  result,
  ms,
  before,
});
const STATUSES: MicStatus[] = ["authorized", "unknown", "notDetermined", "denied", "restricted"];

describe("error classification", () => {
  it.each([
    ["MIC_PERMISSION_DENIED: microphone", true, true],
    ["mic_permission_unknown", true, false],
    ["マイク権限が拒否されました", true, false],
    ["マイクの権限を許可してください", true, false],
    ["マイクの権限: Denied", true, false],
    ["マイク権限を確認中", false, false],
    ["許可されていません", false, false],
    ["録音の部品が起動できません", false, false],
  ])("%s", (text, permission, explicit) => {
    expect(isMicPermissionError(text)).toBe(permission);
    expect(isMicPermissionError(new Error(text))).toBe(permission);
    expect(isExplicitMicDenial(text)).toBe(explicit);
  });
});

describe("restartOrSettings", () => {
  it.each([
    ["denied", recording, true, "settings"],
    ["restricted", noRestart, true, "restricted"],
    ["authorized", resetFailed, true, "stuck"],
    ["unknown", recording, false, "stuck"],
    ["denied", free, true, "self_restart"],
    ["denied", busy, true, "wait_restart"],
    ["denied", busy, false, "restart_offer"],
    ["authorized", free, false, "restart_offer"],
  ] as const)("%s with %o auto %s → %s", (status, ctx, auto, action) => {
    expect(restartOrSettings(status, ctx, auto)).toBe(action);
  });
});

describe("afterRequestAction", () => {
  it.each([
    ["prestart", out("granted"), "denied", free, "start"],
    ["panel", out("restricted"), "authorized", free, "restricted"],
    ["retry", out("timeout"), "denied", free, "idle"],
    ["retry", out("cancelled"), "denied", free, "idle"],
    ["retry", out("error"), "restricted", free, "restricted"],
    ["retry", out("denied"), "restricted", free, "restricted"],
    ["prestart", out("error"), "denied", free, "start"],
    ["retry", out("error"), "authorized", free, "start"],
    ["panel", out("error"), "denied", free, "settings"],
    ["retry", out("error"), "denied", free, "denied"],
    ["retry", out("error"), "notDetermined", free, "restart_offer"],
    ["retry", out("error"), "unknown", noRestart, "stuck"],
    // asked and refused after a while: the user said no
    ["prestart", out("denied", 2500), "denied", free, "denied"],
    ["panel", out("denied", 2500), "denied", free, "settings"],
    // refused at once: a stale record, restart helps
    ["prestart", out("denied", 120), "denied", free, "self_restart"],
    ["prestart", out("denied", 699), "denied", busy, "wait_restart"],
    ["prestart", out("denied", 120), "denied", recording, "settings"],
    ["panel", out("denied", 120), "denied", resetFailed, "settings"],
    ["retry", out("denied", 2500), "authorized", free, "self_restart"],
  ] as const)("%s %o status %s → %s", (phase, outcome, status, ctx, action) => {
    expect(afterRequestAction(phase, outcome, status, ctx)).toBe(action);
  });
});

describe("status tables", () => {
  it("before a start, after a restart, after failed starts and stops", () => {
    const rows = STATUSES.map((s) => [
      s,
      prestartAction(s),
      afterRestartAction(s, true, true),
      afterRestartAction(s, true, false),
      afterRestartAction(s, false, true),
      startFailureAction(s, true, free),
      startFailureAction(s, false, free),
      stopFailureAction(s, true, free),
      stopFailureAction(s, false, free),
    ]);
    expect(rows).toEqual([
      ["authorized", "proceed", "start", "verify", "verify", "self_restart", "not_mic", "restart_offer", "not_mic"],
      ["unknown", "proceed", "start", "start", "start", "self_restart", "not_mic", "restart_offer", "not_mic"],
      ["notDetermined", "request", "request", "request", "request", "request", "request", "restart_offer", "denied"],
      ["denied", "denied", "denied", "denied", "denied", "denied", "denied", "denied", "denied"],
      ["restricted", "restricted", "restricted", "restricted", "restricted", "restricted", "restricted", "restricted", "restricted"],
    ]);
    expect(startFailureAction("authorized", true, busy)).toBe("wait_restart");
    expect(stopFailureAction("unknown", true, recording)).toBe("stuck");
  });
});

describe("backend answers", () => {
  it.each([
    [{ result: "granted", ms: 812, before: "notDetermined" }, { result: "granted", ms: 812, before: "notDetermined" }],
    [{ result: "odd", ms: -3, before: "weird" }, { result: "error", ms: 0, before: "unknown" }],
    [{ result: "denied", ms: Number.NaN, before: "denied" }, { result: "denied", ms: 0, before: "denied" }],
    [null, { result: "error", ms: 0, before: "unknown" }],
  ])("%o", (value, expected) => {
    expect(parseOutcome(value)).toEqual(expected);
  });

  it.each([
    [{ audioSource: "mic", requestedAt: 5, folderId: "f1" }, { audioSource: "mic", requestedAt: 5, folderId: "f1" }],
    [{ audioSource: "system", requestedAt: 5, folderId: "" }, { audioSource: "system", requestedAt: 5 }],
    [{ audioSource: "system", requestedAt: 5, folderId: 3 }, { audioSource: "system", requestedAt: 5 }],
    [{ audioSource: "both", requestedAt: 5 }, null],
    [{ audioSource: "mic", requestedAt: "5" }, null],
    [{ audioSource: "mic", requestedAt: Number.POSITIVE_INFINITY }, null],
    [["mic"], null],
    [null, null],
  ])("pending %o", (value, expected) => {
    expect(parsePendingStart(value)).toEqual(expected);
  });

  it.each([
    [0, true],
    [179_999, true],
    [180_000, false],
    [-60_000, true],
    [-60_001, false],
  ])("a start asked %i ms ago is fresh: %s", (age, fresh) => {
    const now = 1_800_000_000_000;
    expect(isPendingStartFresh({ audioSource: "mic", requestedAt: now - age }, now)).toBe(fresh);
  });
  it("no pending start is never fresh", () => expect(isPendingStartFresh(null, 0)).toBe(false));
});

describe("panel texts", () => {
  const mail = "support@example.jp";
  it("put the stop note in front of every body that has one", () => {
    for (const kind of ["denied", "restart_offer", "settings", "stuck", "restricted"] as PanelKind[]) {
      const plain = panelText({ kind }, mail).body!;
      expect(panelText({ kind, reason: "stop" }, mail).body).toBe(
        "マイクが使えなかったため、この録音は保存できませんでした。" + plain,
      );
    }
  });

  it.each([
    [{ kind: "denied" }, "マイクの使用が許可されていません", "録音にはマイクの許可が必要です。下のボタンを押すと macOS の確認が表示されるので、『許可』（または『OK』）を押してください。", ["あとで", "マイクを許可する"]],
    [{ kind: "denied", working: true }, "マイクの使用が許可されていません", "録音にはマイクの許可が必要です。下のボタンを押すと macOS の確認が表示されるので、『許可』（または『OK』）を押してください。", ["あとで", "確認しています…"]],
    [{ kind: "restarting" }, "Quellon を再起動して、マイクを使えるようにします…", null, []],
    [{ kind: "restart_offer" }, "Quellon を再起動してください", "下のボタンで Quellon を再起動すると、マイクを使えるようになります。", ["あとで", "Quellon を再起動する"]],
    [{ kind: "settings" }, "マイクがオフになっています", "システム設定の『マイク』で Quellon をオンにしてから、もう一度録音してください。", ["閉じる", "システム設定を開く"]],
    [{ kind: "stuck" }, "マイクを使えるようにできませんでした", "お手数ですが、Mac を再起動してから、もう一度録音してください。それでも録音できないときはsupport@example.jpまでご連絡ください。", ["閉じる"]],
    [{ kind: "restricted" }, "マイクの使用が制限されています", "このMacでは管理者の設定によりマイクの使用が制限されています。管理者にお問い合わせください。", ["閉じる", "システム設定を開く"]],
    [{ kind: "fixed", canStart: true }, "マイクを使えるようにしました", "下のボタンで録音を始められます。", ["閉じる", "録音を始める"]],
    [{ kind: "fixed", canStart: false }, "マイクを使えるようにしました", "録音は、もう一度「新しい打ち合わせ」かメニューバーから始めてください。", ["閉じる"]],
    [{ kind: "notice" }, "macOS の確認が表示されたら『許可』（または『OK』）を押してください", null, ["やめる"]],
    [{ kind: "restart_waiting" }, "議事録の処理が終わったら、Quellon を再起動してマイクを使えるようにします", null, ["やめる"]],
    [{ kind: "fixed_started" }, "マイクを使えるようにしました。録音を始めます", null, []],
  ] as const)("%o", (panel, title, body, buttons) => {
    const t = panelText(panel, mail);
    expect([t.title, t.body, t.buttons.map((b) => b.label)]).toEqual([title, body, buttons]);
    expect(t.strip).toBe(["notice", "restart_waiting", "fixed_started"].includes(panel.kind));
  });
});

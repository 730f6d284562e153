import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeBackend } from "../shell";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import type { SignedInState } from "../account/watchSignedInUser";
import type { DictationSettings, DictationStatus } from "../api/dictation";

// The dictation page and rows against a fake backend that keeps the settings
// and the engine's state, with the sign-in state and the server flag scripted.
const world = vi.hoisted(() => ({
  signedIn: { user: null, ready: true } as { user: { uid: string; email: string | null } | null; ready: boolean },
  flag: true,
}));
vi.mock("../account/watchSignedInUser", () => ({ useSignedInUser: (): SignedInState => world.signedIn }));
vi.mock("../account/signin", () => ({
  getSigninAuth: async () => ({ authStateReady: async () => undefined, get currentUser() { return world.signedIn.user; } }),
}));
vi.mock("../account/client", async (original) => ({
  ...(await original<typeof import("../account/client")>()),
  fetchServerFlag: async (name: string) => name === "dictation" && world.flag,
  getIdToken: async () => (world.signedIn.user ? "id-token-1" : null),
}));

const { DictationPage } = await import("./DictationPage");
const { DictationSettingsRows } = await import("./DictationSettingsRows");
const { dictationActivation } = await import("../account/dictationActivation");

interface Engine {
  settings: DictationSettings;
  active: boolean;
  trusted: boolean;
  globeKeyBusy: boolean;
  mic: string;
  failSetEnabled: boolean;
}

function backendWith(over: Partial<Engine> = {}): { backend: FakeBackend; engine: Engine } {
  const engine: Engine = {
    settings: { enabled: false, hotkey: "fn", sound: true },
    active: false,
    trusted: false,
    globeKeyBusy: false,
    mic: "authorized",
    failSetEnabled: false,
    ...over,
  };
  const status = (): DictationStatus => ({
    supported: true,
    active: engine.active,
    accessibility: engine.active ? (engine.trusted ? "granted" : "needed") : "unknown",
    listeningForKey: engine.active && engine.trusted,
    globeKeyBusy: engine.active && engine.settings.hotkey === "fn" && engine.globeKeyBusy,
  });
  const backend = useFakeBackend("main", {
    dictation_get_settings: () => engine.settings,
    dictation_status: status,
    dictation_set_enabled: ({ enabled }) => {
      if (engine.failSetEnabled) throw "設定を保存できませんでした。";
      engine.settings = { ...engine.settings, enabled: enabled as boolean };
      if (!enabled) engine.active = false;
      return null;
    },
    dictation_set_hotkey: ({ hotkey }) => {
      engine.settings = { ...engine.settings, hotkey: hotkey === "right_option" ? "right_option" : "fn" };
      return null;
    },
    dictation_set_sound: ({ enabled }) => {
      engine.settings = { ...engine.settings, sound: enabled as boolean };
      return null;
    },
    dictation_set_token: () => null,
    dictation_set_active: ({ active, serverFlag }) => {
      engine.active = active === true && serverFlag === true && engine.settings.enabled;
      return status();
    },
    dictation_accessibility_granted: () => engine.active && engine.trusted,
    dictation_request_accessibility: () => engine.settings.enabled && engine.trusted,
    dictation_open_keyboard_settings: () => null,
    dictation_open_accessibility_settings: () => null,
    mic_permission_status: () => engine.mic,
    request_mic_permission: () => {
      engine.mic = "authorized";
      return { result: "granted", ms: 10, before: "notDetermined" };
    },
    open_mic_settings: () => null,
  });
  return { backend, engine };
}

const signIn = () => (world.signedIn = { user: { uid: "u1", email: "a@b.jp" }, ready: true });

beforeEach(async () => {
  fakeTimers();
  world.flag = true;
  world.signedIn = { user: null, ready: true };
  // The window's activation starts every test switched off.
  backendWith();
  await dictationActivation.apply();
  dictationActivation.dispose();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const steps = () => screen.getByRole("list", { name: "音声入力を使い始める手順" });
const step = (id: string) => steps().querySelector(`[data-step="${id}"]`) as HTMLElement;

describe("DictationPage", () => {
  it("with the server flag off shows only the heading, and the rows show nothing", async () => {
    world.flag = false;
    signIn();
    const { backend } = backendWith({ settings: { enabled: true, hotkey: "fn", sound: true } });
    render(
      <>
        <DictationPage />
        <DictationSettingsRows />
      </>,
    );
    await advance();
    expect(screen.getByRole("heading", { name: "音声入力" })).toBeTruthy();
    expect(screen.getByText("キーを押して話すと、整えた文がいま使っているアプリの入力欄に入ります（試験中）")).toBeTruthy();
    expect(screen.queryByRole("list")).toBeNull();
    expect(screen.queryByRole("switch")).toBeNull();
    expect(backend.calls.filter((c) => c.cmd.startsWith("dictation_"))).toEqual([]);
  });

  it("signed in: switching on stores it, activates with the token, asks for accessibility and waits until it is granted", async () => {
    signIn();
    const { backend, engine } = backendWith({ mic: "notDetermined" });
    render(<DictationPage />);
    await advance();
    expect(within(step("permissions")).queryByRole("button")).toBeNull(); // locked
    expect(step("permissions").dataset.locked).toBe("1");
    expect(called(backend, "dictation_set_active")).toEqual([]);

    fireEvent.click(within(step("enable")).getByRole("button", { name: "オンにする" }));
    await advance();
    expect(called(backend, "dictation_set_enabled").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(called(backend, "dictation_set_token").map((c) => c.args)).toEqual([{ token: "id-token-1" }]);
    expect(called(backend, "dictation_set_active").map((c) => c.args)).toEqual([{ active: true, serverFlag: true }]);
    expect(called(backend, "dictation_request_accessibility")).toHaveLength(1);
    expect(within(step("enable")).getByText("オンになっています。")).toBeTruthy();
    expect(screen.getByRole("switch", { name: "音声入力" }).getAttribute("aria-checked")).toBe("true");
    // Accessibility still needed: the card in the rows, and the step's line
    // about the session; the microphone's button is the step's only one.
    expect(screen.getByRole("group", { name: "音声入力には X11 のセッションが必要です。" })).toBeTruthy();
    expect(within(step("permissions")).getByText("音声入力には X11 のセッションが必要です。")).toBeTruthy();
    expect(within(step("permissions")).getAllByRole("button").map((b) => b.textContent)).toEqual(["マイクを許可する"]);
    expect(step("try").dataset.locked).toBe("1");

    // Asked every 2 s; once granted the status is read again.
    await advance(2_000);
    expect(called(backend, "dictation_accessibility_granted")).toHaveLength(1);
    engine.trusted = true;
    await advance(2_000);
    expect(called(backend, "dictation_accessibility_granted")).toHaveLength(2);
    expect(screen.queryByRole("group", { name: "音声入力には X11 のセッションが必要です。" })).toBeNull();
    await advance(10_000);
    expect(called(backend, "dictation_accessibility_granted")).toHaveLength(2);

    // The microphone: the system's question, then done; the try step opens.
    fireEvent.click(within(step("permissions")).getByRole("button", { name: "マイクを許可する" }));
    await advance();
    expect(within(step("permissions")).getAllByText("済み")).toHaveLength(2);
    expect(step("permissions").dataset.done).toBe("1");
    const field = screen.getByRole("textbox", { name: "音声入力を試す欄" });
    expect(screen.getByText("下の欄を押してから 右側の Ctrl キーを押し、合図のあとに話します。もう一度押すと、整えた文が入ります。")).toBeTruthy();
    fireEvent.change(field, { target: { value: "こんにちは。" } });
    expect(screen.getByText("入りました。メールやチャットなど、ほかのアプリの入力欄でも同じように使えます。")).toBeTruthy();
    expect(step("try").dataset.done).toBe("1");
  });

  // The key tap's check: an X11 display with XInput and XTEST. Nothing the
  // system's settings hold changes it, so neither answer offers a button.
  it.each([
    { trusted: true, line: "済み", card: false },
    { trusted: false, line: "音声入力には X11 のセッションが必要です。", card: true },
  ])("with the key tap's check answering $trusted the step says $line and shows no button", async ({ trusted, line, card }) => {
    signIn();
    backendWith({ settings: { enabled: true, hotkey: "right_option", sound: true }, trusted });
    render(<DictationPage />);
    await advance();
    const perms = step("permissions");
    const accessibility = perms.querySelector(".dictate-perm") as HTMLElement;
    expect(accessibility.textContent).toBe(`アクセシビリティ：キーを受け取り、ほかのアプリに文を入れるため。${line}`);
    expect(within(perms).queryAllByRole("button")).toEqual([]);
    expect(within(perms).queryByText(/システムの?設定/)).toBeNull();
    const rows = screen.getByRole("region", { name: "音声入力の設定" });
    const shownCard = within(rows).queryByRole("group", { name: "音声入力には X11 のセッションが必要です。" });
    expect(shownCard !== null).toBe(card);
    if (shownCard) {
      expect(within(shownCard).queryAllByRole("button")).toEqual([]);
      expect(shownCard.textContent).toBe(
        "音声入力には X11 のセッションが必要です。" +
          "キーを押したことを受け取り、話した文をほかのアプリの入力欄に入れるために使います。このセッションには X11 の画面がないため、使えません。",
      );
    }
  });

  it("stops asking for accessibility after 10 minutes", async () => {
    signIn();
    const { backend } = backendWith({ settings: { enabled: true, hotkey: "fn", sound: true } });
    render(<DictationPage />);
    await advance();
    expect(screen.getByRole("group", { name: "音声入力には X11 のセッションが必要です。" })).toBeTruthy();
    await advance(600_000);
    const asked = called(backend, "dictation_accessibility_granted").length;
    expect(asked).toBe(300);
    await advance(60_000);
    expect(called(backend, "dictation_accessibility_granted")).toHaveLength(asked);
  });

  it("switching on while signed out stores the setting, reads the status and asks for no accessibility", async () => {
    const { backend } = backendWith();
    render(<DictationPage />);
    await advance();
    expect(within(step("enable")).getByText("ログインすると音声入力を使えます。")).toBeTruthy();
    const before = called(backend, "dictation_status").length;
    fireEvent.click(screen.getByRole("switch", { name: "音声入力" }));
    await advance();
    expect(called(backend, "dictation_set_enabled").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(called(backend, "dictation_status").length).toBe(before + 1);
    expect(called(backend, "dictation_request_accessibility")).toEqual([]);
    expect(called(backend, "dictation_set_active")).toEqual([]);
    const section = screen.getByRole("region", { name: "音声入力の設定" });
    expect(within(section).getByText("ログインすると音声入力を使えます。")).toBeTruthy();
  });

  it("a key stored as right_control selects no choice and reads as the Fn key", async () => {
    signIn();
    backendWith({ settings: { enabled: true, hotkey: "right_control", sound: true }, trusted: true });
    render(<DictationPage />);
    await advance();
    const group = screen.getByRole("radiogroup", { name: "音声入力に使うキー" });
    expect(within(group).getAllByRole("radio").map((r) => (r as HTMLInputElement).checked)).toEqual([false, false]);
    expect(screen.queryByText(/右側に Ctrl がないキーボードでは/)).toBeNull();
    expect(screen.getByText("下の欄を押してから 右側の Ctrl キーを押し、合図のあとに話します。もう一度押すと、整えた文が入ります。")).toBeTruthy();

    fireEvent.click(within(group).getByLabelText("右側の Alt（AltGr）"));
    await advance();
    expect(screen.getByText("下の欄を押してから 右側の Alt（AltGr） キーを押し、合図のあとに話します。もう一度押すと、整えた文が入ります。")).toBeTruthy();
  });

  it("the globe step comes when the key is busy, stays once seen, and is done when it no longer is", async () => {
    signIn();
    const { engine } = backendWith({ settings: { enabled: true, hotkey: "fn", sound: true }, trusted: true, globeKeyBusy: true });
    render(<DictationPage />);
    await advance();
    expect(step("globe").querySelector(".dictate-step__mark")?.textContent).toBe("3");
    expect(step("try").querySelector(".dictate-step__mark")?.textContent).toBe("4");
    expect(within(step("globe")).getByRole("button", { name: "キーボードの設定を開く" })).toBeTruthy();
    expect(screen.getAllByText(/地球儀キーを押すと絵文字の一覧や入力の切り替えも一緒に動きます/)).toHaveLength(2);

    engine.globeKeyBusy = false;
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await advance();
    expect(within(step("globe")).getByText("「何もしない」になっています。")).toBeTruthy();
    expect(step("globe").dataset.done).toBe("1");
  });
});

describe("DictationSettingsRows", () => {
  it("a failed switch flips back; the key and the sound show at once and keep what was stored", async () => {
    signIn();
    const { backend, engine } = backendWith({ settings: { enabled: true, hotkey: "fn", sound: true }, trusted: true });
    render(<DictationSettingsRows />);
    await advance();
    expect(screen.getByText("音声入力（試験中）")).toBeTruthy();
    expect(screen.getByText(/右側に Ctrl がないキーボードでは、このキーが使えません。/)).toBeTruthy();

    fireEvent.click(screen.getByRole("switch", { name: "合図の音" }));
    expect(screen.getByRole("switch", { name: "合図の音" }).getAttribute("aria-checked")).toBe("false");
    await advance();
    expect(engine.settings.sound).toBe(false);

    engine.failSetEnabled = true;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    fireEvent.click(screen.getByRole("switch", { name: "音声入力" }));
    expect(screen.getByRole("switch", { name: "音声入力" }).getAttribute("aria-checked")).toBe("false");
    await advance();
    expect(screen.getByRole("switch", { name: "音声入力" }).getAttribute("aria-checked")).toBe("true");
    expect(called(backend, "dictation_set_active").filter((c) => c.args.active === false)).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "くわしくはプライバシーポリシー" }));
    await advance();
    expect(backend.openedUrls).toEqual(["https://quellon.app/privacy"]);
  });

  it("asks about the microphone every 3 s until it is answered, and offers the settings when it was refused", async () => {
    signIn();
    const { backend, engine } = backendWith({ settings: { enabled: true, hotkey: "right_option", sound: true }, trusted: true, mic: "denied" });
    render(<DictationSettingsRows />);
    await advance();
    expect(screen.getByText("音声入力にはマイクの許可が必要です。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "システムの設定を開く" }));
    await advance();
    expect(called(backend, "open_mic_settings")).toHaveLength(1);
    expect(called(backend, "mic_permission_status")).toHaveLength(1);
    await advance(3_000);
    expect(called(backend, "mic_permission_status")).toHaveLength(2);
    engine.mic = "authorized";
    await advance(3_000);
    expect(screen.queryByText("音声入力にはマイクの許可が必要です。")).toBeNull();
    await advance(30_000);
    expect(called(backend, "mic_permission_status")).toHaveLength(3);
  });
  it("a settings button that cannot open the settings says so on the page", async () => {
    signIn();
    const { backend } = backendWith({ settings: { enabled: true, hotkey: "right_option", sound: true }, trusted: true, mic: "denied" });
    backend.handle("open_mic_settings", () => {
      throw new Error("システムの設定を開けませんでした");
    });
    render(<DictationPage />);
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "システムの設定を開く" })[0]);
    await advance();
    expect(screen.getByRole("alert").textContent).toBe("システムの設定を開けませんでした");
  });
});

import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { called, useFakeBackend } from "../testing/harness";
import type { FakeBackend } from "../shell";

vi.mock("../account/watchSignedInUser", () => ({ useSignedInUser: () => ({ user: null, ready: true }) }));
vi.mock("../account/client", async (original) => ({
  ...(await original<typeof import("../account/client")>()),
  fetchServerFlag: async () => false,
}));

const { SettingsScreen } = await import("./SettingsScreen");

let backend: FakeBackend;
let stored: Record<string, unknown>;
let launch: boolean;

beforeEach(() => {
  stored = {
    slack_webhook_url: "https://hooks.example/old",
    default_participants: "田中",
    audio_source: "system",
    audio_retention_days: 30,
    icloud_sync_enabled: false,
  };
  launch = false;
  backend = useFakeBackend("main", {
    load_settings: () => stored,
    save_settings: (args) => {
      stored = { ...stored, ...(args.settings as object) };
      return null;
    },
    get_launch_at_login: () => launch,
    set_launch_at_login: () => {
      launch = true; // half-applied before failing: the screen must show this
      throw "登録できませんでした";
    },
    meeting_detection_supported: () => false,
    get_finish_notification: () => true,
    get_auto_title: () => true,
    get_audio_storage_info: () => ({ total_bytes: 3 * 1024 * 1024, file_count: 4 }),
    cleanup_old_audio: () => ({ deleted_count: 2, freed_bytes: 2048 }),
    list_speaker_profiles: () => [],
    take_pending_auth_link: () => null,
  });
});
afterEach(cleanup);

const screenProps = () => ({
  installUpdate: vi.fn(async () => "restarted" as const),
  installerPhase: () => "idle" as const,
});

describe("SettingsScreen", () => {
  it("lists its five sections with the first selected", () => {
    render(<SettingsScreen {...screenProps()} onBack={() => {}} />);
    const nav = screen.getByRole("navigation", { name: "設定の項目" });
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "アカウントと料金",
      "議事録の精度",
      "データの管理",
      "連携",
      "アプリ情報",
    ]);
    expect(within(nav).getByRole("button", { name: "アカウントと料金" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "‹ ホーム" })).toBeTruthy();
  });

  it("a failing switch shows what the getter answers afterwards", async () => {
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "アプリ情報" }));
    const sw = await screen.findByRole("switch", { name: "ログイン時に起動" });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(sw);
    await waitFor(() => expect(called(backend, "get_launch_at_login")).toHaveLength(2));
    await waitFor(() => expect(sw.getAttribute("aria-checked")).toBe("true"));
  });

  it("saves exactly the four keys with the footer, which shows only while dirty and for a moment after", async () => {
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "データの管理" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "30日" }).getAttribute("aria-pressed")).toBe("true"));
    expect(screen.queryByTestId("settings-footer")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "90日" }));
    expect(screen.getByText("未保存の変更があります")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "30日" }));
    expect(screen.queryByTestId("settings-footer")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "1年" }));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("保存しました");
    expect(called(backend, "save_settings")[0].args).toEqual({
      settings: {
        slack_webhook_url: "https://hooks.example/old",
        default_participants: "田中",
        audio_source: "system",
        audio_retention_days: 365,
      },
    });
    expect((screen.getByRole("button", { name: "保存" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("cleans up every recording and tells what it freed", async () => {
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "データの管理" }));
    expect((await screen.findByTestId("storage-usage")).textContent).toBe("現在の使用量: 3.0 MB (4ファイル)");
    fireEvent.click(screen.getByRole("button", { name: "古い録音を削除..." }));
    fireEvent.click(screen.getByRole("button", { name: "すべての録音" }));
    await screen.findByText("2件の録音を削除しました（2.0 KB 解放）");
    expect(called(backend, "cleanup_old_audio")[0].args).toEqual({ olderThanDays: 0 });
    expect(called(backend, "get_audio_storage_info")).toHaveLength(2);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("adds and removes default participants as chips joined with 、", async () => {
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "議事録の精度" }));
    await screen.findByText("田中");
    const input = screen.getByLabelText("デフォルト参加者");
    fireEvent.change(input, { target: { value: " 佐藤 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "鈴木" } });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(screen.queryByText("鈴木", { selector: ".chip__name" })).toBeNull();
    fireEvent.blur(input);
    expect(screen.getByText("鈴木", { selector: ".chip__name" })).toBeTruthy();
    fireEvent.keyDown(input, { key: "Backspace" });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("保存しました");
    expect((called(backend, "save_settings")[0].args.settings as Record<string, unknown>).default_participants).toBe("田中、佐藤");
  });

  it("reads its switches and lists once when it opens, however often a section is visited", async () => {
    backend.handle("meeting_detection_supported", () => true);
    backend.handle("get_meeting_detection", () => false);
    backend.handle("list_speaker_profiles", () => [{ name: "佐藤", count: 3, updatedAt: "2026-12-01T00:00:00Z", dim: 192 }]);
    backend.handle("load_dictionary", () => ({ people: {}, terms: { 議事緑: "議事録" } }));
    backend.handle("dictionary_impact", () => ({ terms: 1, corrections: 2, voices: 1, transcripts: 3, top: [], monthly: [] }));
    render(<SettingsScreen {...screenProps()} />);
    const visit = async (name: string, ready: () => Promise<unknown>) => {
      fireEvent.click(screen.getByRole("button", { name }));
      await ready();
    };
    for (let i = 0; i < 2; i++) {
      await visit("議事録の精度", async () => {
        await screen.findByText("佐藤");
        await screen.findByDisplayValue("議事緑");
        await screen.findByText("覚えた言葉");
        await waitFor(() => expect(screen.getByRole("switch", { name: "題名を自動で付ける" }).getAttribute("aria-checked")).toBe("true"));
      });
      await visit("データの管理", () => screen.findByTestId("storage-usage"));
      await visit("アプリ情報", () =>
        waitFor(() => expect(screen.getByRole("switch", { name: "会議が始まったら知らせる" }).getAttribute("aria-checked")).toBe("false")),
      );
      await visit("アカウントと料金", () =>
        waitFor(() => expect((screen.getByRole("switch", { name: "iCloud 同期" }) as HTMLButtonElement).disabled).toBe(false)),
      );
    }
    for (const cmd of [
      "get_launch_at_login",
      "meeting_detection_supported",
      "get_meeting_detection",
      "get_finish_notification",
      "get_auto_title",
      "load_settings",
      "get_audio_storage_info",
      "list_speaker_profiles",
      "load_dictionary",
      "dictionary_impact",
    ]) {
      expect([cmd, called(backend, cmd).length]).toEqual([cmd, 1]);
    }
  });

  it("a dictionary row typed but not saved is still there after a look at another section", async () => {
    backend.handle("load_dictionary", () => ({ people: {}, terms: { 議事緑: "議事録" } }));
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "議事録の精度" }));
    await screen.findByDisplayValue("議事緑");
    fireEvent.click(screen.getByRole("button", { name: "+ 追加" }));
    const wrong = screen.getAllByPlaceholderText("誤認識");
    const correct = screen.getAllByPlaceholderText("正しい用語");
    fireEvent.change(wrong[wrong.length - 1], { target: { value: "ギジロク" } });
    fireEvent.change(correct[correct.length - 1], { target: { value: "議事録" } });
    fireEvent.click(screen.getByRole("button", { name: "データの管理" }));
    await screen.findByTestId("storage-usage");
    fireEvent.click(screen.getByRole("button", { name: "議事録の精度" }));
    const pairs = () =>
      screen.getAllByPlaceholderText("誤認識").map((input, i) => [
        (input as HTMLInputElement).value,
        (screen.getAllByPlaceholderText("正しい用語")[i] as HTMLInputElement).value,
      ]);
    expect(pairs()).toEqual([
      ["議事緑", "議事録"],
      ["ギジロク", "議事録"],
    ]);
    expect(called(backend, "load_dictionary")).toHaveLength(1);
  });

  it("a switch keeps what it was turned to when its section is visited again", async () => {
    let auto = true;
    backend.handle("get_auto_title", () => auto);
    backend.handle("set_auto_title", (args) => {
      auto = args.enabled as boolean;
      return null;
    });
    render(<SettingsScreen {...screenProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "議事録の精度" }));
    const sw = () => screen.getByRole("switch", { name: "題名を自動で付ける" });
    await waitFor(() => expect(called(backend, "get_auto_title")).toHaveLength(1));
    fireEvent.click(sw());
    await waitFor(() => expect(sw().getAttribute("aria-checked")).toBe("false"));
    fireEvent.click(screen.getByRole("button", { name: "データの管理" }));
    fireEvent.click(screen.getByRole("button", { name: "議事録の精度" }));
    expect(sw().getAttribute("aria-checked")).toBe("false");
    expect(called(backend, "get_auto_title")).toHaveLength(1);
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Root, selectRootView, type RootView } from "./root";
import { FakeBackend, installTransport } from "./shell";
import { LoopbackTransport, SecretlessTransport } from "./shell/loopback";
import { NativeTransport, type NativeHost } from "./shell/native";
import { answeringSocket, ScriptedSocket } from "./shell/testSocket";
import { replacedText } from "./shell/transport";

afterEach(cleanup);

const unreadable = (): string => {
  throw new Error("no label");
};

describe("selectRootView", () => {
  const cases: [hash: string, label: string | null, view: RootView][] = [
    ["", "main", "main"],
    ["", "mini-recording", "mini"],
    ["", "meeting-prompt", "prompt"],
    ["", "dictation-overlay", "dictation"],
    ["", "settings", "main"],
    ["", "Mini-Recording", "main"],
    ["", "constructor", "main"],
    ["", null, "main"],
    ["#mini-recording", "main", "mini"],
    ["#meeting-prompt", "main", "prompt"],
    // the fragment wins over the label
    ["#mini-recording", "dictation-overlay", "mini"],
    ["#meeting-prompt", "mini-recording", "prompt"],
    ["#mini-recording", null, "mini"],
    ["#dictation-overlay", "main", "main"],
    ["#other", "meeting-prompt", "prompt"],
  ];
  it.each(cases)("fragment %j, label %j -> %s", (hash, label, view) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(selectRootView(hash, label === null ? unreadable : () => label)).toBe(view);
  });

  it("logs a warning when the label cannot be read", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    selectRootView("", unreadable);
    expect(warn).toHaveBeenCalledOnce();
  });

  it("does not read the label when the fragment decides", () => {
    const readLabel = vi.fn(() => "main");
    selectRootView("#meeting-prompt", readLabel);
    expect(readLabel).not.toHaveBeenCalled();
  });
});

describe("Root", () => {
  it.each<RootView>(["main", "mini", "prompt", "dictation"])("renders the %s view", (view) => {
    installTransport(new FakeBackend().connect("main"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { container } = render(<Root view={view} />);
    expect(container.querySelector(`[data-view="${view}"]`)).not.toBeNull();
  });

  it("the main view reads the settings, the data folder, the meetings and the projects once when it starts", async () => {
    const backend = new FakeBackend({
      load_settings: () => ({ audio_source: "system" }),
      get_data_dir: () => "/data",
    });
    installTransport(backend.connect("main"));
    render(<Root view="main" />);
    // (The account upkeep asks its own questions beside these; the iPhone
    // intake reads the settings once more for its iCloud switch.)
    const store = ["get_data_dir", "load_folders", "load_meetings", "load_settings", "load_settings"];
    const storeCalls = () => backend.calls.filter((c) => store.includes(c.cmd));
    await waitFor(() => expect(storeCalls()).toHaveLength(5));
    expect(storeCalls().map((c) => c.cmd).sort()).toEqual(store);
    expect(storeCalls().every((c) => c.window === "main" && Object.keys(c.args).length === 0)).toBe(true);
  });
});

describe("a page that cannot reach the program", () => {
  /** A bridge page whose secret is refused from the first call on. */
  function refusedPage() {
    const t = new LoopbackTransport({
      origin: "http://127.0.0.1:5",
      secret: "stale",
      label: "main",
      WebSocket: answeringSocket({}, () => "missing or wrong secret"),
    });
    installTransport(t);
    return t;
  }

  it("without a secret shows only the line that says to open the address again", () => {
    installTransport(new SecretlessTransport("main"));
    const { container } = render(<Root view="main" />);
    expect(screen.getByRole("alert").textContent).toBe("Quellon が表示したアドレスを開き直してください。");
    expect(container.querySelector('[data-view="main"]')).toBeNull();
  });

  it("whose secret is refused replaces the view with that line", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    refusedPage();
    const { container } = render(<Root view="main" />);
    await screen.findByRole("alert");
    expect(container.querySelector('[data-view="main"]')).toBeNull();
    expect(container.textContent).toBe("Quellon が表示したアドレスを開き直してください。");
  });
});

describe("a tab for a window the program has not opened", () => {
  beforeEach(() => {
    ScriptedSocket.all = [];
  });

  it.each<[string, RootView]>([
    ["mini-recording", "mini"],
    ["meeting-prompt", "prompt"],
    ["dictation-overlay", "dictation"],
  ])("?window=%s says the window is not open, and the program runs none of its calls", async (label, view) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const ran: string[] = [];
    const commands = new Proxy({} as Record<string, () => unknown>, {
      get: (_target, cmd) => () => {
        ran.push(String(cmd));
        return null;
      },
    });
    installTransport(
      new LoopbackTransport({
        origin: "http://127.0.0.1:5",
        secret: "s",
        label,
        WebSocket: answeringSocket(commands, (hello) => (hello.window === label ? "unknown window" : null)),
      }),
    );
    const { container } = render(<Root view={view} />);
    const panel = await screen.findByRole("region", { name: "このウィンドウは開いていません。" });
    expect(panel.textContent).toContain("このタブは閉じてかまいません。");
    expect(container.querySelector(`[data-view="${view}"]`)).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
    // Nothing goes out behind the hello, before or after the window is known
    // not to be open: no call on its socket, no other socket, nothing run.
    await new Promise((r) => setTimeout(r, 20));
    expect([ScriptedSocket.all.length, ScriptedSocket.all[0].calls(), ran]).toEqual([1, [], []]);
  });
});

describe("a page that another page of its window replaced", () => {
  const reload = vi.fn();
  beforeEach(() => {
    ScriptedSocket.all = [];
    reload.mockReset();
    vi.stubGlobal("location", { ...window.location, reload });
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each<[string, () => () => Promise<void> | void, string, string]>([
    [
      "a browser tab, whose socket the bridge closes as replaced",
      () => {
        installTransport(new LoopbackTransport({ origin: "http://127.0.0.1:5", secret: "s", label: "main", WebSocket: ScriptedSocket }));
        return async () => {
          ScriptedSocket.last().accept();
          // The page's listeners are in place before the other page takes the window.
          await new Promise((r) => setTimeout(r, 0));
          ScriptedSocket.last().serverClose(4001, replacedText);
        };
      },
      "このタブで使う",
      "同じ議事録を両方から書き換えないよう、このタブは止めています。",
    ],
    [
      "the desktop window, which a browser tab took over",
      () => {
        const host: NativeHost = { webkit: { messageHandlers: { ipc: { postMessage: () => {} } } } };
        installTransport(new NativeTransport(host, "main"));
        return () => host.__quellon_replaced!();
      },
      "このウィンドウで使う",
      "同じ議事録を両方から書き換えないよう、このウィンドウは止めています。",
    ],
  ])("%s gives its view up for the panel, whose button loads the page again", async (_what, install, button, note) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const replace = install();
    const { container } = render(<Root view="main" />);
    expect(container.querySelector('[data-view="main"]')).not.toBeNull();
    await act(async () => await replace());
    const panel = await screen.findByRole("region", { name: "Quellon は別のタブで開いています。" });
    expect(container.querySelector('[data-view="main"]')).toBeNull();
    expect(panel.textContent).toContain(note);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(reload).toHaveBeenCalledOnce();
  });
});

describe("the main view's frame", () => {
  it("draws the title bar and the sidebar with the stored projects", async () => {
    const backend = new FakeBackend({
      load_settings: () => ({}),
      get_data_dir: () => "/data",
      load_meetings: () => [{ id: "1", folderId: "f1", date: "2026-12-01" }],
      load_folders: () => [{ id: "f1", name: "営業" }],
    });
    installTransport(backend.connect("main"));
    render(<Root view="main" />);
    expect(screen.getByText("Quellon", { selector: ".app-titlebar__name" })).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: /営業/ })).toBeTruthy());
    expect(screen.getByRole("button", { name: "ホーム" }).getAttribute("aria-current")).toBe("page");
  });
});

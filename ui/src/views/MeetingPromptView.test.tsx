import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { advance, called, fakeTimers, sent, useFakeBackend } from "../testing/harness";
import { MeetingPromptView } from "./MeetingPromptView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function mount(prompt: unknown) {
  fakeTimers();
  const backend = useFakeBackend("meeting-prompt", {
    get_meeting_prompt: () => prompt,
    log_meeting_prompt_event: () => null,
  });
  render(<MeetingPromptView />);
  return backend;
}

const logged = (backend: ReturnType<typeof mount>) =>
  called(backend, "log_meeting_prompt_event").map((c) => c.args);
const barWidth = () => parseFloat(screen.getByTestId("prompt-hold").style.width);

describe("MeetingPromptView", () => {
  it("uses the defaults without prompt information and times out after 30 s", async () => {
    const backend = mount(null);
    await advance();
    expect(screen.getByText("会議 で会議が始まったようです")).toBeTruthy();
    expect(screen.getByText("録音しますか？")).toBeTruthy();
    await advance(15_000);
    expect(barWidth()).toBeCloseTo(50, 0);
    await advance(14_900);
    expect(backend.windows.get("meeting-prompt")?.closed).toBe(false);
    await advance(200);
    expect(logged(backend)).toEqual([{ kind: "prompt_timeout", detail: "" }]);
    expect(backend.windows.get("meeting-prompt")?.closed).toBe(true);
  });

  it("fills missing fields from the defaults, words a later attempt, and holds at least 5 s", async () => {
    const backend = mount({ service: "Zoom", attempt: 2, holdSecs: 2 });
    await advance();
    expect(screen.getByText("Zoom の会議がまだ録音されていません")).toBeTruthy();
    await advance(4800);
    expect(backend.windows.get("meeting-prompt")?.closed).toBe(false);
    await advance(300);
    expect(backend.windows.get("meeting-prompt")?.closed).toBe(true);
  });

  it("keeps the default service when only the attempt is given", async () => {
    mount({ attempt: 3 });
    await advance();
    expect(screen.getByText("会議 の会議がまだ録音されていません")).toBeTruthy();
  });

  it("records once however often it is pressed, and closes without a close log", async () => {
    const backend = mount({ service: "Meet", attempt: 2, holdSecs: 30 });
    await advance();
    const record = screen.getByRole("button", { name: "録音する" });
    fireEvent.click(record);
    fireEvent.click(record);
    await advance();
    expect(sent(backend, "meeting-prompt")).toEqual([["tray-action", "start_system"]]);
    expect(logged(backend)).toEqual([{ kind: "prompt_click", detail: "Meet#2" }]);
    expect(backend.windows.get("meeting-prompt")?.closed).toBe(true);
    await advance(40_000);
    expect(logged(backend)).toHaveLength(1);
  });

  it("closes on 閉じる with a close log, once", async () => {
    const backend = mount(null);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    await advance(31_000);
    expect(logged(backend)).toEqual([{ kind: "prompt_close", detail: "" }]);
    expect(sent(backend, "meeting-prompt")).toEqual([]);
  });
});

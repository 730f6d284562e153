import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MeetingData } from "../rules/types";
import { CalendarView } from "./CalendarView";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const at = (mo: number, d: number, h: number, mi = 0) => new Date(2025, mo - 1, d, h, mi).getTime();
const timed = (title: string, start: number, duration = "30:00", extra: Partial<MeetingData> = {}): MeetingData => ({
  id: String(start),
  title,
  date: new Date(start).toISOString(),
  duration,
  status: "done",
  ...extra,
});

describe("CalendarView", () => {
  it("month: six weeks from Monday, three meetings a day and +n, titles and dots; steps across the year", () => {
    vi.useFakeTimers({ now: at(6, 10, 12), toFake: ["Date"] });
    const onSelectMeeting = vi.fn();
    const meetings = [
      timed("朝会", at(6, 3, 9)),
      timed("", at(6, 3, 10)),
      timed("2025/6/3 11:00", at(6, 3, 11), "30:00", { status: "transcribing" }),
      timed("夕会", at(6, 3, 17), "30:00", { status: "error" }),
      timed("もう一件", at(6, 3, 18)),
    ];
    render(<CalendarView meetings={meetings} onSelectMeeting={onSelectMeeting} />);
    expect(screen.getByRole("heading", { name: "2025年6月" })).toBeTruthy();
    const cells = screen.getAllByRole("gridcell");
    expect(cells).toHaveLength(42);
    expect(cells[0].getAttribute("data-day")).toBe("2025-5-26");
    expect(cells[0].className).toContain("is-outside");
    expect(document.querySelector(".cal-cell.is-today")?.getAttribute("data-day")).toBe("2025-6-10");
    const june3 = document.querySelector('[data-day="2025-6-3"]') as HTMLElement;
    expect(Array.from(june3.querySelectorAll(".cal-entry")).map((e) => e.getAttribute("title"))).toEqual([
      "朝会",
      "無題の録音",
      "2025/6/3 11:00",
    ]);
    expect(june3.querySelector(".cal-dot--active")).toBeTruthy();
    expect(within(june3).getByText("+2")).toBeTruthy();
    fireEvent.click(within(june3).getByTitle("朝会"));
    expect(onSelectMeeting).toHaveBeenCalledWith(String(at(6, 3, 9)));

    for (let i = 0; i < 7; i++) fireEvent.click(screen.getByRole("button", { name: "次の月" }));
    expect(screen.getByRole("heading", { name: "2026年1月" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "今日" }));
    expect(screen.getByRole("heading", { name: "2025年6月" })).toBeTruthy();
  });

  it("week: lanes, all-day row, hour range and the now line in today's column", () => {
    vi.useFakeTimers({ now: at(6, 10, 12, 30), toFake: ["Date"] });
    const meetings = [
      timed("A", at(6, 10, 10), "1:00:00"),
      timed("B", at(6, 10, 10, 30), "15:00"),
      timed("C", at(6, 11, 7, 30), "30:00"),
      { id: "d", title: "終日の件", date: "2025-06-12", duration: "", status: "pending" },
    ];
    render(<CalendarView meetings={meetings} onSelectMeeting={() => {}} />);
    fireEvent.click(screen.getByRole("tab", { name: "週" }));
    expect(screen.getByRole("heading", { name: "2025年6月9日 – 15日" })).toBeTruthy();
    expect(screen.getByText("終日")).toBeTruthy();
    const hours = Array.from(document.querySelectorAll(".cal-week__hour")).map((h) => h.textContent);
    expect(hours[0]).toBe("");
    expect(hours[1]).toBe("8:00");
    expect(hours.at(-1)).toBe("19:00");
    const a = screen.getByTitle("A (10:00〜)");
    const b = screen.getByTitle("B (10:30〜)");
    expect([a.dataset.lane, b.dataset.lane]).toEqual(["0", "1"]);
    expect(a.style.width).toBe("calc(50% - 3px)");
    expect(within(a).getByText("10:00 · 1:00:00")).toBeTruthy();
    const today = document.querySelector(".cal-week__column.is-today") as HTMLElement;
    expect(today.querySelector(".cal-week__now")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "次の週" }));
    expect(screen.getByText("この週の録音はありません")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "今週" }));
    expect(screen.getByTitle("A (10:00〜)")).toBeTruthy();
  });
});

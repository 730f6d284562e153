// The meetings by the time they were recorded: a month grid (six weeks from
// Monday) and a week of hour lanes with a line at the current time.
import { useEffect, useMemo, useState } from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "../icons";
import { localMidnight } from "../lists/meetingRules";
import type { MeetingData } from "../rules/types";
import {
  addDays,
  blockBox,
  blockTimeText,
  blockTooltip,
  calendarTitle,
  cellEntries,
  dotKind,
  HOUR_PX,
  meetingsByDay,
  mondayOf,
  monthGrid,
  stepMonth,
  weekLayout,
  weekRangeLabel,
} from "./calendarRules";
import "./calendar.css";

export interface CalendarViewProps {
  meetings: readonly MeetingData[];
  onSelectMeeting: (id: string) => void;
}

const WEEK_HEAD = "月火水木金土日";

/** The current time, refreshed every minute (for today and the now line). */
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function NavButtons({ prev, next, today, todayLabel, onPrev, onNext, onToday }: {
  prev: string;
  next: string;
  today: boolean;
  todayLabel: string;
  onPrev: () => void;
  onNext: () => void;
  onToday: () => void;
}) {
  return (
    <div className="cal-nav">
      <button type="button" className="icon-btn" aria-label={prev} title={prev} onClick={onPrev}>
        <ChevronLeftIcon width={16} height={16} />
      </button>
      <button type="button" className="icon-btn" aria-label={next} title={next} onClick={onNext}>
        <ChevronRightIcon width={16} height={16} />
      </button>
      <button type="button" className="btn btn--secondary cal-nav__today" aria-current={today ? "date" : undefined} onClick={onToday}>
        {todayLabel}
      </button>
    </div>
  );
}

function MonthView({ meetings, onSelectMeeting, now }: CalendarViewProps & { now: number }) {
  const current = new Date(now);
  const [shown, setShown] = useState({ year: current.getFullYear(), month0: current.getMonth() });
  const byDay = useMemo(() => meetingsByDay(meetings), [meetings]);
  const days = monthGrid(shown.year, shown.month0);
  const today = localMidnight(now);
  const isCurrent = shown.year === current.getFullYear() && shown.month0 === current.getMonth();
  return (
    <>
      <div className="cal-toolbar">
        <h2 className="cal-toolbar__label">
          {shown.year}年{shown.month0 + 1}月
        </h2>
        <NavButtons
          prev="前の月"
          next="次の月"
          today={isCurrent}
          todayLabel="今日"
          onPrev={() => setShown((s) => stepMonth(s, -1))}
          onNext={() => setShown((s) => stepMonth(s, 1))}
          onToday={() => setShown({ year: current.getFullYear(), month0: current.getMonth() })}
        />
      </div>
      <div className="cal-month" role="grid" aria-label={`${shown.year}年${shown.month0 + 1}月`}>
        <div className="cal-month__head" role="row">
          {[...WEEK_HEAD].map((w) => (
            <div key={w} role="columnheader" className="cal-month__weekday">
              {w}
            </div>
          ))}
        </div>
        <div className="cal-month__body">
          {days.map((day) => {
            const d = new Date(day);
            const { shown: entries, more } = cellEntries(byDay.get(day));
            const outside = d.getMonth() !== shown.month0;
            return (
              <div
                key={day}
                role="gridcell"
                className={`cal-cell${outside ? " is-outside" : ""}${day === today ? " is-today" : ""}`}
                data-day={`${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`}
              >
                <span className="cal-cell__num">{d.getDate()}</span>
                {entries.map(({ meeting }) => {
                  const title = calendarTitle(meeting.title);
                  const dot = dotKind(meeting.status);
                  return (
                    <button
                      key={meeting.id}
                      type="button"
                      className="cal-entry"
                      title={title}
                      data-meeting-id={meeting.id}
                      onClick={() => onSelectMeeting(meeting.id)}
                    >
                      <span className={`cal-dot cal-dot--${dot}${dot === "active" ? " animate-dot-pulse" : ""}`} aria-hidden="true" />
                      <span className="cal-entry__title">{title}</span>
                    </button>
                  );
                })}
                {more > 0 ? <span className="cal-cell__more">+{more}</span> : null}
              </div>
            );
          })}
        </div>
      </div>
    </>
  );
}

function WeekView({ meetings, onSelectMeeting, now }: CalendarViewProps & { now: number }) {
  const thisWeek = mondayOf(now);
  const [monday, setMonday] = useState(thisWeek);
  const layout = useMemo(() => weekLayout(meetings, monday), [meetings, monday]);
  const today = localMidnight(now);
  const hours = Array.from({ length: layout.lastHour - layout.firstHour }, (_, i) => layout.firstHour + i);
  const days = Array.from({ length: 7 }, (_, i) => addDays(monday, i));
  const nowHours = (now - today) / 3_600_000;
  const showNow = nowHours >= layout.firstHour && nowHours <= layout.lastHour;
  const hasAllDay = layout.allDay.some((d) => d.length > 0);
  return (
    <>
      <div className="cal-toolbar">
        <h2 className="cal-toolbar__label">{weekRangeLabel(monday)}</h2>
        <NavButtons
          prev="前の週"
          next="次の週"
          today={monday === thisWeek}
          todayLabel="今週"
          onPrev={() => setMonday((m) => addDays(m, -7))}
          onNext={() => setMonday((m) => addDays(m, 7))}
          onToday={() => setMonday(thisWeek)}
        />
      </div>
      {layout.empty ? (
        <p className="cal-week__empty">この週の録音はありません</p>
      ) : (
        <div className="cal-week">
          <div className="cal-week__row cal-week__days">
            <div className="cal-week__gutter" />
            {days.map((day, i) => (
              <div key={day} className={`cal-week__day${day === today ? " is-today" : ""}`}>
                <span className="cal-week__weekday">{WEEK_HEAD[i]}</span>
                <span className="cal-week__date">{new Date(day).getDate()}</span>
              </div>
            ))}
          </div>
          {hasAllDay ? (
            <div className="cal-week__row cal-week__allday">
              <div className="cal-week__gutter cal-week__allday-label">終日</div>
              {layout.allDay.map((list, i) => (
                <div key={i} className="cal-week__allday-cell">
                  {list.map((m) => (
                    <button
                      key={m.id}
                      type="button"
                      className={`cal-block cal-block--${m.status === "error" ? "error" : m.status === "pending" ? "pending" : "accent"} cal-block--allday`}
                      title={calendarTitle(m.title)}
                      data-meeting-id={m.id}
                      onClick={() => onSelectMeeting(m.id)}
                    >
                      <span className="cal-block__title">{calendarTitle(m.title)}</span>
                    </button>
                  ))}
                </div>
              ))}
            </div>
          ) : null}
          <div className="cal-week__row cal-week__grid" style={{ height: hours.length * HOUR_PX }}>
            <div className="cal-week__gutter cal-week__hours">
              {hours.map((h, i) => (
                <span key={h} className="cal-week__hour" style={{ top: i * HOUR_PX }}>
                  {i === 0 ? "" : `${h}:00`}
                </span>
              ))}
            </div>
            {days.map((day, dayIndex) => (
              <div key={day} className={`cal-week__column${day === today ? " is-today" : ""}`}>
                {hours.map((h, i) => (
                  <div key={h} className="cal-week__line" style={{ top: i * HOUR_PX }} />
                ))}
                {layout.blocks
                  .filter((b) => b.dayIndex === dayIndex)
                  .map((b) => {
                    const box = blockBox(b, monday, layout.firstHour, layout.lastHour);
                    const tint = b.meeting.status === "error" ? "error" : b.meeting.status === "pending" ? "pending" : "accent";
                    return (
                      <button
                        key={b.meeting.id}
                        type="button"
                        className={`cal-block cal-block--${tint}${box.height < 34 ? " is-short" : ""}`}
                        style={box}
                        title={blockTooltip(b)}
                        data-meeting-id={b.meeting.id}
                        data-lane={b.lane}
                        onClick={() => onSelectMeeting(b.meeting.id)}
                      >
                        <span className="cal-block__title">{calendarTitle(b.meeting.title)}</span>
                        <span className="cal-block__time">{blockTimeText(b)}</span>
                      </button>
                    );
                  })}
                {day === today && showNow ? (
                  <div className="cal-week__now" style={{ top: (nowHours - layout.firstHour) * HOUR_PX }} aria-hidden="true" />
                ) : null}
              </div>
            ))}
          </div>
        </div>
      )}
    </>
  );
}

export function CalendarView({ meetings, onSelectMeeting }: CalendarViewProps) {
  const [mode, setMode] = useState<"month" | "week">("month");
  const now = useNow();
  return (
    <div className="calendar-view" data-testid="calendar-view">
      <div className="calendar-view__scroll">
        <header className="calendar-view__head">
          <div>
            <h1 className="view-title">カレンダー</h1>
            <p className="view-lead">録音した議事録を、いつ録ったかで振り返れます</p>
          </div>
          <div className="segments cal-switch" role="tablist" aria-label="表示">
            {(["month", "week"] as const).map((k) => (
              <button
                key={k}
                type="button"
                role="tab"
                aria-selected={mode === k}
                className={`segments__option cal-switch__option${mode === k ? " is-selected" : ""}`}
                onClick={() => setMode(k)}
              >
                {k === "month" ? "月" : "週"}
              </button>
            ))}
          </div>
        </header>
        {mode === "month" ? (
          <MonthView meetings={meetings} onSelectMeeting={onSelectMeeting} now={now} />
        ) : (
          <WeekView meetings={meetings} onSelectMeeting={onSelectMeeting} now={now} />
        )}
      </div>
    </div>
  );
}

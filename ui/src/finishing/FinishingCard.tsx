// The card that walks a finished meeting's last steps: name the speakers, put
// one misrecognised word into the dictionary, tick one promise. A step done
// is struck through for a moment before it goes; once every step shown has
// gone, the card stays away for this meeting.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CheckIcon, CloseIcon } from "../icons";
import { loadDictionary } from "../dictionary/api";
import { requestNaming } from "../naming/openRequests";
import { useRecordingUrl, useSpeakerSamples } from "../naming/ParticipantChips";
import { firstUnnamed, unnamedCount as countUnnamed } from "../naming/rules";
import { parseActionItems } from "../rules/actionItems";
import type { MeetingData } from "../rules/types";
import {
  addDismissed,
  dictionaryIsEmpty,
  isSwitchedOff,
  presentSteps,
  readDismissed,
  STEP_ORDER,
  switchOff,
  type StepId,
} from "./rules";
import "./finishing.css";

const FADE_MS = 900;
const POLL_MS = 4000;
const POLL_LIMIT_MS = 10 * 60 * 1000;

export interface FinishingStepsProps {
  meetingId: string;
  unnamedCount: number;
  canListen: boolean;
  actionCount: number;
  anyActionChecked: boolean;
  doneMeetingsCount: number;
  onNames: () => void;
  onDict: () => void;
  onPromise: () => void;
}

/** The card itself, from the facts the meeting detail knows. */
export function FinishingSteps(props: FinishingStepsProps) {
  const { meetingId } = props;
  const [dictEmpty, setDictEmpty] = useState<boolean | null>(null);
  const [polling, setPolling] = useState(false);
  const [dismissed, setDismissed] = useState(() => readDismissed().includes(meetingId));
  const [off, setOff] = useState(isSwitchedOff);
  const [fading, setFading] = useState<StepId[]>([]);

  // The dictionary is asked afresh for each meeting shown.
  useEffect(() => {
    let live = true;
    setDictEmpty(null);
    setPolling(false);
    setDismissed(readDismissed().includes(meetingId));
    setFading([]);
    loadDictionary().then(
      (d) => live && setDictEmpty(dictionaryIsEmpty(d)),
      () => live && setDictEmpty(null),
    );
    return () => {
      live = false;
    };
  }, [meetingId]);

  // After the dictionary button: look again every few seconds until a word is
  // in, for ten minutes at most, and not once the card is dismissed.
  useEffect(() => {
    if (!polling || dismissed || dictEmpty === false) return;
    let live = true;
    const timer = setInterval(() => {
      loadDictionary().then(
        (d) => live && !dictionaryIsEmpty(d) && setDictEmpty(false),
        () => {},
      );
    }, POLL_MS);
    const limit = setTimeout(() => live && setPolling(false), POLL_LIMIT_MS);
    return () => {
      live = false;
      clearInterval(timer);
      clearTimeout(limit);
    };
  }, [polling, dismissed, dictEmpty]);

  const present = presentSteps({
    unnamedCount: props.unnamedCount,
    dictionaryEmpty: dictEmpty,
    actionCount: props.actionCount,
    anyActionChecked: props.anyActionChecked,
    doneMeetingsCount: props.doneMeetingsCount,
  });
  const presentKey = present.join(",");

  // Steps that were shown and are no longer present linger, struck through.
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const shown = useRef<{ meetingId: string; steps: StepId[]; ever: boolean }>({ meetingId, steps: [], ever: false });
  useEffect(() => {
    const now = presentKey === "" ? [] : (presentKey.split(",") as StepId[]);
    const prev = shown.current.meetingId === meetingId ? shown.current : { meetingId, steps: [], ever: false };
    const gone = prev.steps.filter((s) => !now.includes(s));
    shown.current = { meetingId, steps: now, ever: prev.ever || now.length > 0 };
    if (gone.length === 0) return;
    setFading((f) => [...f.filter((s) => !gone.includes(s)), ...gone]);
    timers.current.push(setTimeout(() => setFading((f) => f.filter((s) => !gone.includes(s))), FADE_MS));
  }, [presentKey, meetingId]);

  // A struck-through names step keeps the count it last showed.
  const lastUnnamed = useRef(props.unnamedCount);
  if (props.unnamedCount > 0) lastUnnamed.current = props.unnamedCount;

  // Steps gone in this very render fade too, before the effect records them.
  const justGone = shown.current.meetingId === meetingId ? shown.current.steps.filter((s) => !present.includes(s)) : [];
  const visibleFading = [...new Set([...fading, ...justGone])].filter((s) => !present.includes(s));
  useEffect(() => {
    if (dismissed || off) return;
    if (present.length === 0 && visibleFading.length === 0 && shown.current.ever) {
      addDismissed(meetingId);
      setDismissed(true);
    }
  }, [present.length, visibleFading.length, dismissed, off, meetingId]);

  if (off || dismissed) return null;
  const steps = STEP_ORDER.filter((s) => present.includes(s) || visibleFading.includes(s));
  if (steps.length === 0) return null;

  const dismiss = () => {
    addDismissed(meetingId);
    setDismissed(true);
  };

  const row = (step: StepId) => {
    const done = !present.includes(step);
    let text = "";
    let button = "";
    let action = () => {};
    if (step === "names") {
      text = `${lastUnnamed.current} 人の名前がまだありません`;
      button = props.canListen ? "声を聞いて付ける" : "話した言葉から付ける";
      action = props.onNames;
    } else if (step === "dict") {
      text = "よく間違う言葉を 1 つ辞書に入れる";
      button = "文字起こしを開く";
      action = () => {
        setPolling(true);
        props.onDict();
      };
    } else {
      text = "約束を 1 つチェックしてみる";
      button = "アクションアイテムへ";
      action = props.onPromise;
    }
    return (
      <li key={step} className={`finishing-step${done ? " is-done" : ""}`} data-step={step}>
        <div className="finishing-step__main">
          <span className="finishing-step__mark" aria-hidden>
            {done && <CheckIcon width={10} height={10} />}
          </span>
          <span className="finishing-step__text">{text}</span>
          {!done && (
            <button type="button" className="finishing-step__button" onClick={action}>
              {button}
            </button>
          )}
        </div>
        {step === "dict" && polling && !done && (
          <p className="finishing-step__hint">
            文字起こしの行をクリックして直すと、辞書に登録するかを聞かれます。登録した言葉は、次の録音から自動で直ります。
          </p>
        )}
      </li>
    );
  };

  return (
    <section className="finishing-card" aria-label="議事録の仕上げ" data-finishing-card={meetingId}>
      <div className="finishing-card__head">
        <h3 className="finishing-card__title">仕上げると、次の議事録がもっと読みやすくなります</h3>
        <button type="button" className="icon-btn finishing-card__close" aria-label="閉じる" title="閉じる" onClick={dismiss}>
          <CloseIcon width={12} height={12} />
        </button>
      </div>
      <ul className="stack-list finishing-card__steps">{steps.map(row)}</ul>
      <button
        type="button"
        className="finishing-card__off"
        onClick={() => {
          switchOff();
          setOff(true);
        }}
      >
        今後この案内を出さない
      </button>
    </section>
  );
}

export interface FinishingCardProps {
  meeting: MeetingData;
  /** How many of the window's meetings are done. */
  doneMeetingsCount: number;
  /** Opens the transcript for correcting a word (the detail's tabs). */
  onDict?: () => void;
  /** Shows the action items (the detail's tabs). */
  onPromise?: () => void;
}

export function FinishingCard({ meeting, doneMeetingsCount, onDict, onPromise }: FinishingCardProps) {
  const audioUrl = useRecordingUrl(meeting);
  const samples = useSpeakerSamples(meeting);
  const participants = useMemo(() => meeting.participants ?? [], [meeting.participants]);
  const actions = useMemo(() => parseActionItems(meeting.summaryMarkdown ?? "").items, [meeting.summaryMarkdown]);
  const canListen = !!audioUrl && Object.values(samples).some((spans) => Array.isArray(spans) && spans.length > 0);

  const onNames = useCallback(() => {
    const chips = document.querySelector("[data-participant-chips]");
    chips?.scrollIntoView?.({ behavior: "smooth", block: "center" });
    const first = firstUnnamed(participants);
    if (first) requestNaming(meeting.id, first.id);
  }, [participants, meeting.id]);

  return (
    <FinishingSteps
      meetingId={meeting.id}
      unnamedCount={countUnnamed(participants)}
      canListen={canListen}
      actionCount={actions.length}
      anyActionChecked={actions.some((a) => a.checked)}
      doneMeetingsCount={doneMeetingsCount}
      onNames={onNames}
      onDict={onDict ?? (() => {})}
      onPromise={onPromise ?? (() => {})}
    />
  );
}

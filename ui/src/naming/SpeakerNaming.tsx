// The speakers of a meeting as chips, and the popover that names one: listen
// to the speaker (or read what they said), pick a registered or past name, or
// type a new one. Giving a name another speaker already has asks first
// whether the two are the same person.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { isComposing } from "../components/ime";
import { CloseIcon } from "../icons";
import { isSpeakerLabel, trimWhiteSpace } from "../rules/speakerLabel";
import type { ParticipantData } from "../rules/types";
import * as api from "./api";
import { NameList, useNameCandidates } from "./NameList";
import type { OpenRequest } from "./openRequests";
import { findNameCollision } from "./rules";
import { SameSpeakerQuestion, type Question } from "./SameSpeakerQuestion";
import { SpeakerListening, SpeakerSpoken } from "./SpeakerClues";
import { samplesOf, useClipPlayback } from "./useClipPlayback";
import "./naming.css";

export type NamingSource = "typed" | "self" | "candidate" | "list" | "past" | "loose";

export interface SpeakerNamingProps {
  participants: ParticipantData[];
  onUpdate: (id: string, name: string) => void;
  onRemove: (id: string) => void;
  /** The recording's asset address, or null when it cannot be played here. */
  audioUrl: string | null;
  audioPath?: string | null;
  speakerSamples: api.SpeakerSamples;
  headerAction?: ReactNode;
  canRediarize: boolean;
  openRequest?: OpenRequest | null;
  /** The transcript text for quotes; null while it is not loaded. */
  transcript: string | null;
  onNeedTranscript: (need: boolean) => void;
  noAudioNote?: string;
}


function chipTitle(p: ParticipantData): string {
  if (p.noName) return "名前を付けない話者 (クリックで名前を付けられます)";
  if (p.originalName !== undefined && p.originalName !== p.name) return `元の表記: ${p.originalName}`;
  return "クリックで名前を設定";
}

export function SpeakerNaming(props: SpeakerNamingProps) {
  const { participants, audioUrl, speakerSamples, transcript, onNeedTranscript } = props;
  const audioPath = audioUrl ? (props.audioPath ?? null) : null;
  const [openId, setOpenId] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [question, setQuestion] = useState<Question | null>(null);
  const names = useNameCandidates();
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const questionRef = useRef<HTMLDivElement>(null);
  const playback = useClipPlayback(audioUrl, audioPath, speakerSamples);
  const { stopPlayback } = playback;

  // ---- opening and closing ----
  const close = useCallback(() => {
    stopPlayback();
    setOpenId(null);
    setQuestion(null);
  }, [stopPlayback]);

  const loadNames = names.load;
  const open = useCallback(
    (p: ParticipantData) => {
      stopPlayback();
      setQuestion(null);
      setOpenId(p.id);
      setInput(isSpeakerLabel(p.name) ? "" : p.name);
      loadNames();
    },
    [stopPlayback, loadNames],
  );

  const lastNonce = useRef<number | null>(null);
  useEffect(() => {
    const req = props.openRequest;
    if (!req || req.nonce === lastNonce.current) return;
    lastNonce.current = req.nonce;
    const p = participants.find((x) => x.id === req.id);
    if (p) open(p);
  }, [props.openRequest, participants, open]);

  useEffect(() => {
    if (!openId) return;
    const onDown = (e: MouseEvent) => {
      if (rootRef.current?.contains(e.target as Node)) return;
      close();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [openId, close]);

  // The question is about names that may have changed under it.
  const signature = useMemo(
    () =>
      JSON.stringify([participants.map((p) => [p.id, p.name, p.originalName]), speakerSamples]),
    [participants, speakerSamples],
  );
  const lastSignature = useRef(signature);
  useEffect(() => {
    if (lastSignature.current === signature) return;
    lastSignature.current = signature;
    setQuestion(null);
  }, [signature]);

  const current = participants.find((p) => p.id === openId);
  useEffect(() => {
    if (openId && !current) close();
  }, [openId, current, close]);

  const canListenTo = (p: ParticipantData | undefined) => !!audioUrl && samplesOf(speakerSamples, p).length > 0;
  const other = question ? participants.find((p) => p.id === question.otherId) : undefined;
  const needTranscript =
    !!current && (question ? !canListenTo(current) || !canListenTo(other) : !canListenTo(current));
  useEffect(() => {
    onNeedTranscript(needTranscript);
  }, [needTranscript, onNeedTranscript]);
  const needRef = useRef(onNeedTranscript);
  needRef.current = onNeedTranscript;
  useEffect(() => () => needRef.current(false), []);

  useEffect(() => {
    if (question) questionRef.current?.focus();
    else if (openId) inputRef.current?.focus();
  }, [question, openId]);

  // ---- choosing ----
  const commit = (p: ParticipantData, name: string, source: NamingSource) => {
    const detail = {
      source,
      wasSuggested: !!p.suggestedName,
      acceptedSuggestion: p.suggestedName !== undefined && name === p.suggestedName,
      listened: playback.listened.current.has(p.id),
      candidate: (p.ambiguousCandidates ?? []).indexOf(name),
    };
    api.logNamingEvent("named", JSON.stringify(detail)).catch(() => {});
    props.onUpdate(p.id, name);
    close();
  };

  const choose = (raw: string, source: NamingSource) => {
    if (!current) return;
    const name = trimWhiteSpace(raw);
    if (name === "" || name === current.name) {
      close();
      return;
    }
    const clash = findNameCollision(participants, current.id, name);
    if (clash) {
      stopPlayback();
      setQuestion({ name, source, otherId: clash.id, otherName: clash.name });
      return;
    }
    commit(current, name, source);
  };

  const confirmSame = () => {
    if (!current || !question) return;
    const clash = findNameCollision(participants, current.id, question.name);
    if (!clash || clash.id !== question.otherId || clash.name !== question.otherName) {
      setQuestion(null);
      return;
    }
    commit(current, clash.name, question.source);
  };

  const onInputKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (trimWhiteSpace(input) !== "") choose(input, "typed");
    }
  };

  return (
    <div className="naming" ref={rootRef} data-participant-chips="">
      <div className="naming__head">
        <span className="naming__label">参加者</span>
        {props.headerAction}
      </div>
      <div className="naming__chips">
        {participants.map((p) => (
          <span key={p.id} className={`naming-chip${openId === p.id ? " is-open" : ""}${p.noName ? " is-nameless" : ""}`}>
            <button
              type="button"
              className="naming-chip__name"
              title={chipTitle(p)}
              data-participant-id={p.id}
              aria-expanded={openId === p.id}
              onClick={() => open(p)}
            >
              {p.originalName !== undefined && p.originalName !== p.name && (
                <span className="naming-chip__dot" aria-hidden />
              )}
              <span className="naming-chip__text">{p.name}</span>
              <PencilMark />
            </button>
            <button
              type="button"
              className="naming-chip__remove"
              title="参加者を削除"
              aria-label="参加者を削除"
              onClick={() => props.onRemove(p.id)}
            >
              <CloseIcon width={10} height={10} />
            </button>
          </span>
        ))}
      </div>
      {current && (
        <div className="naming-pop" data-naming-popover={current.id}>
          {question && other ? (
            <SameSpeakerQuestion
              participant={current}
              question={question}
              other={other}
              transcript={transcript}
              canListenTo={canListenTo}
              playback={playback}
              canRediarize={props.canRediarize}
              questionRef={questionRef}
              onCancel={() => setQuestion(null)}
              onConfirm={confirmSame}
            />
          ) : (
            <>
              {canListenTo(current) ? (
                <SpeakerListening participant={current} speakerSamples={speakerSamples} playback={playback} />
              ) : (
                <SpeakerSpoken participant={current} transcript={transcript} noAudioNote={props.noAudioNote} />
              )}
              <input
                ref={inputRef}
                className="naming-pop__input"
                value={input}
                placeholder="名前を入力して絞り込み"
                aria-label="名前を入力して絞り込み"
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={onInputKey}
              />
              <NameList
                participant={current}
                input={input}
                selfName={names.selfName}
                candidates={names.candidates}
                profileCount={names.profiles.length}
                choose={choose}
              />
            </>
          )}
        </div>
      )}
    </div>
  );
}

function PencilMark() {
  return (
    <svg className="naming-chip__edit" viewBox="0 0 16 16" width="11" height="11" aria-hidden>
      <path
        d="M3 13l.6-2.6L10.8 3.2a1.2 1.2 0 0 1 1.7 0l.3.3a1.2 1.2 0 0 1 0 1.7L5.6 12.4z"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.4"
        strokeLinejoin="round"
      />
    </svg>
  );
}


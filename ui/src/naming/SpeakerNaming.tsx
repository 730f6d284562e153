// The speakers of a meeting as chips, and the popover that names one: listen
// to the speaker (or read what they said), pick a registered or past name, or
// type a new one. Giving a name another speaker already has asks first
// whether the two are the same person.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { isComposing } from "../components/ime";
import { CloseIcon } from "../icons";
import type { ParticipantData } from "../rules/types";
import { assetUrl } from "../shell";
import * as api from "./api";
import type { OpenRequest } from "./openRequests";
import {
  candidateMatches,
  candidateNames,
  findNameCollision,
  isPersonName,
  looseMatch,
  pickSpokenLines,
  selfNameOf,
  type CandidateName,
  type SpeakerProfileInfo,
} from "./rules";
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

const FAILED_CLIP = "試聴できませんでした。もう一度お試しください。";
const LABEL = /^SPEAKER_\d+$/;

interface Question {
  name: string;
  source: NamingSource;
  otherId: string;
  /** The other speaker's name when asked. */
  otherName: string;
}

function chipTitle(p: ParticipantData): string {
  if (p.noName) return "名前を付けない話者 (クリックで名前を付けられます)";
  if (p.originalName !== undefined && p.originalName !== p.name) return `元の表記: ${p.originalName}`;
  return "クリックで名前を設定";
}

const samplesOf = (samples: api.SpeakerSamples, p: ParticipantData | undefined) =>
  p ? (samples[p.originalName ?? ""] ?? []) : [];

export function SpeakerNaming(props: SpeakerNamingProps) {
  const { participants, audioUrl, speakerSamples, transcript, onNeedTranscript } = props;
  const audioPath = audioUrl ? (props.audioPath ?? null) : null;
  const [openId, setOpenId] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [question, setQuestion] = useState<Question | null>(null);
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [failedId, setFailedId] = useState<string | null>(null);
  const [sampleIndex, setSampleIndex] = useState<Record<string, number>>({});
  const [profiles, setProfiles] = useState<SpeakerProfileInfo[]>([]);
  const [candidates, setCandidates] = useState<CandidateName[]>([]);
  const [selfName, setSelfName] = useState("");
  const listened = useRef(new Set<string>());
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const questionRef = useRef<HTMLDivElement>(null);

  // ---- playback ----
  const generation = useRef(0);
  const audioRef = useRef<HTMLAudioElement | null>(null);

  const stopPlayback = useCallback(() => {
    generation.current += 1;
    const audio = audioRef.current;
    audioRef.current = null;
    if (audio) {
      audio.pause();
      audio.removeAttribute("src");
      audio.remove();
    }
    setPlayingId(null);
  }, []);

  const play = useCallback(
    (p: ParticipantData, index: number) => {
      stopPlayback();
      const gen = generation.current;
      listened.current.add(p.id);
      setFailedId(null);
      const spans = samplesOf(speakerSamples, p);
      const span = spans.length > 0 ? spans[index % spans.length] : undefined;
      const fail = () => {
        if (gen !== generation.current) return;
        stopPlayback();
        setFailedId(p.id);
      };
      if (!audioPath || !span) {
        setFailedId(p.id);
        return;
      }
      setPlayingId(p.id);
      api.previewClip(audioPath, span.start, span.end).then((clip) => {
        if (gen !== generation.current) return;
        let url: string;
        try {
          url = assetUrl(clip);
        } catch {
          fail();
          return;
        }
        const audio = document.createElement("audio");
        audio.preload = "metadata";
        audio.hidden = true;
        audio.dataset.namingClip = p.id;
        document.body.appendChild(audio);
        audioRef.current = audio;
        for (const other of document.querySelectorAll("audio")) if (other !== audio) other.pause();
        const limit = span.end - span.start;
        const finish = () => {
          if (gen === generation.current) stopPlayback();
        };
        audio.addEventListener(
          "loadedmetadata",
          () => {
            if (gen !== generation.current) return;
            audio.currentTime = 0;
            audio.play().catch(fail);
          },
          { once: true },
        );
        audio.addEventListener("timeupdate", () => {
          if (audio.currentTime >= limit) finish();
        });
        audio.addEventListener("ended", finish);
        audio.addEventListener("error", fail);
        audio.src = url;
      }, fail);
    },
    [audioPath, speakerSamples, stopPlayback],
  );

  // A new recording address: what played belongs to the old one.
  useEffect(() => {
    stopPlayback();
    setSampleIndex({});
  }, [audioUrl, audioPath, stopPlayback]);
  useEffect(() => stopPlayback, [stopPlayback]);

  // ---- opening and closing ----
  const close = useCallback(() => {
    stopPlayback();
    setOpenId(null);
    setQuestion(null);
  }, [stopPlayback]);

  const open = useCallback(
    (p: ParticipantData) => {
      stopPlayback();
      setQuestion(null);
      setOpenId(p.id);
      setInput(LABEL.test(p.name.trim()) ? "" : p.name);
      const profilesAsked = api.listSpeakerProfiles().then(
        (list) => (Array.isArray(list) ? list : []),
        () => [] as SpeakerProfileInfo[],
      );
      const pastAsked = api.listNamedParticipants().then(
        (list) => (Array.isArray(list) ? list : []),
        () => [],
      );
      void Promise.all([profilesAsked, pastAsked]).then(([profileList, past]) => {
        setProfiles(profileList);
        setCandidates(candidateNames(profileList, past));
      });
      api.loadSettings().then(
        (s) => setSelfName(selfNameOf(s?.default_participants)),
        () => setSelfName(""),
      );
    },
    [stopPlayback],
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
      listened: listened.current.has(p.id),
      candidate: (p.ambiguousCandidates ?? []).indexOf(name),
    };
    api.logNamingEvent("named", JSON.stringify(detail)).catch(() => {});
    props.onUpdate(p.id, name);
    close();
  };

  const choose = (raw: string, source: NamingSource) => {
    if (!current) return;
    const name = raw.trim();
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
      if (input.trim() !== "") choose(input, "typed");
    }
  };

  // ---- drawing ----
  const spokenLines = (p: ParticipantData | undefined, n: number) =>
    p && transcript ? pickSpokenLines(transcript, [p.originalName ?? "", p.name], n) : [];

  const renderListening = (p: ParticipantData) => {
    const spans = samplesOf(speakerSamples, p);
    const index = sampleIndex[p.id] ?? 0;
    const span = spans[index % spans.length];
    const playing = playingId === p.id;
    return (
      <div className="naming-pop__listen">
        <div className="naming-pop__listen-row">
          <button
            type="button"
            className="naming-pop__play"
            onClick={() => (playing ? stopPlayback() : play(p, index))}
          >
            <PlayMark playing={playing} />
            {playing ? "停止" : "この人の声を聞く"}
          </button>
          {spans.length > 1 && (
            <span className="naming-pop__count">
              {(index % spans.length) + 1}/{spans.length}
            </span>
          )}
        </div>
        {failedId === p.id && <p className="naming-pop__failed">{FAILED_CLIP}</p>}
        {span?.text && <p className="naming-pop__quote">「{span.text}」</p>}
        {spans.length >= 2 && (
          <button
            type="button"
            className="naming-pop__link"
            onClick={() => {
              const next = spans.length < 2 ? 0 : (index + 1) % spans.length;
              setSampleIndex((m) => ({ ...m, [p.id]: next }));
              play(p, next);
            }}
          >
            別の部分を聞く
          </button>
        )}
      </div>
    );
  };

  const renderSpoken = (p: ParticipantData) => {
    const lines = spokenLines(p, 3);
    if (!props.noAudioNote && transcript !== null && lines.length === 0) return null;
    return (
      <div className="naming-pop__spoken">
        {props.noAudioNote && <p className="naming-pop__note">{props.noAudioNote}</p>}
        {transcript === null ? (
          <p className="naming-pop__note">話したことを読み込んでいます…</p>
        ) : (
          lines.length > 0 && (
            <>
              <p className="naming-pop__caption">話したこと</p>
              {lines.map((line) => (
                <p key={line} className="naming-pop__quote naming-pop__quote--clamp">
                  「{line}」
                </p>
              ))}
            </>
          )
        )}
      </div>
    );
  };

  const renderList = (p: ParticipantData) => {
    const typed = input.trim();
    const rows: ReactNode[] = [];
    if (selfName && input === "" && p.name !== selfName) {
      rows.push(
        <ListRow key="self" name={selfName} tag="自分" onPick={() => choose(selfName, "self")} />,
      );
    }
    const ambiguous = input === "" ? (p.ambiguousCandidates ?? []).slice(0, 3) : [];
    if (ambiguous.length > 0) {
      rows.push(
        <p key="amb-caption" className="naming-pop__caption">
          声が似ている登録済みの人 (確信が持てないため自動設定していません)
        </p>,
      );
      for (const name of ambiguous) {
        rows.push(<ListRow key={`amb-${name}`} name={name} tag="候補" onPick={() => choose(name, "candidate")} />);
      }
    }
    rows.push(
      <p key="list-caption" className="naming-pop__caption">
        登録済みの話者から選ぶ
      </p>,
    );
    const matching = candidates.filter((c) => candidateMatches(c.name, input));
    for (const c of matching) {
      rows.push(
        <ListRow key={`c-${c.name}`} name={c.name} count={`${c.count}回`} onPick={() => choose(c.name, c.source)} />,
      );
    }
    if (matching.length === 0) {
      rows.push(
        <p key="none" className="naming-pop__empty">
          {profiles.length === 0 ? "登録済みの話者はまだいません" : "一致する登録済みの話者がいません"}
        </p>,
      );
    }
    const exact = candidates.some((c) => c.name === typed);
    const loose = looseMatch(candidates, typed);
    return (
      <>
        <div className="naming-pop__list">{rows}</div>
        {typed !== "" && !exact && (
          <div className="naming-pop__actions">
            {loose && (
              <button type="button" className="naming-pop__action" onClick={() => choose(loose.name, "loose")}>
                「{loose.name}」として登録済みです — この名前を使う
              </button>
            )}
            <button
              type="button"
              className={`naming-pop__action naming-pop__action--new${loose ? " is-muted" : ""}`}
              onClick={() => choose(typed, "typed")}
            >
              ＋「{typed}」を新しい話者として登録
            </button>
          </div>
        )}
      </>
    );
  };

  const renderSide = (p: ParticipantData) => {
    const label = isPersonName(p.name) ? p.name : "この話者";
    if (canListenTo(p)) {
      const playing = playingId === p.id;
      return (
        <div className="naming-question__side" key={p.id}>
          <button
            type="button"
            className="naming-pop__play"
            onClick={() => (playing ? stopPlayback() : play(p, sampleIndex[p.id] ?? 0))}
          >
            <PlayMark playing={playing} />
            {playing ? "停止" : `${label}の声を聞く`}
          </button>
        </div>
      );
    }
    if (transcript === null) {
      return (
        <div className="naming-question__side" key={p.id}>
          <p className="naming-pop__note">{label}が話したことを読み込んでいます…</p>
        </div>
      );
    }
    const lines = spokenLines(p, 2);
    return (
      <div className="naming-question__side" key={p.id}>
        {lines.length > 0 ? (
          <>
            <p className="naming-pop__caption">{label}が話したこと</p>
            {lines.map((line) => (
              <p key={line} className="naming-pop__quote naming-pop__quote--clamp">
                「{line}」
              </p>
            ))}
          </>
        ) : (
          <p className="naming-pop__note">{label}（声の試聴なし）</p>
        )}
      </div>
    );
  };

  const renderQuestion = (p: ParticipantData, q: Question, o: ParticipantData) => {
    const title = `「${q.name}」はほかの話者にも付いています`;
    const waiting = transcript === null && (!canListenTo(p) || !canListenTo(o));
    return (
      <div
        ref={questionRef}
        className="naming-question"
        role="dialog"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "Escape" && !isComposing(e)) {
            e.preventDefault();
            setQuestion(null);
          }
        }}
      >
        {o.name === q.name ? (
          <p className="naming-question__text">「{q.name}」はほかの話者にも付いています。同じ人ですか？</p>
        ) : (
          <>
            <p className="naming-question__text">「{q.name}」は {o.name} にも付いています。同じ人ですか？</p>
            <p className="naming-question__text">まとめると「{o.name}」になります。</p>
          </>
        )}
        <p className="naming-question__warn">
          {props.canRediarize
            ? "別の人をまとめてしまうと、名前を直すだけでは 2 人に戻せません (戻すには「話者を分け直す」が要ります)。"
            : "別の人をまとめてしまうと、あとから 2 人に戻せません。"}
        </p>
        <div className="naming-question__sides">
          {renderSide(p)}
          {renderSide(o)}
        </div>
        {(failedId === p.id || failedId === o.id) && <p className="naming-pop__failed">{FAILED_CLIP}</p>}
        <div className="naming-question__buttons">
          <button type="button" className="btn btn--secondary naming-question__btn" onClick={() => setQuestion(null)}>
            別の名前にする
          </button>
          <button type="button" className="btn btn--primary naming-question__btn" disabled={waiting} onClick={confirmSame}>
            同じ人としてまとめる
          </button>
        </div>
      </div>
    );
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
            renderQuestion(current, question, other)
          ) : (
            <>
              {canListenTo(current) ? renderListening(current) : renderSpoken(current)}
              <input
                ref={inputRef}
                className="naming-pop__input"
                value={input}
                placeholder="名前を入力して絞り込み"
                aria-label="名前を入力して絞り込み"
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={onInputKey}
              />
              {renderList(current)}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function ListRow({ name, tag, count, onPick }: { name: string; tag?: string; count?: string; onPick: () => void }) {
  return (
    <button type="button" className="naming-pop__row" onClick={onPick}>
      <span className="naming-pop__row-name">{name}</span>
      {tag && <span className="naming-pop__tag">{tag}</span>}
      {count && <span className="naming-pop__row-count">{count}</span>}
    </button>
  );
}

function PlayMark({ playing }: { playing: boolean }) {
  return (
    <svg className="naming-pop__play-mark" viewBox="0 0 16 16" width="12" height="12" aria-hidden>
      {playing ? (
        <rect x="4" y="4" width="8" height="8" rx="1.5" fill="currentColor" />
      ) : (
        <path d="M5 3.5v9l7.5-4.5z" fill="currentColor" />
      )}
    </svg>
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


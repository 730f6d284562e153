// Asked when a speaker is given a name another speaker already has: are the
// two the same person? Each side can be heard, or read when it cannot, and
// the warning says what merging two different people costs.
import type { RefObject } from "react";
import { isComposing } from "../components/ime";
import type { ParticipantData } from "../rules/types";
import { isPersonName } from "./rules";
import { FAILED_CLIP, PlayMark, spokenLines } from "./SpeakerClues";
import type { NamingSource } from "./SpeakerNaming";
import type { ClipPlayback } from "./useClipPlayback";

export interface Question {
  name: string;
  source: NamingSource;
  otherId: string;
  /** The other speaker's name when asked. */
  otherName: string;
}

export interface SameSpeakerQuestionProps {
  participant: ParticipantData;
  question: Question;
  other: ParticipantData;
  transcript: string | null;
  canListenTo: (p: ParticipantData | undefined) => boolean;
  playback: ClipPlayback;
  canRediarize: boolean;
  questionRef: RefObject<HTMLDivElement | null>;
  onCancel: () => void;
  onConfirm: () => void;
}

export function SameSpeakerQuestion({
  participant: p,
  question: q,
  other: o,
  transcript,
  canListenTo,
  playback,
  canRediarize,
  questionRef,
  onCancel,
  onConfirm,
}: SameSpeakerQuestionProps) {
  const title = `「${q.name}」はほかの話者にも付いています`;
  const waiting = transcript === null && (!canListenTo(p) || !canListenTo(o));
  const side = (s: ParticipantData) => (
    <QuestionSide key={s.id} participant={s} transcript={transcript} canListen={canListenTo(s)} playback={playback} />
  );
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
          onCancel();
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
        {canRediarize
          ? "別の人をまとめてしまうと、名前を直すだけでは 2 人に戻せません (戻すには「話者を分け直す」が要ります)。"
          : "別の人をまとめてしまうと、あとから 2 人に戻せません。"}
      </p>
      <div className="naming-question__sides">
        {side(p)}
        {side(o)}
      </div>
      {(playback.failedId === p.id || playback.failedId === o.id) && <p className="naming-pop__failed">{FAILED_CLIP}</p>}
      <div className="naming-question__buttons">
        <button type="button" className="btn btn--secondary naming-question__btn" onClick={onCancel}>
          別の名前にする
        </button>
        <button type="button" className="btn btn--primary naming-question__btn" disabled={waiting} onClick={onConfirm}>
          同じ人としてまとめる
        </button>
      </div>
    </div>
  );
}

function QuestionSide({
  participant: p,
  transcript,
  canListen,
  playback,
}: {
  participant: ParticipantData;
  transcript: string | null;
  canListen: boolean;
  playback: ClipPlayback;
}) {
  const label = isPersonName(p.name) ? p.name : "この話者";
  if (canListen) {
    const playing = playback.playingId === p.id;
    return (
      <div className="naming-question__side">
        <button
          type="button"
          className="naming-pop__play"
          onClick={() => (playing ? playback.stopPlayback() : playback.play(p, playback.sampleIndex[p.id] ?? 0))}
        >
          <PlayMark playing={playing} />
          {playing ? "停止" : `${label}の声を聞く`}
        </button>
      </div>
    );
  }
  if (transcript === null) {
    return (
      <div className="naming-question__side">
        <p className="naming-pop__note">{label}が話したことを読み込んでいます…</p>
      </div>
    );
  }
  const lines = spokenLines(transcript, p, 2);
  return (
    <div className="naming-question__side">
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
}

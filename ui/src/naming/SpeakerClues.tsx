// What helps the user recognise a speaker in the naming popover: the
// speaker's voice (a sample clip, and another one on request), or, without a
// playable recording, what the speaker said in the transcript.
import type { ParticipantData } from "../rules/types";
import type * as api from "./api";
import { pickSpokenLines } from "./rules";
import { samplesOf, type ClipPlayback } from "./useClipPlayback";

export const FAILED_CLIP = "試聴できませんでした。もう一度お試しください。";

/** Up to `n` lines the speaker said, under their label or their name. */
export const spokenLines = (transcript: string | null, p: ParticipantData | undefined, n: number) =>
  p && transcript ? pickSpokenLines(transcript, [p.originalName ?? "", p.name], n) : [];

export function SpeakerListening({
  participant: p,
  speakerSamples,
  playback,
}: {
  participant: ParticipantData;
  speakerSamples: api.SpeakerSamples;
  playback: ClipPlayback;
}) {
  const { play, stopPlayback, sampleIndex, setSampleIndex } = playback;
  const spans = samplesOf(speakerSamples, p);
  const index = sampleIndex[p.id] ?? 0;
  const span = spans[index % spans.length];
  const playing = playback.playingId === p.id;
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
      {playback.failedId === p.id && <p className="naming-pop__failed">{FAILED_CLIP}</p>}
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
}

export function SpeakerSpoken({
  participant: p,
  transcript,
  noAudioNote,
}: {
  participant: ParticipantData;
  transcript: string | null;
  noAudioNote?: string;
}) {
  const lines = spokenLines(transcript, p, 3);
  if (!noAudioNote && transcript !== null && lines.length === 0) return null;
  return (
    <div className="naming-pop__spoken">
      {noAudioNote && <p className="naming-pop__note">{noAudioNote}</p>}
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
}

export function PlayMark({ playing }: { playing: boolean }) {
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

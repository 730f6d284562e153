// Listening to one speaker: a short clip cut from the recording around one of
// the speaker's sample spans, played in a hidden audio element that stops at
// the span's end. One clip plays at a time; a newer request or a new
// recording address drops an older one's late answers.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ParticipantData } from "../rules/types";
import { assetUrl } from "../shell";
import * as api from "./api";

export const samplesOf = (samples: api.SpeakerSamples, p: ParticipantData | undefined) =>
  p ? (samples[p.originalName ?? ""] ?? []) : [];

export type ClipPlayback = ReturnType<typeof useClipPlayback>;

export function useClipPlayback(audioUrl: string | null, audioPath: string | null, speakerSamples: api.SpeakerSamples) {
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [failedId, setFailedId] = useState<string | null>(null);
  const [sampleIndex, setSampleIndex] = useState<Record<string, number>>({});
  /** The speakers listened to, for the naming log. */
  const listened = useRef(new Set<string>());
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
  return { playingId, failedId, sampleIndex, setSampleIndex, listened, play, stopPlayback };
}

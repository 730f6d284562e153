// Listening to one speaker: a short clip cut from the recording around one of
// the speaker's sample spans, played in a hidden audio element that stops at
// the span's end. One clip plays at a time; a newer request or a new
// recording address drops an older one's late answers.
//
// The clip is read whole into the page and played from memory: the desktop
// window's media player (WebKitGTK's, on GStreamer) loads only http(s), blob,
// file and data addresses, never the scheme through which the window serves
// local files, which a fetch reads like any other. A clip is at most half a
// minute of 16 kHz mono, about a megabyte.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ParticipantData } from "../rules/types";
import { assetUrl } from "../shell";
import * as api from "./api";

export const samplesOf = (samples: api.SpeakerSamples, p: ParticipantData | undefined) =>
  p ? (samples[p.originalName ?? ""] ?? []) : [];

export type ClipPlayback = ReturnType<typeof useClipPlayback>;

/** The bytes of the cut clip at `path`, read through the page's address for local files. */
async function readClip(path: string): Promise<Blob> {
  const response = await fetch(assetUrl(path));
  if (!response.ok) throw new Error(`the clip could not be read (HTTP ${response.status})`);
  return response.blob();
}

export function useClipPlayback(audioUrl: string | null, audioPath: string | null, speakerSamples: api.SpeakerSamples) {
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [failedId, setFailedId] = useState<string | null>(null);
  const [sampleIndex, setSampleIndex] = useState<Record<string, number>>({});
  /** The speakers listened to, for the naming log. */
  const listened = useRef(new Set<string>());
  const generation = useRef(0);
  const audioRef = useRef<HTMLAudioElement | null>(null);
  /** The object address the playing clip's bytes are held under, released with it. */
  const clipUrl = useRef<string | null>(null);

  const stopPlayback = useCallback(() => {
    generation.current += 1;
    const audio = audioRef.current;
    audioRef.current = null;
    if (audio) {
      audio.pause();
      audio.removeAttribute("src");
      audio.remove();
    }
    if (clipUrl.current !== null) URL.revokeObjectURL(clipUrl.current);
    clipUrl.current = null;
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
      const current = () => gen === generation.current;
      const fail = () => {
        if (!current()) return;
        stopPlayback();
        setFailedId(p.id);
      };
      if (!audioPath || !span) {
        setFailedId(p.id);
        return;
      }
      setPlayingId(p.id);
      const start = (bytes: Blob | null) => {
        if (bytes === null || !current()) return;
        const audio = document.createElement("audio");
        audio.preload = "metadata";
        audio.hidden = true;
        audio.dataset.namingClip = p.id;
        document.body.appendChild(audio);
        audioRef.current = audio;
        for (const other of document.querySelectorAll("audio")) if (other !== audio) other.pause();
        const limit = span.end - span.start;
        const finish = () => {
          if (current()) stopPlayback();
        };
        audio.addEventListener(
          "loadedmetadata",
          () => {
            if (!current()) return;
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
        clipUrl.current = URL.createObjectURL(bytes);
        audio.src = clipUrl.current;
      };
      api
        .previewClip(audioPath, span.start, span.end)
        .then((clip) => (current() ? readClip(clip) : null))
        .then(start)
        .catch(fail);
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

// The meeting's speakers in the detail view's header, each named or to be
// named. This gathers what the naming popover needs from the meeting (the
// playable recording, the speakers' sample spans, the transcript for quotes)
// and sends confirmed names through the lifecycle controller.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { MeetingData } from "../rules/types";
import { assetUrl } from "../shell";
import type { LifecycleController } from "../lifecycle/controller";
import * as api from "./api";
import { JobQueue } from "../rules/jobQueue";
import { nameSpeaker, pageEnrolments } from "./nameSpeaker";
import { onNamingRequest, type OpenRequest } from "./openRequests";
import { distinctByName, removeParticipant } from "./rules";
import { SpeakerNaming } from "./SpeakerNaming";

/** What the chips need of the window's lifecycle controller: the stored record, and the ways a new name goes back to it. */
export type SpeakerNamingStore = Pick<LifecycleController, "find" | "onUpdate" | "onTranscriptEdited">;

export interface ParticipantChipsProps {
  meeting: MeetingData;
  ctl: SpeakerNamingStore;
  /** Shown beside the "参加者" label. */
  headerAction?: ReactNode;
}

const NO_AUDIO_IPHONE = "このパソコンには録音の音声が無いため、話した言葉から選んでください。";
const NO_AUDIO = "このパソコンには録音の音声が残っていないため、話した言葉から選んでください。";

const log = (message: string, err?: unknown) => console.warn(message, err ?? "");

/** Whether the recording file is on this machine, asked again when the meeting's audio or status changes. */
export function useRecordingUrl(meeting: MeetingData): string | null {
  const [exists, setExists] = useState<boolean>(!!meeting.audioPath);
  useEffect(() => {
    let live = true;
    if (!meeting.audioPath) {
      setExists(false);
      return;
    }
    setExists(true);
    api.fileExists(meeting.audioPath).then(
      (yes) => live && setExists(yes === true),
      () => live && setExists(false),
    );
    return () => {
      live = false;
    };
  }, [meeting.id, meeting.audioPath, meeting.status]);
  return useMemo(() => {
    if (!exists || !meeting.audioPath) return null;
    try {
      return assetUrl(meeting.audioPath);
    } catch {
      return null;
    }
  }, [exists, meeting.audioPath]);
}

/** The speakers' sample spans of the meeting ({} when there are none or on failure). */
export function useSpeakerSamples(meeting: MeetingData): api.SpeakerSamples {
  const [samples, setSamples] = useState<api.SpeakerSamples>({});
  const { embeddingsPath, transcriptPath } = meeting;
  useEffect(() => {
    let live = true;
    setSamples({});
    if (!embeddingsPath && !transcriptPath) return;
    api.readSpeakerSamples(embeddingsPath ?? null, transcriptPath ?? null).then(
      (s) => live && setSamples(s && typeof s === "object" ? s : {}),
      () => live && setSamples({}),
    );
    return () => {
      live = false;
    };
  }, [meeting.id, embeddingsPath, transcriptPath]);
  return samples;
}

export function ParticipantChips({ meeting, ctl, headerAction }: ParticipantChipsProps) {
  const audioUrl = useRecordingUrl(meeting);
  const samples = useSpeakerSamples(meeting);
  const participants = useMemo(() => distinctByName(meeting.participants ?? []), [meeting.participants]);

  // The transcript for quotes, read only while the popover wants it and
  // again after every change to the file.
  const [needTranscript, setNeedTranscript] = useState(false);
  const [transcript, setTranscript] = useState<string | null>(null);
  const { transcriptPath, transcriptUpdatedAt } = meeting;
  useEffect(() => {
    let live = true;
    if (!needTranscript) return;
    if (!transcriptPath) {
      setTranscript("");
      return;
    }
    api.readTranscript(transcriptPath).then(
      (text) => live && setTranscript(typeof text === "string" ? text : ""),
      () => live && setTranscript(""),
    );
    return () => {
      live = false;
    };
  }, [needTranscript, transcriptPath, transcriptUpdatedAt, meeting.id]);
  useEffect(() => setTranscript(null), [meeting.id, transcriptPath]);

  const [openRequest, setOpenRequest] = useState<OpenRequest | null>(null);
  useEffect(() => onNamingRequest(meeting.id, setOpenRequest), [meeting.id]);

  // One save queue per meeting shown. Each save rewrites the shared profile
  // file from the meeting's voices, so two at once would race: one at a time.
  const queue = useRef<{ id: string; q: JobQueue } | null>(null);
  if (queue.current?.id !== meeting.id) {
    queue.current = { id: meeting.id, q: new JobQueue(1, (e) => log("save_speaker_profiles failed", e)) };
  }

  const latest = useCallback(() => ctl.find(meeting.id) ?? meeting, [ctl, meeting]);

  const onUpdate = useCallback(
    (id: string, name: string) => {
      void nameSpeaker(
        { meeting: latest(), participantId: id, name, audioPath: audioUrl ? (meeting.audioPath ?? null) : null, samples },
        {
          update: (m) => ctl.onUpdate(m),
          transcriptEdited: (mid) => ctl.onTranscriptEdited(mid),
          profileQueue: queue.current!.q,
          enrolments: pageEnrolments,
          log,
        },
      );
    },
    [ctl, latest, audioUrl, meeting.audioPath, samples],
  );

  const onRemove = useCallback(
    (id: string) => {
      const m = latest();
      ctl.onUpdate({ ...m, participants: removeParticipant(m.participants ?? [], id) });
    },
    [ctl, latest],
  );

  if (participants.length === 0) return null;
  const canRediarize = meeting.status === "done" && !!meeting.audioPath && !!audioUrl;
  return (
    <SpeakerNaming
      participants={participants}
      onUpdate={onUpdate}
      onRemove={onRemove}
      audioUrl={audioUrl}
      audioPath={audioUrl ? (meeting.audioPath ?? null) : null}
      speakerSamples={samples}
      headerAction={headerAction}
      canRediarize={canRediarize}
      openRequest={openRequest}
      transcript={transcript}
      onNeedTranscript={setNeedTranscript}
      noAudioNote={audioUrl ? undefined : meeting.source === "iphone" ? NO_AUDIO_IPHONE : NO_AUDIO}
    />
  );
}

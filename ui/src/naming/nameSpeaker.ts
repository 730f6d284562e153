// Giving a speaker a name reaches everything that shows or learns it: the
// meeting's participants and summary, the transcript's labels, the voiceprint
// store, the dictionary (for a corrected recognised name) and the profiles
// of this meeting's voices.
import { trimWhiteSpace } from "../rules/speakerLabel";
import type { MeetingData } from "../rules/types";
import * as api from "./api";
import { updateDictionary } from "../dictionary/api";
import { replaceNameInSummary } from "../notes/rules";
import { applyName, isPersonName, labelsToRename } from "./rules";
import { JobQueue } from "../rules/jobQueue";

export interface NameSpeakerDeps {
  /** Stores the changed meeting record (the controller saves the list). */
  update: (meeting: MeetingData) => void;
  /** Tells the views the transcript file changed under them. */
  transcriptEdited: (meetingId: string) => void;
  /** Profile saves of this view, one at a time. */
  profileQueue: JobQueue;
  /** Voice enrolments of the whole page, a few at a time (`pageEnrolments`). */
  enrolments: JobQueue;
  log: (message: string, err?: unknown) => void;
}

export interface NameSpeakerInput {
  meeting: MeetingData;
  participantId: string;
  name: string;
  /** The recording, only when it can be played on this machine. */
  audioPath: string | null;
  samples: api.SpeakerSamples;
}

// An enrolment waits for the voiceprint service, for minutes when it is slow,
// and counts among the window's waiting calls (12 at most, shared with
// playing a sample, titles, summaries and transcriptions). The page's own
// enrolments take two of them at most, in the order the people were named,
// so that naming many people leaves room for everything its user asks.
const ENROLMENTS_AT_ONCE = 2;

/** The page's voice enrolments, shared by every view that names speakers. */
export const pageEnrolments = new JobQueue(ENROLMENTS_AT_ONCE);

/**
 * Applies the name and starts the follow-up work; the returned promise
 * settles when that work has (no failure undoes the name).
 */
export function nameSpeaker(input: NameSpeakerInput, deps: NameSpeakerDeps): Promise<void> {
  const { meeting, participantId, audioPath, samples } = input;
  const participants = meeting.participants ?? [];
  const self = participants.find((p) => p.id === participantId);
  const oldName = self?.name ?? "";
  const originalName = self?.originalName ?? "";
  const name = input.name;
  const trimmed = trimWhiteSpace(name);

  const next = applyName(participants, participantId, name);
  let updated: MeetingData = { ...meeting, participants: next };
  const summaryChanged =
    oldName !== "" && oldName !== name && meeting.summaryMarkdown
      ? replaceNameInSummary(meeting.summaryMarkdown, oldName, name)
      : meeting.summaryMarkdown;
  if (summaryChanged !== meeting.summaryMarkdown) updated = { ...updated, summaryMarkdown: summaryChanged };
  deps.update(updated);

  const work: Promise<unknown>[] = [];
  if (summaryChanged !== meeting.summaryMarkdown && meeting.summaryPath) {
    work.push(api.saveSummary(meeting.summaryPath, summaryChanged ?? "").catch((e) => deps.log("save_summary failed", e)));
  }

  const spans = samples[originalName] ?? [];
  if (isPersonName(trimmed) && audioPath && spans.length > 0) {
    const segments = spans.map((s) => ({ start: s.start, end: s.end }));
    // Enrolment is best effort and may take minutes: nothing waits on it,
    // and one that fails or never starts is made the next time the person
    // is named.
    void deps.enrolments.push(() => api.enrollVoiceprint(trimmed, audioPath, segments));
  }

  if (meeting.transcriptPath) {
    const path = meeting.transcriptPath;
    const renames = labelsToRename(oldName, originalName, trimmed);
    work.push(
      (async () => {
        for (const old of renames) {
          try {
            await api.renameSpeakerInTranscript(path, old, trimmed);
          } catch (e) {
            deps.log("transcript リネームエラー:", e);
          }
        }
        deps.transcriptEdited(meeting.id);
      })(),
    );
  }

  if (originalName !== "" && originalName !== name && isPersonName(originalName)) {
    work.push(updateDictionary(originalName, name).catch((e) => deps.log("update_dictionary failed", e)));
  }

  if (meeting.embeddingsPath && isPersonName(trimmed)) {
    const map: Record<string, string> = {};
    for (const p of next) if (p.name === trimmed) map[p.id] = trimmed;
    const embeddings = meeting.embeddingsPath;
    work.push(deps.profileQueue.push(() => api.saveSpeakerProfiles(JSON.stringify(map), embeddings)));
  }

  return Promise.all(work).then(() => {});
}

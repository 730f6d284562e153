// Typed calls of the backend commands speaker naming and the finishing card use
// (the dictionary's own commands are in dictionary/api).
import { invoke } from "../shell";
import type { NamedParticipant, SpeakerProfileInfo } from "./rules";

export interface SpeakerSampleSpan {
  start: number;
  end: number;
  text?: string;
}

export type SpeakerSamples = Record<string, SpeakerSampleSpan[]>;

export const listSpeakerProfiles = () => invoke<SpeakerProfileInfo[]>("list_speaker_profiles");
export const listNamedParticipants = () => invoke<NamedParticipant[]>("list_named_participants");
export const loadSettings = () => invoke<Record<string, unknown>>("load_settings");
export const previewClip = (audioPath: string, start: number, end: number) =>
  invoke<string>("preview_clip", { audioPath, start, end });
export const logNamingEvent = (kind: string, detail: string) => invoke<void>("log_naming_event", { kind, detail });
export const enrollVoiceprint = (name: string, audioPath: string, segments: { start: number; end: number }[]) =>
  invoke<void>("enroll_voiceprint", { name, audioPath, segments });
export const saveSpeakerProfiles = (speakerMapJson: string, embeddingsPath: string) =>
  invoke<void>("save_speaker_profiles", { speakerMapJson, embeddingsPath });
export const renameSpeakerInTranscript = (transcriptPath: string, oldName: string, newName: string) =>
  invoke<string>("rename_speaker_in_transcript", { transcriptPath, oldName, newName });
export const readSpeakerSamples = (embeddingsPath: string | null, transcriptPath: string | null) =>
  invoke<SpeakerSamples>("read_speaker_samples", { embeddingsPath, transcriptPath });
export const readTranscript = (path: string) => invoke<string>("read_transcript", { path });
export const fileExists = (path: string) => invoke<boolean>("file_exists", { path });
export const saveSummary = (path: string, content: string) => invoke<void>("save_summary", { path, content });

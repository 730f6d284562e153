// Typed calls of the backend's dictionary commands and of what the candidate
// search reads. Everything goes through the shell facade.
import { invoke } from "../shell";
import type { KanjiSuggestion } from "./candidates";

export interface DictionaryMaps {
  people: Record<string, string>;
  terms: Record<string, string>;
}

export interface TermImpact {
  wrong: string;
  correct: string;
  count: number;
}

export interface MonthlyCorrections {
  month: string;
  count: number;
}

export interface DictionaryImpact {
  terms: number;
  corrections: number;
  voices: number;
  transcripts: number;
  top: TermImpact[];
  monthly: MonthlyCorrections[];
}

export interface TermOccurrences {
  files: number;
  hits: number;
}

export interface SpeakerProfileRow {
  name: string;
}

const maps = (d: Partial<DictionaryMaps> | null | undefined): DictionaryMaps => ({
  people: { ...(d?.people ?? {}) },
  terms: { ...(d?.terms ?? {}) },
});

export const loadDictionary = async () => maps(await invoke<Partial<DictionaryMaps>>("load_dictionary"));

export const saveDictionaryWithDeletions = (dictionary: DictionaryMaps, uid: string, people: string[], terms: string[]) =>
  invoke<void>("save_dictionary_with_deletions", { dictionary, uid, people, terms });

/** Null when the pair may be registered, else why not. */
export const checkDictionaryTerm = (wrong: string, correct: string) =>
  invoke<string | null>("check_dictionary_term", { wrong, correct });

export const updateDictionaryTerm = async (wrong: string, correct: string) =>
  maps(await invoke<Partial<DictionaryMaps>>("update_dictionary_term", { wrong, correct }));

/** The plain pair update that naming a speaker makes (no check, no counting). */
export const updateDictionary = async (wrong: string, correct: string) =>
  maps(await invoke<Partial<DictionaryMaps>>("update_dictionary", { wrong, correct }));

export const countTermOccurrences = (wrong: string) => invoke<TermOccurrences>("count_term_occurrences", { wrong });

export const dictionaryImpact = () => invoke<DictionaryImpact>("dictionary_impact");

export const suggestDictionaryKanji = () => invoke<KanjiSuggestion[]>("suggest_dictionary_kanji");

export const readAllTranscripts = () => invoke<string[]>("read_all_transcripts");

export const listSpeakerProfiles = () => invoke<SpeakerProfileRow[]>("list_speaker_profiles");

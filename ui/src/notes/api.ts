// The dictionary commands the correction prompt uses.
import { invoke } from "../shell";

export interface TermOccurrences {
  files: number;
  hits: number;
}

export const updateDictionaryTerm = (wrong: string, correct: string) =>
  invoke<unknown>("update_dictionary_term", { wrong, correct });

export const countTermOccurrences = (wrong: string) => invoke<TermOccurrences>("count_term_occurrences", { wrong });

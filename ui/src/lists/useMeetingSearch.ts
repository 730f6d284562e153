// The search state of one list view: the field's text, the term taken 200 ms
// after the last key stroke, and the hits. Transcripts are read once per view
// and kept; the scan runs in slices, and a search whose term changed
// meanwhile is dropped.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../shell";
import type { MeetingData } from "../rules/types";
import { SEARCH_DEBOUNCE_MS, searchInSlices, SummaryTexts, TranscriptTexts, type SearchHit } from "./search";

export const readTranscript = (path: string) => invoke<string>("read_transcript", { path });

export interface MeetingSearch {
  input: string;
  setInput: (text: string) => void;
  clear: () => void;
  /** The field holds a term: the results replace the list. */
  active: boolean;
  /** The term the hits were found for (trimmed). */
  term: string;
  /** null while no result is known for the term. */
  hits: SearchHit[] | null;
  searching: boolean;
}

export function useMeetingSearch(meetings: readonly MeetingData[], read: (path: string) => Promise<string> = readTranscript): MeetingSearch {
  const [input, setInputState] = useState("");
  const [term, setTerm] = useState("");
  const [result, setResult] = useState<{ term: string; hits: SearchHit[] } | null>(null);
  const meetingsRef = useRef(meetings);
  meetingsRef.current = meetings;
  const stores = useRef<{ summaries: SummaryTexts; transcripts: TranscriptTexts } | null>(null);
  if (!stores.current) stores.current = { summaries: new SummaryTexts(), transcripts: new TranscriptTexts(read) };
  const generation = useRef(0);

  useEffect(() => {
    const next = input.trim();
    if (next === term) return;
    if (next === "") {
      setTerm("");
      return;
    }
    const timer = setTimeout(() => setTerm(next), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [input, term]);

  useEffect(() => {
    const mine = ++generation.current;
    if (!term) {
      setResult(null);
      return;
    }
    const stale = () => generation.current !== mine;
    const { summaries, transcripts } = stores.current!;
    void (async () => {
      const list = meetingsRef.current;
      await transcripts.ensure(list);
      if (stale()) return;
      const hits = await searchInSlices({ meetings: list, summaryOf: summaries.of, transcriptOf: transcripts.of, term }, stale);
      if (hits && !stale()) setResult({ term, hits });
    })();
  }, [term]);

  const pendingTerm = input.trim();
  const hits = result && result.term === term && term === pendingTerm ? result.hits : null;
  return {
    input,
    setInput: setInputState,
    clear: () => {
      setInputState("");
      setTerm("");
    },
    active: pendingTerm !== "",
    term,
    hits,
    searching: pendingTerm !== "" && hits === null,
  };
}

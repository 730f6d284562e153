// The search state of one list view: the field's text, the term taken 200 ms
// after the last key stroke, and the hits. Transcripts are read once per view
// and kept; the scan runs in slices, and a search whose term changed
// meanwhile is dropped. On the loopback bridge a worker of the view reads,
// keeps and scans the transcripts (search.worker.ts), and keeps the list as
// the view last sent it, so the page's thread and heap stay free for frames
// and a later search sends only what changed; in the desktop window, whose calls only the page
// can make, the page does it itself.
import { useEffect, useRef, useState } from "react";
import { currentTransport, invoke } from "../shell";
import { LoopbackTransport } from "../shell/loopback";
import type { MeetingData } from "../rules/types";
import { SEARCH_DEBOUNCE_MS, searchInSlices, SummaryTexts, TranscriptTexts, type SearchHit } from "./search";
import { SentMeetings, type SearchWorkerReply, type SearchWorkerRequest } from "./searchWorkerProtocol";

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
  // undefined: not made yet; null: this view searches in the page.
  const worker = useRef<Worker | null | undefined>(read === readTranscript ? undefined : null);
  // What the current worker holds of the list.
  const sent = useRef(new SentMeetings());
  useEffect(
    () => () => {
      worker.current?.terminate();
      worker.current = null;
    },
    [],
  );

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
    const inPage = () => {
      const { summaries, transcripts } = stores.current!;
      void (async () => {
        const list = meetingsRef.current;
        await transcripts.ensure(list);
        if (stale()) return;
        const hits = await searchInSlices({ meetings: list, summaryOf: summaries.of, transcriptOf: transcripts.of, term }, stale);
        if (hits && !stale()) setResult({ term, hits });
      })();
    };
    if (worker.current === undefined) {
      worker.current = startSearchWorker();
      sent.current = new SentMeetings();
    }
    const w = worker.current;
    if (!w) return inPage();
    // A worker that cannot run (or fails) gives the view back to the page's own path.
    const giveUp = () => {
      w.removeEventListener("message", onReply);
      w.removeEventListener("error", giveUp);
      w.terminate();
      if (worker.current === w) worker.current = null;
      if (!stale()) inPage();
    };
    const onReply = (ev: MessageEvent<SearchWorkerReply>) => {
      if (ev.data.generation !== mine) return;
      if (ev.data.failed !== undefined) return giveUp();
      w.removeEventListener("message", onReply);
      w.removeEventListener("error", giveUp);
      if (ev.data.hits && !stale()) setResult({ term, hits: ev.data.hits });
    };
    w.addEventListener("message", onReply);
    w.addEventListener("error", giveUp);
    const request: SearchWorkerRequest = { kind: "search", generation: mine, term, changes: sent.current.changesFor(meetingsRef.current) };
    w.postMessage(request);
    return () => {
      w.removeEventListener("message", onReply);
      w.removeEventListener("error", giveUp);
    };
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

/** A search worker connected to the loopback bridge; null where the page must search itself. */
function startSearchWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  const transport = currentTransport();
  if (!(transport instanceof LoopbackTransport)) return null;
  try {
    const w = new Worker(new URL("./search.worker.ts", import.meta.url), { type: "module" });
    const connect: SearchWorkerRequest = { kind: "connect", ...transport.bridgeAddress() };
    w.postMessage(connect);
    return w;
  } catch {
    return null;
  }
}

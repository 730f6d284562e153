// The state of one meeting's detail that comes from the backend's files or
// belongs to the view itself: whether the recording and its spool exist, the
// transcript's line times and text, which tab and sections are open, and the
// landing on a search hit. MeetingDetail holds these and passes them down.
import { useCallback, useEffect, useRef, useState } from "react";
import type { MeetingData } from "../rules/types";
import { invoke } from "../shell";
import type { SearchJumpTarget } from "./MeetingDetail";
import { initialTab, type DetailTab } from "./rules";

const TRANSCRIPT_SCROLL_DELAY_MS = 120;

/** Whether the meeting's recording exists, and for a failed one whether its raw spool does. */
export function useRecordingFiles(audioPath: string | undefined, status: string) {
  const [recordingExists, setRecordingExists] = useState(true);
  useEffect(() => {
    let current = true;
    if (!audioPath) {
      setRecordingExists(false);
      return;
    }
    invoke<boolean>("file_exists", { path: audioPath }).then(
      (yes) => current && setRecordingExists(yes === true),
      () => current && setRecordingExists(false),
    );
    return () => void (current = false);
  }, [audioPath, status]);

  const [spoolExists, setSpoolExists] = useState(false);
  useEffect(() => {
    let current = true;
    if (status !== "error" || !audioPath) {
      setSpoolExists(false);
      return;
    }
    invoke<boolean>("recording_spool_exists", { audioPath }).then(
      (yes) => current && setSpoolExists(yes === true),
      () => current && setSpoolExists(false),
    );
    return () => void (current = false);
  }, [audioPath, status]);

  /** A recording restored from the spool: it exists now, the spool no longer. */
  const recovered = useCallback(() => {
    setSpoolExists(false);
    setRecordingExists(true);
  }, []);
  return { recordingExists, spoolExists, recovered };
}

/** The start time of each transcript line, when the transcript has them. */
export function useLineTimes(transcriptPath: string | undefined): number[] | null {
  const [lineTimes, setLineTimes] = useState<number[] | null>(null);
  useEffect(() => {
    let current = true;
    setLineTimes(null);
    if (!transcriptPath) return;
    invoke<number[] | null>("read_line_times", { transcriptPath }).then(
      (times) => current && setLineTimes(Array.isArray(times) && times.length > 0 ? times : null),
      () => {},
    );
    return () => void (current = false);
  }, [transcriptPath]);
  return lineTimes;
}

/** The tabs of a finished meeting, drawn once first shown, and the transcript section under the summary. */
export function useDetailTabs(m: MeetingData) {
  const [tab, setTab] = useState<DetailTab>(initialTab(m));
  const [transcriptOpen, setTranscriptOpen] = useState(!m.summaryMarkdown);
  const [opened, setOpened] = useState<Set<DetailTab>>(() => new Set([initialTab(m)]));
  const [transcriptEverOpened, setTranscriptEverOpened] = useState(!m.summaryMarkdown);
  const bodyRef = useRef<HTMLDivElement>(null);
  const showTab = useCallback((next: DetailTab) => {
    setTab(next);
    setOpened((prev) => (prev.has(next) ? prev : new Set(prev).add(next)));
  }, []);
  useEffect(() => {
    bodyRef.current?.scrollTo?.({ top: 0 });
  }, [tab]);
  const openTranscript = useCallback(() => {
    setTranscriptOpen(true);
    setTranscriptEverOpened(true);
  }, []);
  const closeTranscript = useCallback(() => setTranscriptOpen(false), []);
  // The finishing card's dictionary step: the summary tab with the transcript
  // open, then the transcript brought to the top once the tab has drawn (the
  // tab switch itself scrolls the body back to the top first).
  const dictTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (dictTimer.current !== null && clearTimeout(dictTimer.current)), []);
  const openTranscriptForDictionary = useCallback(() => {
    showTab("summary");
    openTranscript();
    if (dictTimer.current !== null) clearTimeout(dictTimer.current);
    dictTimer.current = setTimeout(() => {
      dictTimer.current = null;
      const section = bodyRef.current?.querySelector('[data-section="transcript"]');
      section?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    }, TRANSCRIPT_SCROLL_DELAY_MS);
  }, [showTab, openTranscript]);
  return { tab, showTab, opened, transcriptOpen, transcriptEverOpened, openTranscript, closeTranscript, openTranscriptForDictionary, bodyRef };
}

export type DetailTabs = ReturnType<typeof useDetailTabs>;

/**
 * The transcript's text, read when `needed` and again when the record says it
 * was rewritten; null until read. An answer that arrives after the path or
 * the held text changed is dropped.
 */
export function useTranscriptText(m: MeetingData, needed: boolean) {
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const [transcript, setTranscript] = useState<string | null>(null);
  const transcriptRef = useRef<string | null>(null);
  transcriptRef.current = transcript;
  const pathRef = useRef(m.transcriptPath);
  pathRef.current = m.transcriptPath;
  const reloadTranscript = useCallback(() => {
    const path = pathRef.current;
    if (!path) {
      setTranscript("");
      return;
    }
    const held = transcriptRef.current;
    invoke<string>("read_transcript", { path }).then(
      (text) => {
        if (!live.current || pathRef.current !== path || transcriptRef.current !== held) return;
        setTranscript(typeof text === "string" ? text : "");
      },
      () => live.current && pathRef.current === path && transcriptRef.current === held && setTranscript(""),
    );
  }, []);
  useEffect(() => {
    setTranscript(null);
  }, [m.transcriptPath]);
  useEffect(() => {
    if (needed && transcript === null) reloadTranscript();
  }, [needed, transcript, reloadTranscript, m.transcriptPath]);
  // A rewrite from elsewhere (naming a speaker) stamps the record: read the file again.
  const stamp = useRef(m.transcriptUpdatedAt);
  useEffect(() => {
    if (stamp.current === m.transcriptUpdatedAt) return;
    stamp.current = m.transcriptUpdatedAt;
    if (transcriptRef.current !== null) reloadTranscript();
  }, [m.transcriptUpdatedAt, reloadTranscript]);
  /** Reads the file again when the text was read already (a dictionary change rewrote it). */
  const reloadIfRead = useCallback(() => transcriptRef.current !== null && reloadTranscript(), [reloadTranscript]);
  return { transcript, setTranscript, reloadIfRead };
}

// ---- a search hit to land on ----

export function useSearchJump(
  target: SearchJumpTarget | null | undefined,
  onHandled: (() => void) | undefined,
  transcript: string | null,
  showTab: (t: DetailTab) => void,
  openTranscript: () => void,
  bodyRef: React.RefObject<HTMLDivElement | null>,
) {
  const handled = useRef(onHandled);
  handled.current = onHandled;
  const loaded = useRef(transcript !== null);
  loaded.current = transcript !== null;
  useEffect(() => {
    if (!target) return;
    showTab("summary");
    const toTranscript = target.source === "transcript";
    if (toTranscript) openTranscript();
    const wait = toTranscript && !loaded.current ? 700 : 300;
    const timer = setTimeout(() => {
      const section = bodyRef.current?.querySelector(`[data-section="${target.source}"]`);
      if (!section) {
        handled.current?.();
        return;
      }
      const candidates = Array.from(section.querySelectorAll<HTMLElement>("p, li, [data-line]"));
      const line = target.line.trim();
      const query = target.query.toLowerCase();
      let hit = line ? candidates.find((el) => (el.textContent ?? "").trim().includes(line)) : undefined;
      if (!hit) {
        const matching = candidates.filter((el) => (el.textContent ?? "").toLowerCase().includes(query));
        hit = matching.sort((a, b) => (a.textContent ?? "").length - (b.textContent ?? "").length)[0];
      }
      if (hit) {
        hit.scrollIntoView?.({ behavior: "smooth", block: "center" });
        hit.classList.add("search-highlight-flash");
        const el = hit;
        setTimeout(() => el.classList.remove("search-highlight-flash"), 2400);
      }
      handled.current?.();
    }, wait);
    // The highlight outlives the jump: it fades by itself once handled.
    return () => clearTimeout(timer);
  }, [target]); // eslint-disable-line react-hooks/exhaustive-deps
}

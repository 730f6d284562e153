// Screen stills taken while recording: a strip under the memo, small
// thumbnails between transcript rows, and a viewer that shows one at a time.
import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { ChevronLeftIcon, ChevronRightIcon, CloseIcon } from "../icons";
import type { MeetingCapture } from "../rules/types";
import { assetUrl } from "../shell";
import { byElapsed, captureTimeText } from "./rules";
import "./finishing.css";

function urlOf(path: string): string | null {
  try {
    return path ? assetUrl(path) : null;
  } catch {
    return null;
  }
}

export interface CaptureThumbnailProps {
  capture: MeetingCapture;
  size: "md" | "sm";
  onOpen: () => void;
}

export function CaptureThumbnail({ capture, size, onOpen }: CaptureThumbnailProps) {
  const url = urlOf(capture.path);
  if (!url) return null;
  const time = captureTimeText(capture.elapsedSec);
  return (
    <button type="button" className={`capture-tile capture-tile--${size}`} title="大きく見る" onClick={onOpen}>
      <img src={url} alt={`${time} の画面`} draggable={false} />
      <span className="capture-tile__time">{time}</span>
    </button>
  );
}

export interface CaptureStripProps {
  captures: MeetingCapture[];
}

export function CaptureStrip({ captures }: CaptureStripProps) {
  const ordered = useMemo(() => byElapsed(captures), [captures]);
  const [open, setOpen] = useState<number | null>(null);
  if (ordered.length === 0) return null;
  return (
    <section className="capture-strip" aria-label="録音中に撮った画面">
      <h3 className="capture-strip__title">
        録音中に撮った画面<span className="capture-strip__count">{ordered.length}</span>
      </h3>
      <div className="capture-strip__row">
        {ordered.map((c, i) => (
          <CaptureThumbnail key={`${c.path}-${i}`} capture={c} size="md" onOpen={() => setOpen(i)} />
        ))}
      </div>
      {open !== null && (
        <CaptureViewer captures={ordered} index={open} onClose={() => setOpen(null)} onIndexChange={setOpen} />
      )}
    </section>
  );
}

export interface CaptureViewerProps {
  /** Ordered by time. */
  captures: MeetingCapture[];
  index: number;
  onClose: () => void;
  onIndexChange: (index: number) => void;
}

export function CaptureViewer({ captures, index, onClose, onIndexChange }: CaptureViewerProps) {
  const capture = captures[index];
  const hasPrev = index > 0;
  const hasNext = index < captures.length - 1;
  const layerRef = useRef<HTMLDivElement>(null);
  const keys = useRef({ hasPrev, hasNext, index, onClose, onIndexChange });
  keys.current = { hasPrev, hasNext, index, onClose, onIndexChange };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keys.current;
      if (e.key === "Escape") {
        e.preventDefault();
        k.onClose();
      } else if (e.key === "ArrowLeft" && k.hasPrev) {
        e.preventDefault();
        k.onIndexChange(k.index - 1);
      } else if (e.key === "ArrowRight" && k.hasNext) {
        e.preventDefault();
        k.onIndexChange(k.index + 1);
      }
    };
    window.addEventListener("keydown", onKey);
    layerRef.current?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  if (!capture) return null;
  const url = urlOf(capture.path);
  const time = captureTimeText(capture.elapsedSec);
  return createPortal(
    <div
      ref={layerRef}
      className="capture-viewer"
      role="dialog"
      aria-modal="true"
      aria-label={`録音開始から ${time}`}
      tabIndex={-1}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <button type="button" className="capture-viewer__close" onClick={onClose}>
        <CloseIcon width={14} height={14} />
        閉じる
      </button>
      <div
        className="capture-viewer__stage"
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        {hasPrev && (
          <button
            type="button"
            className="capture-viewer__nav capture-viewer__nav--prev"
            title="前の画面 (←)"
            aria-label="前の画面"
            onClick={() => onIndexChange(index - 1)}
          >
            <ChevronLeftIcon width={20} height={20} />
          </button>
        )}
        {url && <img className="capture-viewer__image" src={url} alt={`${time} の画面`} draggable={false} />}
        {hasNext && (
          <button
            type="button"
            className="capture-viewer__nav capture-viewer__nav--next"
            title="次の画面 (→)"
            aria-label="次の画面"
            onClick={() => onIndexChange(index + 1)}
          >
            <ChevronRightIcon width={20} height={20} />
          </button>
        )}
      </div>
      <p className="capture-viewer__caption">
        録音開始から {time}
        {captures.length > 1 && (
          <span className="capture-viewer__position">
            {index + 1} / {captures.length}
          </span>
        )}
      </p>
    </div>,
    document.body,
  );
}

// The summary without its action items, rendered from Markdown (never raw
// HTML: text that looks like it shows as text). Every paragraph and list item is a click-to-edit line whose edit is
// placed back into the summary's Markdown by its source lines.
import type { Element, ElementContent } from "hast";
import { Children, isValidElement, useEffect, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import { ClickToEditText } from "../notes/ClickToEditText";
import { DictionaryPrompt } from "../notes/DictionaryPrompt";
import { applySummaryBlockEdit, type BlockPosition, type DictionaryPair } from "../notes/rules";
import { remarkHtmlAsText } from "./htmlAsText";

export const UNLOCATABLE_TEXT = "この行は直せませんでした。変更は保存していません。";

export interface SummaryViewProps {
  /** The rendered part of the summary (without the action items). */
  rest: string;
  /** The whole summary, where edits are placed. */
  summary: string;
  /** Stores a rewritten summary (the record first, then the file). */
  onSummaryChange: (summary: string) => void;
}

/** The text of a node's children put together, nested lists left out. */
function hastText(node: ElementContent | Element): string {
  if (node.type === "text") return node.value;
  if (node.type !== "element") return "";
  if (node.tagName === "ul" || node.tagName === "ol") return "";
  return node.children.map(hastText).join("");
}

function positionOf(node: Element | undefined): BlockPosition | null {
  const start = node?.position?.start.line;
  const end = node?.position?.end.line;
  return start && end ? { start, end } : null;
}

function blockKey(position: BlockPosition | null, text: string): string {
  return position ? `${position.start}-${position.end}` : `text:${text}`;
}

export function SummaryView({ rest, summary, onSummaryChange }: SummaryViewProps) {
  const [prompt, setPrompt] = useState<{ text: string; pair: DictionaryPair } | null>(null);
  const [unlocatable, setUnlocatable] = useState<string | null>(null);
  useEffect(() => setUnlocatable(null), [summary]);

  const edit = (position: BlockPosition | null, key: string, after: string, before: string): boolean => {
    const out = applySummaryBlockEdit(summary, position, before, after);
    if (out.kind === "unlocatable") {
      setUnlocatable(key);
      return false;
    }
    if (out.kind === "changed") {
      onSummaryChange(out.summary);
      setPrompt(out.pair ? { text: after.trim(), pair: out.pair } : null);
    }
    return true;
  };

  const block = (node: Element | undefined, tail: ReactNode, className: string) => {
    const text = node ? hastText(node).trim() : "";
    const position = positionOf(node);
    const key = blockKey(position, text);
    return {
      field: (
        <ClickToEditText className={className} value={text} onSave={(after, before) => edit(position, key, after, before)} />
      ),
      under: (
        <>
          {unlocatable === key ? (
            <div className="summary-notice" role="alert">
              <span>{UNLOCATABLE_TEXT}</span>
              <button type="button" className="btn btn--ghost summary-notice__close" onClick={() => setUnlocatable(null)}>
                閉じる
              </button>
            </div>
          ) : null}
          {prompt && prompt.text === text ? <DictionaryPrompt pairs={[prompt.pair]} onDone={() => setPrompt(null)} /> : null}
          {tail}
        </>
      ),
    };
  };

  const components: Components = {
    p: ({ node }: ExtraProps) => {
      const b = block(node, null, "summary-block__text");
      return (
        <div className="summary-block">
          {b.field}
          {b.under}
        </div>
      );
    },
    li: ({ node, children }: { children?: ReactNode } & ExtraProps) => {
      const nested = Children.toArray(children).filter((c) => isValidElement(c) && (c.type === "ul" || c.type === "ol"));
      const b = block(node, nested, "summary-block__text");
      return (
        <li className="summary-item">
          <span className="summary-item__bullet" aria-hidden="true" />
          <div className="summary-item__body">
            {b.field}
            {b.under}
          </div>
        </li>
      );
    },
    a: ({ children }: { children?: ReactNode }) => <span>{children}</span>,
    img: () => null,
  };

  return (
    <div className="summary-markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkHtmlAsText]} components={components} skipHtml>
        {rest}
      </ReactMarkdown>
    </div>
  );
}

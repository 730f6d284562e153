// The memo: a small rich-text editor (level-2 headings, bold, italic, bullet
// lists) that saves by itself a second after typing stops, and at once when
// it loses focus or goes away with a change pending.
import { EditorContent, useEditor, useEditorState, type Editor } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { Placeholder } from "@tiptap/extensions";
import "./notes.css";
import { sanitizeNotesHtml } from "./sanitize";
import { useEffect, useRef, type ReactNode } from "react";

export interface NotesEditorProps {
  initialValue?: string;
  onChange: (html: string) => void;
  placeholder?: string;
}

/** Quiet time after the last change before the memo is saved. */
export const NOTES_SAVE_DELAY_MS = 1000;

const SHORTCUT_PREFIX = "Ctrl+";

export function NotesEditor({ initialValue = "", onChange, placeholder = "メモを入力..." }: NotesEditorProps) {
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef<string | null>(null);
  const placeholderRef = useRef(placeholder);
  placeholderRef.current = placeholder;

  const flush = (html: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    pending.current = null;
    onChangeRef.current(html);
  };

  const editor = useEditor({
    extensions: [
      StarterKit.configure({
        heading: { levels: [2] },
        codeBlock: false,
        blockquote: false,
        horizontalRule: false,
        code: false,
      }),
      Placeholder.configure({ placeholder: () => placeholderRef.current }),
    ],
    // Stored memos may come from elsewhere (sync): only what the schema knows
    // reaches the editor.
    content: sanitizeNotesHtml(initialValue),
    editorProps: { attributes: { class: "notes-editor-content", "aria-label": "メモ" } },
    onUpdate: ({ editor: e }) => {
      pending.current = e.getHTML();
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        if (pending.current !== null) flush(pending.current);
      }, NOTES_SAVE_DELAY_MS);
    },
    onBlur: ({ editor: e }) => flush(e.getHTML()),
  });

  // A new placeholder is drawn at once (the decoration is read on every transaction).
  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.view.dispatch(editor.state.tr);
  }, [editor, placeholder]);

  useEffect(
    () => () => {
      if (pending.current !== null) flush(pending.current);
    },
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return (
    <div className="notes-editor">
      {editor ? <Toolbar editor={editor} /> : null}
      <EditorContent editor={editor} className="notes-editor__body" />
    </div>
  );
}

function Toolbar({ editor }: { editor: Editor }) {
  const active = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      heading: e.isActive("heading", { level: 2 }),
      bold: e.isActive("bold"),
      italic: e.isActive("italic"),
      bullet: e.isActive("bulletList"),
    }),
  });
  return (
    <div className="notes-toolbar" role="toolbar" aria-label="書式">
      <ToolButton title="見出し" on={active.heading} act={() => editor.chain().focus().toggleHeading({ level: 2 }).run()}>
        <span className="notes-toolbar__glyph">H</span>
      </ToolButton>
      <ToolButton title={`太字 ${SHORTCUT_PREFIX}B`} on={active.bold} act={() => editor.chain().focus().toggleBold().run()}>
        <span className="notes-toolbar__glyph notes-toolbar__glyph--bold">B</span>
      </ToolButton>
      <ToolButton title={`斜体 ${SHORTCUT_PREFIX}I`} on={active.italic} act={() => editor.chain().focus().toggleItalic().run()}>
        <span className="notes-toolbar__glyph notes-toolbar__glyph--italic">I</span>
      </ToolButton>
      <span className="notes-toolbar__divider" aria-hidden="true" />
      <ToolButton title="箇条書き" on={active.bullet} act={() => editor.chain().focus().toggleBulletList().run()}>
        <svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" aria-hidden="true">
          <path d="M9 6.5h11M9 12h11M9 17.5h11" />
          <circle cx="4.5" cy="6.5" r="1" fill="currentColor" />
          <circle cx="4.5" cy="12" r="1" fill="currentColor" />
          <circle cx="4.5" cy="17.5" r="1" fill="currentColor" />
        </svg>
      </ToolButton>
    </div>
  );
}

function ToolButton({ title, on, act, children }: { title: string; on: boolean; act: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={`notes-toolbar__btn${on ? " is-active" : ""}`}
      title={title}
      aria-label={title.split(" ")[0]}
      aria-pressed={on}
      onMouseDown={(e) => e.preventDefault()}
      onClick={act}
    >
      {children}
    </button>
  );
}

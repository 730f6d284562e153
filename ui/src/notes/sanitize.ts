// A meeting's memo is stored HTML that may come from anywhere (another
// device, the server's sync): before it reaches the editor it is cut down to
// what the editor's schema knows, so no handler, script or foreign address in
// it ever reaches the page. It is parsed by parse5, a spec-following HTML
// parser in plain script, not by the page's DOM: even an inert document
// reports the page's policy for every handler attribute it parses, and none
// of the memo's markup should touch the page at all.
import { parseFragment, serialize, type DefaultTreeAdapterTypes as T } from "parse5";

/** The elements of the memo editor's schema (StarterKit as the editor configures it). */
export const NOTES_TAGS = new Set(["p", "br", "h2", "strong", "b", "em", "i", "s", "del", "strike", "u", "a", "ul", "ol", "li"]);

/** Elements whose content is no text of the memo (code, styles, embedded documents): dropped whole. */
const DROPPED_WHOLE = new Set([
  "script", "style", "template", "iframe", "frame", "frameset", "object", "embed", "noscript", "noembed", "noframes",
  "textarea", "select", "title", "xmp", "plaintext",
]);

const HTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

/** Web and mail addresses only; nothing that runs or embeds (javascript:, data:, …). */
const SAFE_ADDRESS = /^(?:https?:|mailto:)/i;

/** The attributes that schema reads, each with the values it may keep. */
const ATTRIBUTES: Record<string, (value: string) => boolean> = {
  // Blanks and control characters are ignored in a scheme by browsers: so here too.
  href: (value) => SAFE_ADDRESS.test(value.replace(/[\u0000-\u0020\u007f-\u009f]/g, "")),
  start: (value) => /^\d{1,9}$/.test(value.trim()),
};

function isElement(node: T.ChildNode): node is T.Element {
  return "tagName" in node;
}

/** The sanitised children of `parent`, in place. */
function clean(parent: T.ParentNode): void {
  const kept: T.ChildNode[] = [];
  for (const child of parent.childNodes) {
    if (child.nodeName === "#text") {
      kept.push(child);
      continue;
    }
    if (!isElement(child)) continue; // comments, doctypes
    if (child.namespaceURI !== HTML_NAMESPACE || DROPPED_WHOLE.has(child.tagName)) continue; // SVG, MathML, code
    clean(child);
    if (NOTES_TAGS.has(child.tagName)) {
      child.attrs = child.attrs.filter((a) => !a.namespace && ATTRIBUTES[a.name]?.(a.value));
      kept.push(child);
    } else {
      // An element the editor does not know: its text stays, the element goes.
      for (const grandchild of child.childNodes) {
        grandchild.parentNode = parent;
        kept.push(grandchild);
      }
    }
  }
  parent.childNodes = kept;
}

/** The memo's HTML with only the editor's elements and attributes left; the text of everything else is kept. */
export function sanitizeNotesHtml(html: string): string {
  if (!html) return "";
  const fragment = parseFragment(html);
  clean(fragment);
  return serialize(fragment);
}

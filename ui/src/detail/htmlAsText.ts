// Summaries are Markdown written by a model or a person, never HTML: text in
// them that looks like HTML ("<TBD>", "<img …>", a "<script>" line) is shown
// as the text it is, as the transcript shows it, instead of being dropped or
// run. A remark plugin that turns every raw-HTML node into plain text.
import type { Html, Nodes, Paragraph, Parent, Root, Text } from "mdast";

/** Parents whose children are blocks: raw HTML there becomes a paragraph of its text. */
const BLOCK_PARENTS = new Set(["root", "blockquote", "listItem", "footnoteDefinition"]);

function asText(node: Html): Text {
  return { type: "text", value: node.value, position: node.position };
}

function convert(parent: Parent): void {
  const block = BLOCK_PARENTS.has(parent.type);
  parent.children = parent.children.map((child) => {
    if (child.type === "html") {
      const text = asText(child);
      return block ? ({ type: "paragraph", children: [text], position: child.position } satisfies Paragraph) : text;
    }
    if ("children" in child) convert(child as Parent);
    return child;
  }) as Parent["children"];
}

/** The plugin: raw HTML kept as visible text. */
export function remarkHtmlAsText() {
  return (tree: Root) => convert(tree as Nodes as Parent);
}

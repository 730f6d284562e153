import { describe, expect, it } from "vitest";
import { sanitizeNotesHtml } from "./sanitize";

describe("the memo's stored HTML", () => {
  it.each([
    ["a handler on a picture", `<p>議題</p><img src=x onerror="document.title='owned'">`, "<p>議題</p>"],
    ["a script", `<p>決定</p><script>document.title='owned'</script>事項`, "<p>決定</p>事項"],
    ["a script address", `<p><a href="javascript:document.title='owned'">リンク</a></p>`, "<p><a>リンク</a></p>"],
    ["an obscured script address", `<p><a href=" JaVa&#x09;ScRiPt:alert(1)">押す</a></p>`, "<p><a>押す</a></p>"],
    ["a data address", `<p><a href="data:text/html,<script>alert(1)</script>">資料</a></p>`, "<p><a>資料</a></p>"],
    ["a handler on a kept element", `<p onclick="alert(1)" style="color:red" class="x">次回</p>`, "<p>次回</p>"],
    ["an inline frame and an SVG", `<p>前</p><iframe src="https://evil.example"></iframe><svg onload="alert(1)"><text>図</text></svg><p>後</p>`, "<p>前</p><p>後</p>"],
    ["a style sheet", `<style>body{display:none}</style><p>本文</p>`, "<p>本文</p>"],
    ["an unknown element", `<p><font color=red onmouseover="alert(1)">強調</font>した</p>`, "<p>強調した</p>"],
  ])("drops %s and keeps the text", (_name, stored, kept) => {
    expect(sanitizeNotesHtml(stored)).toBe(kept);
  });

  it("keeps everything the editor writes", () => {
    const written =
      `<h2>議題</h2><p><strong>太字</strong><em>斜体</em><s>取消</s><u>下線</u><br>改行</p>` +
      `<ul><li><p>項目</p></li></ul><ol start="3"><li><p>三</p></li></ol>` +
      `<p><a href="https://example.com/a?b=1">web</a> <a href="mailto:a@example.com">mail</a></p>`;
    expect(sanitizeNotesHtml(written)).toBe(written);
  });

  it("leaves plain text as it is", () => {
    expect(sanitizeNotesHtml("次回は6月 (a < b)")).toBe("次回は6月 (a &lt; b)");
    expect(sanitizeNotesHtml("")).toBe("");
  });
});

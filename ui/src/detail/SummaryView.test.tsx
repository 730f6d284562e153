import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { SummaryView } from "./SummaryView";

afterEach(() => cleanup());

function shown(markdown: string): { text: string; html: string } {
  const { container } = render(<SummaryView rest={markdown} summary={markdown} onSummaryChange={() => {}} />);
  const root = container.querySelector(".summary-markdown") as HTMLElement;
  return { text: root.textContent ?? "", html: root.innerHTML };
}

describe("the rendered summary", () => {
  it.each([
    ["a placeholder in angle brackets", "- 担当: <TBD>", "担当: <TBD>"],
    ["a picture tag with a handler", "資料 <img src=x onerror=\"document.title='owned'\"> を共有", "資料 <img src=x onerror=\"document.title='owned'\"> を共有"],
    ["a script line", "<script>document.title='owned'</script>", "<script>document.title='owned'</script>"],
    ["inline markup", "予算は <b>未定</b> です", "予算は <b>未定</b> です"],
    ["a comment", "次回 <!-- 非公開 --> 確認", "次回 <!-- 非公開 --> 確認"],
  ])("shows %s as text", (_name, markdown, text) => {
    const out = shown(markdown);
    expect(out.text).toContain(text);
    expect(out.html).not.toMatch(/<(img|script|b)[\s>]/);
  });

  it("still renders the Markdown itself", () => {
    const out = shown("## 決定事項\n\n- **予算**を承認");
    expect(out.text).toContain("決定事項");
    expect(out.text).toContain("予算を承認");
  });
});

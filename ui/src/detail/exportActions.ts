// The header menu's export of a finished meeting to Notion: a failure says
// where to check the connection; a success offers to open the page.
import type { MeetingData } from "../rules/types";
import { ask, message, openUrl } from "../shell";

export const NOTION_FAILED_TEXT = "Notion に書き出せませんでした。設定 > 連携 で接続を確かめてください。";

export async function exportToNotion(
  meeting: MeetingData,
  onExportNotion: (meeting: MeetingData) => Promise<string | null | undefined>,
): Promise<void> {
  let url: string | null | undefined;
  try {
    url = await onExportNotion(meeting);
  } catch (err) {
    console.error("Notion export failed:", err);
    await message(NOTION_FAILED_TEXT, { title: "書き出せませんでした", kind: "warning" }).catch(() => {});
    return;
  }
  const open = await ask("Notion に書き出しました。", {
    title: "書き出しました",
    okLabel: "Notion で開く",
    cancelLabel: "閉じる",
  }).catch(() => false);
  if (open && url) await openUrl(url).catch(() => {});
}

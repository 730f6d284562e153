// The dictionary's screens as the browser suite looks at them, over the real
// backend (only in the suite's own build): the settings screen's accuracy
// column and a finished meeting with the banner above its minutes.
import type { MeetingData } from "../rules/types";
import { DictionaryEditor, DictionaryGrowthPanel, useDictionaryEditor, useDictionaryImpact } from "./DictionarySettings";
import { MisrecognitionBanner } from "./MisrecognitionBanner";
import "./galleryScenes.css";

const meeting: MeetingData = {
  id: "gallery-meeting",
  title: "営業チーム定例",
  date: "2026-12-14",
  status: "done",
} as MeetingData;

const minutes = [
  ["決定事項", "次回のミーティングで新しい見積もりの形式を共有する。議事録は各自で確認し、修正は金曜までに反映する。"],
  ["アクションアイテム", "田中さん: 顧客向けの資料を更新する。佐藤さん: 会議室の予約を月末までに済ませる。"],
  ["話し合ったこと", "来期の目標と、オンライン商談の進め方について意見を出し合った。録音の文字起こしの精度についても話題になった。"],
];

/** The accuracy column's dictionary parts, holding what they read as the settings screen does. */
function DictionaryColumn() {
  const impact = useDictionaryImpact();
  const editor = useDictionaryEditor();
  return (
    <>
      <DictionaryGrowthPanel impact={impact} />
      <DictionaryEditor {...editor} />
    </>
  );
}

export function DictionaryScene({ scene }: { scene: string }) {
  if (scene === "dictionary-settings") {
    return (
      <div className="dict-scene" data-view="main" data-gallery={scene}>
        <div className="dict-scene__column">
          <h2 className="dict-scene__heading">精度</h2>
          <DictionaryColumn />
        </div>
      </div>
    );
  }
  if (scene === "dictionary-banner") {
    return (
      <div className="dict-scene" data-view="main" data-gallery={scene}>
        <div className="dict-scene__column">
          <h2 className="dict-scene__heading">{meeting.title}</h2>
          <MisrecognitionBanner meeting={meeting} />
          {minutes.map(([head, body]) => (
            <section key={head} className="dict-scene__minutes">
              <h3>{head}</h3>
              <p>{body}</p>
            </section>
          ))}
        </div>
      </div>
    );
  }
  return null;
}

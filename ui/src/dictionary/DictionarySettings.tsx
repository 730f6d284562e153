// The dictionary's place in the settings screen: its growth panel and its
// editor with the scan of past transcripts. What they show is read when the
// screen opens and held by the screen (the hooks below), so a visit to
// another section neither reads it again nor loses rows typed but not saved.
import { useEffect, useRef, useState } from "react";
import { message } from "../shell";
import {
  checkDictionaryTerm,
  dictionaryImpact,
  loadDictionary,
  saveDictionaryWithDeletions,
  type DictionaryImpact,
} from "./api";
import { candidateKey, type Candidate } from "./candidates";
import { cumulative, mergeEditedTerms, monthLabel, type EditorRow } from "./editorRules";
import { dismiss, lastAuthUid, scanForSettings } from "./scan";
import "./dictionary.css";

const SAVED_NOTICE_MS = 2000;
const count = (n: number) => n.toLocaleString("en-US");

// ---- growth panel -----------------------------------------------------------

/** The growth figures: null while they are counted, "failed" when they could not be. */
export type GrowthFigures = DictionaryImpact | null | "failed";

/** The growth figures, read once when the settings screen opens. */
export function useDictionaryImpact(): GrowthFigures {
  const [impact, setImpact] = useState<GrowthFigures>(null);
  useEffect(() => {
    let live = true;
    dictionaryImpact().then(
      (v) => live && setImpact(v),
      (err) => {
        console.error("dictionary_impact failed:", err);
        if (live) setImpact("failed");
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return impact;
}

export function DictionaryGrowthPanel({ impact }: { impact: GrowthFigures }) {
  if (impact === "failed") return null;
  return (
    <section className="dict-card dict-growth" aria-labelledby="dict-growth-title">
      <h3 id="dict-growth-title" className="dict-card__title">
        育ち具合
      </h3>
      <p className="dict-card__lead">使うほど、あなたの言葉に合っていきます。</p>
      {impact === null ? (
        <p className="dict-growth__waiting" role="status">
          数えています…
        </p>
      ) : (
        <FigureList impact={impact} />
      )}
    </section>
  );
}

function FigureList({ impact }: { impact: DictionaryImpact }) {
  const figures: [number, string, string][] = [
    [impact.terms, "語", "覚えた言葉"],
    [impact.voices, "人", "覚えた声"],
    [impact.corrections, "箇所", "いまの辞書が効く"],
  ];
  return (
    <>
      <div className="dict-growth__figures">
        {figures.map(([n, unit, caption]) => (
          <div key={caption} className="dict-figure">
            <div className="dict-figure__value">
              <span className="dict-figure__number">{count(n)}</span>
              <span className="dict-figure__unit">{unit}</span>
            </div>
            <div className="dict-figure__caption">{caption}</div>
          </div>
        ))}
      </div>
      {impact.monthly.length >= 2 ? <GrowthChart monthly={impact.monthly} /> : null}
      <p className="dict-growth__text">
        {impact.terms === 0
          ? "よく間違って変換される言葉を登録すると、次の議事録から自動で直ります。"
          : `いまの辞書なら、これまでの文字起こし ${count(impact.transcripts)} 件のうち ${count(impact.corrections)} 箇所が正しい表記になります。`}
      </p>
      {impact.top.length > 0 ? (
        <div className="dict-growth__top">
          <div className="dict-growth__caption">よく効いている言葉</div>
          <ul className="dict-top">
            {impact.top.map((t) => (
              <li key={candidateKey(t.wrong, t.correct)} className="dict-top__row">
                <span className="dict-top__pair">
                  <span className="dict-top__wrong">{t.wrong}</span>
                  <span className="dict-arrow" aria-hidden="true">
                    →
                  </span>
                  <span className="dict-top__correct">{t.correct}</span>
                </span>
                <span className="dict-top__count">{count(t.count)}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </>
  );
}

const CHART_W = 300;
const CHART_H = 64;

function GrowthChart({ monthly }: { monthly: { month: string; count: number }[] }) {
  const totals = cumulative(monthly.map((m) => m.count));
  const top = Math.max(1, totals[totals.length - 1]);
  const step = CHART_W / (totals.length - 1);
  const points = totals.map((v, i) => [i * step, CHART_H - (v / top) * (CHART_H - 4)] as const);
  const line = points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(" ");
  return (
    <figure className="dict-chart">
      <svg viewBox={`0 0 ${CHART_W} ${CHART_H}`} preserveAspectRatio="none" className="dict-chart__svg" aria-hidden="true">
        <polygon className="dict-chart__area" points={`0,${CHART_H} ${line} ${CHART_W},${CHART_H}`} />
        <polyline className="dict-chart__line" points={line} vectorEffect="non-scaling-stroke" />
      </svg>
      <figcaption className="dict-chart__labels">
        <span>{monthLabel(monthly[0].month)}</span>
        <span>{monthLabel(monthly[monthly.length - 1].month)}</span>
      </figcaption>
    </figure>
  );
}

// ---- editor -----------------------------------------------------------------

let nextRowId = 1;
const rowOf = (wrong: string, correct: string): EditorRow => ({ id: nextRowId++, wrong, correct });
const rowsOf = (terms: Record<string, string>) => Object.entries(terms).map(([w, c]) => rowOf(w, c));

/**
 * The editor's rows and the baseline they were loaded from, read once when
 * the settings screen opens and kept for as long as it is open, with the
 * save and the adoption of a scanned candidate that work on them.
 */
export function useDictionaryEditor() {
  const [rows, setRows] = useState<EditorRow[]>([]);
  const baseline = useRef<Record<string, string>>({});
  const [justSaved, setJustSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const adoptQueue = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    let live = true;
    loadDictionary().then(
      (d) => {
        if (!live) return;
        baseline.current = d.terms;
        setRows(rowsOf(d.terms));
      },
      (err) => console.error("load_dictionary failed:", err),
    );
    return () => {
      live = false;
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, []);

  const save = async () => {
    try {
      const complete = rows.filter((r) => r.wrong.trim() !== "" && r.correct.trim() !== "");
      for (const r of complete) {
        const problem = await checkDictionaryTerm(r.wrong.trim(), r.correct.trim());
        if (problem) {
          await message(`「${r.wrong.trim()} → ${r.correct.trim()}」は登録できません。\n${problem}`);
          return;
        }
      }
      const stored = await loadDictionary();
      const { terms, removed } = mergeEditedTerms(stored.terms, baseline.current, rows);
      await saveDictionaryWithDeletions({ people: stored.people, terms }, lastAuthUid(), [], removed);
      baseline.current = terms;
      setRows(rowsOf(terms));
      setJustSaved(true);
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setJustSaved(false), SAVED_NOTICE_MS);
    } catch (err) {
      console.error("Dictionary save error:", err);
    }
  };

  const adopt = (c: Candidate) => {
    setRows((rs) =>
      rs.some((r) => r.wrong.trim() === c.wrong)
        ? rs.map((r) => (r.wrong.trim() === c.wrong ? { ...r, wrong: c.wrong, correct: c.correct } : r))
        : [...rs, rowOf(c.wrong, c.correct)],
    );
    baseline.current = { ...baseline.current, [c.wrong]: c.correct };
    // One save at a time, each on the file as it is then.
    adoptQueue.current = adoptQueue.current.then(async () => {
      try {
        const stored = await loadDictionary();
        await saveDictionaryWithDeletions({ people: stored.people, terms: { ...stored.terms, [c.wrong]: c.correct } }, "", [], []);
      } catch (err) {
        console.error("Dictionary suggest save error:", err);
      }
    });
  };

  return { rows, setRows, save, adopt, justSaved };
}

export function DictionaryEditor({ rows, setRows, save, adopt, justSaved }: ReturnType<typeof useDictionaryEditor>) {
  const edit = (id: number, patch: Partial<EditorRow>) => setRows((rs) => rs.map((r) => (r.id === id ? { ...r, ...patch } : r)));

  return (
    <section className="dict-card dict-editor" aria-labelledby="dict-editor-title">
      <h3 id="dict-editor-title" className="dict-card__title">
        カスタム辞書
      </h3>
      <p className="dict-card__lead">文字起こし・要約の精度向上に使用します。音声認識の誤りを正しい表記に補正します。</p>
      <div className="dict-editor__label" id="dict-terms-label">
        用語の補正
      </div>
      <ul className="dict-rows" aria-labelledby="dict-terms-label">
        {rows.map((r) => (
          <li key={r.id} className="dict-row">
            <input
              className="text-input dict-row__input"
              placeholder="誤認識"
              aria-label="誤認識"
              value={r.wrong}
              onChange={(e) => edit(r.id, { wrong: e.target.value })}
            />
            <span className="dict-arrow" aria-hidden="true">
              →
            </span>
            <input
              className="text-input dict-row__input"
              placeholder="正しい用語"
              aria-label="正しい用語"
              value={r.correct}
              onChange={(e) => edit(r.id, { correct: e.target.value })}
            />
            <button
              type="button"
              className="icon-btn dict-row__remove"
              aria-label="削除"
              onClick={() => setRows((rs) => rs.filter((x) => x.id !== r.id))}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <div className="dict-editor__actions">
        <button type="button" className="btn btn--ghost dict-editor__add" onClick={() => setRows((rs) => [...rs, rowOf("", "")])}>
          + 追加
        </button>
        <span className="dict-editor__spacer" />
        {justSaved ? (
          <span className="dict-editor__saved" role="status">
            辞書を保存しました
          </span>
        ) : null}
        <button type="button" className="btn btn--primary" onClick={() => void save()}>
          辞書を保存
        </button>
      </div>
      <SuggestionScanPanel rows={rows} onAdopt={adopt} />
    </section>
  );
}

// ---- scan of past transcripts ------------------------------------------------

interface ScanPanelProps {
  rows: EditorRow[];
  onAdopt: (c: Candidate) => void;
}

export function SuggestionScanPanel({ rows, onAdopt }: ScanPanelProps) {
  const [scanning, setScanning] = useState(false);
  const [found, setFound] = useState<Candidate[] | null>(null);
  const [adopted, setAdopted] = useState(0);

  const scan = async () => {
    setScanning(true);
    try {
      setFound(await scanForSettings(rows));
      setAdopted(0);
    } catch (err) {
      console.error("dictionary suggest scan error", err);
    } finally {
      setScanning(false);
    }
  };
  const drop = (c: Candidate) => setFound((f) => f?.filter((x) => x !== c) ?? null);

  return (
    <div className="dict-scan">
      <div className="dict-scan__head">
        <div className="dict-scan__text">
          <div className="dict-editor__label">誤変換の自動検出</div>
          <p className="dict-scan__desc">
            過去の議事録を解析して、繰り返し出てくる誤変換の候補を提案します。追加した候補は今後の文字起こしで自動的に補正されます。
          </p>
        </div>
        <button type="button" className="btn btn--secondary" disabled={scanning} onClick={() => void scan()}>
          {scanning ? "解析中..." : "過去の議事録から候補を探す"}
        </button>
      </div>
      {adopted > 0 ? (
        <p className="dict-scan__note" role="status">
          {adopted}件を辞書に追加しました
        </p>
      ) : null}
      {found !== null && found.length === 0 && adopted === 0 ? (
        <p className="dict-scan__note" role="status">
          新しい候補は見つかりませんでした。
        </p>
      ) : null}
      {found !== null && found.length > 0 ? (
        <ul className="dict-candidates">
          {found.map((c) => (
            <li key={candidateKey(c.wrong, c.correct)} className="dict-candidate">
              <div className="dict-candidate__text">
                <div className="dict-candidate__pair">
                  {c.wrong}
                  <span className="dict-arrow"> → </span>
                  {c.correct}
                </div>
                <div className="dict-candidate__meta">
                  {`過去の議事録に ${c.wrongCount}回`}
                  {c.correctCount !== undefined ? ` ・正しい表記は ${c.correctCount}回` : ""}
                  {c.personLike ? " ・別人の可能性があります" : ""}
                </div>
              </div>
              <div className="dict-candidate__actions">
                <button
                  type="button"
                  className="btn btn--primary dict-small-btn"
                  onClick={() => {
                    onAdopt(c);
                    drop(c);
                    setAdopted((n) => n + 1);
                  }}
                >
                  追加
                </button>
                <button
                  type="button"
                  className="btn btn--ghost dict-small-btn"
                  onClick={() => {
                    dismiss(c);
                    drop(c);
                  }}
                >
                  無視
                </button>
              </div>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

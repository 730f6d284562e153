// The names the popover offers for one speaker: the user's own name, the
// registered voices the speaker was close to, the registered and past names
// matching what is typed, and the typed name itself (or the registered name
// it loosely matches).
import { useCallback, useState, type ReactNode } from "react";
import { trimWhiteSpace } from "../rules/speakerLabel";
import type { ParticipantData } from "../rules/types";
import * as api from "./api";
import { candidateMatches, candidateNames, looseMatch, selfNameOf, type CandidateName, type SpeakerProfileInfo } from "./rules";
import type { NamingSource } from "./SpeakerNaming";

/** The registered voices, the names to offer and the user's own name, asked for again each time the popover opens. */
export function useNameCandidates() {
  const [profiles, setProfiles] = useState<SpeakerProfileInfo[]>([]);
  const [candidates, setCandidates] = useState<CandidateName[]>([]);
  const [selfName, setSelfName] = useState("");
  const load = useCallback(() => {
    const profilesAsked = api.listSpeakerProfiles().then(
      (list) => (Array.isArray(list) ? list : []),
      () => [] as SpeakerProfileInfo[],
    );
    const pastAsked = api.listNamedParticipants().then(
      (list) => (Array.isArray(list) ? list : []),
      () => [],
    );
    void Promise.all([profilesAsked, pastAsked]).then(([profileList, past]) => {
      setProfiles(profileList);
      setCandidates(candidateNames(profileList, past));
    });
    api.loadSettings().then(
      (s) => setSelfName(selfNameOf(s?.default_participants)),
      () => setSelfName(""),
    );
  }, []);
  return { profiles, candidates, selfName, load };
}

export interface NameListProps {
  participant: ParticipantData;
  input: string;
  selfName: string;
  candidates: CandidateName[];
  /** How many voices are registered; none changes the empty list's text. */
  profileCount: number;
  choose: (name: string, source: NamingSource) => void;
}

export function NameList({ participant: p, input, selfName, candidates, profileCount, choose }: NameListProps) {
  const typed = trimWhiteSpace(input);
  const rows: ReactNode[] = [];
  if (selfName && input === "" && p.name !== selfName) {
    rows.push(<ListRow key="self" name={selfName} tag="自分" onPick={() => choose(selfName, "self")} />);
  }
  const ambiguous = input === "" ? (p.ambiguousCandidates ?? []).slice(0, 3) : [];
  if (ambiguous.length > 0) {
    rows.push(
      <p key="amb-caption" className="naming-pop__caption">
        声が似ている登録済みの人 (確信が持てないため自動設定していません)
      </p>,
    );
    for (const name of ambiguous) {
      rows.push(<ListRow key={`amb-${name}`} name={name} tag="候補" onPick={() => choose(name, "candidate")} />);
    }
  }
  rows.push(
    <p key="list-caption" className="naming-pop__caption">
      登録済みの話者から選ぶ
    </p>,
  );
  const matching = candidates.filter((c) => candidateMatches(c.name, input));
  for (const c of matching) {
    rows.push(<ListRow key={`c-${c.name}`} name={c.name} count={`${c.count}回`} onPick={() => choose(c.name, c.source)} />);
  }
  if (matching.length === 0) {
    rows.push(
      <p key="none" className="naming-pop__empty">
        {profileCount === 0 ? "登録済みの話者はまだいません" : "一致する登録済みの話者がいません"}
      </p>,
    );
  }
  const exact = candidates.some((c) => c.name === typed);
  const loose = looseMatch(candidates, typed);
  return (
    <>
      <div className="naming-pop__list">{rows}</div>
      {typed !== "" && !exact && (
        <div className="naming-pop__actions">
          {loose && (
            <button type="button" className="naming-pop__action" onClick={() => choose(loose.name, "loose")}>
              「{loose.name}」として登録済みです — この名前を使う
            </button>
          )}
          <button
            type="button"
            className={`naming-pop__action naming-pop__action--new${loose ? " is-muted" : ""}`}
            onClick={() => choose(typed, "typed")}
          >
            ＋「{typed}」を新しい話者として登録
          </button>
        </div>
      )}
    </>
  );
}

function ListRow({ name, tag, count, onPick }: { name: string; tag?: string; count?: string; onPick: () => void }) {
  return (
    <button type="button" className="naming-pop__row" onClick={onPick}>
      <span className="naming-pop__row-name">{name}</span>
      {tag && <span className="naming-pop__tag">{tag}</span>}
      {count && <span className="naming-pop__row-count">{count}</span>}
    </button>
  );
}

// One round of the dictionary sync: push local changes with the deletions
// recorded since, then (for accounts whose server copy leads) merge the
// server's dictionary in three ways and push the result back.
import { dictionaryCanonicalText, djb2Base36, type DictionaryData } from "../rules/meetingRecords";
import type { SyncClient } from "./client";
import type { InvokeFn } from "./pendingDeletes";
import {
  cleanDictionary,
  dictKeyCount,
  dictKeyLists,
  mergeDictionaries,
  migrateAccountKey,
  parseDictKeys,
  sentDeletions,
  SYNCED_DICT_KEY,
  SYNCED_DICT_KEYS_KEY,
  type DictKeys,
  type DictMaps,
  type KeyValueStore,
} from "./rules";

export const DICTIONARY_SYNC_PERIOD_MS = 300_000;
export const DICTIONARY_SUPPRESSED_WARNING = "dictionary sync: 削除の伝播を抑止しました (状態の破綻を検知)";
export const DICTIONARY_ERROR = "dictionary sync (mirror) error";

export interface DictionaryRoundDeps {
  invoke: InvokeFn;
  client: Pick<SyncClient, "syncDictionary" | "fetchSyncDictionary">;
  store: KeyValueStore;
  uid: string;
  syncPrimary: boolean;
  warn(line: string): void;
}

export type DictionaryRoundResult = "pushed" | "unchanged" | "push_failed" | "merged" | "no_remote" | "error";

const hashOf = (d: DictionaryData) => djb2Base36(dictionaryCanonicalText(d));

export async function runDictionaryRound(deps: DictionaryRoundDeps): Promise<DictionaryRoundResult> {
  const { invoke, client, store, uid } = deps;
  const hashKey = migrateAccountKey(store, SYNCED_DICT_KEY, uid);
  const keysKey = migrateAccountKey(store, SYNCED_DICT_KEYS_KEY, uid);
  const remember = (d: DictMaps) => {
    store.setItem(hashKey, hashOf(d));
    store.setItem(keysKey, JSON.stringify(dictKeyLists(d)));
  };
  const clearDeletions = (sent: DictKeys) =>
    sent.people.length > 0 || sent.terms.length > 0
      ? invoke<void>("clear_dictionary_deletions", { uid, people: sent.people, terms: sent.terms })
      : Promise.resolve();
  const loadDeletions = () => invoke<Partial<DictKeys>>("load_dictionary_deletions", { uid });

  try {
    let D = cleanDictionary(await invoke<unknown>("load_dictionary"));
    const K = parseDictKeys(store.getItem(keysKey));
    const h = hashOf(D);
    let result: DictionaryRoundResult = "unchanged";
    if (h !== store.getItem(hashKey) && !(dictKeyCount(D) === 0 && K === null)) {
      const sent = sentDeletions(await loadDeletions(), D);
      if (!(await client.syncDictionary(D, sent))) return "push_failed";
      remember(D);
      await clearDeletions(sent);
      result = "pushed";
    }
    if (!deps.syncPrimary) return result;

    const remote = await client.fetchSyncDictionary();
    if (remote === null) return "no_remote";
    const R = cleanDictionary(remote);
    const B = D;
    D = cleanDictionary(await invoke<unknown>("load_dictionary"));
    const merge = mergeDictionaries(D, R, K, B);
    if (merge.suppressed) deps.warn(DICTIONARY_SUPPRESSED_WARNING);
    if (merge.saveLocal) {
      await invoke<void>("save_dictionary", { dictionary: merge.result });
      D = merge.result;
    }
    if (merge.pushAfter) {
      const sent = sentDeletions(await loadDeletions(), D);
      // A failed push leaves the hash stale, so the next round pushes again.
      if (!(await client.syncDictionary(D, sent))) return "push_failed";
      remember(D);
      await clearDeletions(sent);
      return "merged";
    }
    // The server already holds exactly D: recorded deletions of keys D lacks are done.
    remember(D);
    await clearDeletions(sentDeletions(await loadDeletions(), D));
    return "merged";
  } catch {
    deps.warn(DICTIONARY_ERROR);
    return "error";
  }
}

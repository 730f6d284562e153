// Runs the candidate search away from the page, so a long scan never holds
// up typing or scrolling. It first says it is running; the texts then arrive
// in several messages (each copy keeps the page busy only briefly), and the
// search starts with the message that carries the rest of its input.
import { searchWithoutPeople, type Candidate, type PeopleSearchInput } from "./candidates";

export type SearchMessage = { texts: string[] } | { run: Omit<PeopleSearchInput, "texts"> };
export type SearchAnswer = { ready: true } | { found: Candidate[] };

const texts: string[] = [];

self.onmessage = (e: MessageEvent<SearchMessage>) => {
  if ("texts" in e.data) {
    texts.push(...e.data.texts);
    return;
  }
  self.postMessage({ found: searchWithoutPeople({ ...e.data.run, texts }) });
};

self.postMessage({ ready: true });

// Runs the candidate search away from the page, so a long scan never holds
// up typing or scrolling. The texts arrive in several messages (each copy
// then keeps the page busy only briefly), and the search starts with the
// message that carries the rest of its input.
import { searchWithoutPeople, type PeopleSearchInput } from "./candidates";

export type SearchMessage = { texts: string[] } | { run: Omit<PeopleSearchInput, "texts"> };

const texts: string[] = [];

self.onmessage = (e: MessageEvent<SearchMessage>) => {
  if ("texts" in e.data) {
    texts.push(...e.data.texts);
    return;
  }
  self.postMessage(searchWithoutPeople({ ...e.data.run, texts }));
};

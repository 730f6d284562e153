// Runs the candidate search away from the page, so a long scan never holds
// up typing or scrolling.
import { searchWithoutPeople, type PeopleSearchInput } from "./candidates";

self.onmessage = (e: MessageEvent<PeopleSearchInput>) => {
  self.postMessage(searchWithoutPeople(e.data));
};

import { describe, expect, test } from "vitest";
import type { MeetingData } from "../rules/types";
import { KeptMeetings, searchMeetingOf, SentMeetings, type SearchMeetingChanges } from "./searchWorkerProtocol";

const meeting = (id: string, summaryMarkdown = `要約 ${id}`): MeetingData => ({
  id,
  title: `定例 ${id}`,
  date: "2026-01-01T00:00:00Z",
  summaryMarkdown,
  transcriptPath: `/data/output/transcript_${id}.txt`,
  participants: [],
});

const a = meeting("a");
const b = meeting("b");
const c = meeting("c");

describe("the list the search worker keeps", () => {
  // Each step is the list the view has at its next search, after the steps before it.
  const steps: { what: string; list: MeetingData[]; sent: SearchMeetingChanges | null }[] = [
    { what: "the first search sends every meeting and the order", list: [a, b], sent: { changed: [a, b].map(searchMeetingOf), ids: ["a", "b"] } },
    { what: "a new list with the same meetings sends nothing", list: [a, b], sent: null },
    {
      what: "a changed summary sends that meeting only",
      list: [a, meeting("b", "新しい要約")],
      sent: { changed: [searchMeetingOf(meeting("b", "新しい要約"))], ids: null },
    },
    {
      what: "a field the search does not read sends nothing",
      list: [{ ...a, duration: "1:00", status: "done" }, meeting("b", "新しい要約")],
      sent: null,
    },
    { what: "a meeting added in front sends it and the order", list: [c, a, meeting("b", "新しい要約")], sent: { changed: [searchMeetingOf(c)], ids: ["c", "a", "b"] } },
    { what: "a meeting removed sends the order only", list: [c, meeting("b", "新しい要約")], sent: { changed: [], ids: ["c", "b"] } },
    { what: "a meeting back again is sent again", list: [a, c, meeting("b", "新しい要約")], sent: { changed: [searchMeetingOf(a)], ids: ["a", "c", "b"] } },
    { what: "a new order alone sends the order only", list: [meeting("b", "新しい要約"), a, c], sent: { changed: [], ids: ["b", "a", "c"] } },
    { what: "an empty list sends an empty order", list: [], sent: { changed: [], ids: [] } },
  ];

  test("the page sends only what changed, and the worker then holds the page's list", () => {
    const page = new SentMeetings();
    const worker = new KeptMeetings();
    for (const step of steps) {
      const sent = page.changesFor(step.list);
      expect(sent, step.what).toEqual(step.sent);
      worker.apply(sent);
      expect(worker.meetings, step.what).toEqual(step.list.map(searchMeetingOf));
    }
  });
});

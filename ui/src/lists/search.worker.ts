// The list's search off the page's thread, for a page on the loopback bridge:
// the worker reads the transcripts over the bridge itself, keeps them and the
// view's meetings in its own memory and scans them there, so the page neither
// decodes nor holds the texts and its frames never wait for a scan or a
// collection of its heap, and a later search carries no copy of the list.
// The rules are those of the page's own path (search.ts); the scan runs
// whole, since the worker's thread has no frames to keep.
import { LoopbackTransport } from "../shell/loopback";
import { searchAll, SummaryTexts, TranscriptTexts } from "./search";
import { KeptMeetings, type SearchWorkerReply, type SearchWorkerRequest } from "./searchWorkerProtocol";

let transcripts: TranscriptTexts | null = null;
const summaries = new SummaryTexts();
const meetings = new KeptMeetings();
let latest = 0;

const post = (reply: SearchWorkerReply) => (self as unknown as Worker).postMessage(reply);

self.onmessage = (ev: MessageEvent<SearchWorkerRequest>) => {
  const message = ev.data;
  if (message.kind === "connect") {
    // A socket of its own that carries calls only: the reads of a long list
    // never wait behind the page's answers, and no event comes here. It
    // names its page, and ends with it when another page takes the window.
    const { origin, secret, label, page } = message;
    const bridge = new LoopbackTransport({ origin, secret, label, page, events: false });
    transcripts = new TranscriptTexts((path) => bridge.invoke("read_transcript", { path }) as Promise<string>, {
      prepareOnArrival: true,
    });
    return;
  }
  const { generation, term } = message;
  meetings.apply(message.changes);
  latest = generation;
  const list = meetings.meetings;
  void (async () => {
    try {
      if (!transcripts) throw new Error("the search worker is not connected");
      await transcripts.ensure(list);
      const hits = latest !== generation ? null : searchAll({ meetings: list, summaryOf: summaries.of, transcriptOf: transcripts.of, term });
      post({ generation, hits });
    } catch (err) {
      post({ generation, hits: null, failed: err instanceof Error ? err.message : String(err) });
    }
  })();
};

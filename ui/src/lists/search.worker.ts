// The list's search off the page's thread, for a page on the loopback bridge:
// the worker reads the transcripts over the bridge itself, keeps them in its
// own memory and scans them there, so the page neither decodes nor holds the
// texts and its frames never wait for a scan or a collection of its heap.
// The rules are those of the page's own path (search.ts).
import { LoopbackTransport } from "../shell/loopback";
import { searchInSlices, SummaryTexts, TranscriptTexts } from "./search";
import type { SearchWorkerReply, SearchWorkerRequest } from "./searchWorkerProtocol";

let transcripts: TranscriptTexts | null = null;
const summaries = new SummaryTexts();
let latest = 0;

const post = (reply: SearchWorkerReply) => (self as unknown as Worker).postMessage(reply);

self.onmessage = (ev: MessageEvent<SearchWorkerRequest>) => {
  const message = ev.data;
  if (message.kind === "connect") {
    const bridge = new LoopbackTransport({ origin: message.origin, secret: message.secret, label: message.label });
    transcripts = new TranscriptTexts((path) => bridge.invoke("read_transcript", { path }) as Promise<string>);
    return;
  }
  const { generation, term, meetings } = message;
  latest = generation;
  const stale = () => latest !== generation;
  void (async () => {
    try {
      if (!transcripts) throw new Error("the search worker is not connected");
      await transcripts.ensure(meetings);
      const hits = stale() ? null : await searchInSlices({ meetings, summaryOf: summaries.of, transcriptOf: transcripts.of, term }, stale);
      post({ generation, hits });
    } catch (err) {
      post({ generation, hits: null, failed: err instanceof Error ? err.message : String(err) });
    }
  })();
};

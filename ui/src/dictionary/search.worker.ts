// Runs the candidate search away from the page, so a long scan never holds
// up typing or scrolling. It first says it is running. On the loopback
// bridge it then reads the transcripts itself, over a socket of its own that
// carries calls only and follows its page, so the page neither decodes nor
// holds them; where only the page can call the program (the desktop window)
// the page hands them over in several messages instead (each copy keeps the
// page busy only briefly). The search starts with the message that carries
// the rest of its input, and what it found is all that goes back, besides
// the examples the page asks for afterwards from the same texts.
import { LoopbackTransport } from "../shell/loopback";
import { exampleOf, searchWithoutPeople, type Candidate, type PeopleSearchInput } from "./candidates";

/** Where the bridge is, and the page load the worker belongs to. The secret travels in the message, never in an address. */
export interface WorkerBridge {
  origin: string;
  secret: string;
  label: string | null;
  page: string;
}

export type SearchRun = Omit<PeopleSearchInput, "texts">;

export type SearchMessage =
  /** The worker reads every transcript itself. */
  | { connect: WorkerBridge }
  /** Or the page hands them over, in pieces. */
  | { texts: string[] }
  | { run: SearchRun }
  /** The text around each word's first occurrence, as the search read them. */
  | { examples: string[] };

export type SearchAnswer =
  | { ready: true }
  | { found: Candidate[] }
  | { examples: (string | undefined)[] }
  /** The transcripts could not be read, or the search failed: the page scans itself. */
  | { failed: string };

let texts: string[] = [];
let bridge: LoopbackTransport | null = null;

const post = (answer: SearchAnswer) => (self as unknown as Worker).postMessage(answer);

/** The transcripts, read once over the worker's own socket, which closes as soon as they are in. */
async function readOnce(): Promise<void> {
  if (bridge === null) return;
  const own = bridge;
  bridge = null;
  try {
    const all = await own.invoke("read_all_transcripts", {});
    if (!Array.isArray(all) || !all.every((t) => typeof t === "string")) throw new Error("read_all_transcripts: the answer is not a list of texts");
    texts = all;
  } finally {
    own.close();
  }
}

const failure = (err: unknown) => (err instanceof Error ? err.message : String(err));

self.onmessage = (e: MessageEvent<SearchMessage>) => {
  const message = e.data;
  if ("connect" in message) {
    const { origin, secret, label, page } = message.connect;
    bridge = new LoopbackTransport({ origin, secret, label, page, events: false });
    return;
  }
  if ("texts" in message) {
    for (const text of message.texts) texts.push(text);
    return;
  }
  if ("examples" in message) {
    post({ examples: message.examples.map((word) => exampleOf(texts, word)) });
    return;
  }
  const { run } = message;
  void (async () => {
    try {
      await readOnce();
      post({ found: searchWithoutPeople({ ...run, texts }) });
    } catch (err) {
      post({ failed: failure(err) });
    }
  })();
};

post({ ready: true });

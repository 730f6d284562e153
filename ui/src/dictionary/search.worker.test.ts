// The dictionary search worker's own code, run in the test's realm against a
// model of the bridge's socket: the socket it opens, what travels on it, and
// what goes back to the page.
import { afterEach, expect, test, vi } from "vitest";
import { answeringSocket, ScriptedSocket } from "../shell/testSocket";
import { exampleOf, searchWithoutPeople } from "./candidates";
import type { SearchAnswer, SearchMessage, SearchRun } from "./search.worker";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
  ScriptedSocket.all = [];
});

const secret = "cd".repeat(32);
const bridge = { origin: "http://127.0.0.1:41234", secret, label: "main", page: "page-1" };
const transcripts = [
  "田中: ミーテングを始めます。\n鈴木: ミーティングの資料です。\n鈴木: ミーティングの資料です。",
  "佐藤: 次のミーティングで。\n田中: ミーテングは以上です。\n鈴木: ミーティングお疲れさまでした。",
];
const run: SearchRun = { anchors: ["ミーティング"], existingWrongs: [], dismissed: [], personNames: ["田中", "鈴木", "佐藤"] };

/** The worker's module, loaded afresh against a bridge that answers `read_all_transcripts` with `read`. */
async function startWorker(read: () => unknown) {
  vi.stubGlobal("WebSocket", answeringSocket({ read_all_transcripts: read }));
  const answers: SearchAnswer[] = [];
  vi.stubGlobal("postMessage", (a: SearchAnswer) => answers.push(a));
  await import("./search.worker");
  const send = (data: SearchMessage) => self.onmessage!(new MessageEvent("message", { data }));
  return { answers, send };
}

test("the worker reads the transcripts over a calls-only socket of its page and posts back only what it found", async () => {
  const { answers, send } = await startWorker(() => transcripts);
  expect(answers).toEqual([{ ready: true }]);

  send({ connect: bridge });
  send({ run });
  await vi.waitFor(() => expect(answers).toHaveLength(2));
  const expected = searchWithoutPeople({ ...run, texts: transcripts });
  expect(expected.map((c) => c.wrong)).toEqual(["ミーテング"]);
  expect(answers[1]).toEqual({ found: expected });

  send({ examples: ["ミーテング", "どこにもない"] });
  expect(answers[2]).toEqual({ examples: [exampleOf(transcripts, "ミーテング"), undefined] });
  expect((answers[2] as { examples: string[] }).examples[0]).toContain("田中: ミーテングを始めます。");

  // One socket, introduced as its page's, never taking the window and
  // hearing no events, one read on it, and closed once the texts are in.
  expect(ScriptedSocket.all).toHaveLength(1);
  const [socket] = ScriptedSocket.all;
  expect(socket.url).toBe("ws://127.0.0.1:41234/events");
  expect(socket.sent[0]).toEqual({ secret, window: "main", page: "page-1", events: false });
  expect(socket.calls().map((c) => [c.cmd, c.args])).toEqual([["read_all_transcripts", {}]]);
  expect(socket.sent).toHaveLength(2);
  expect(socket.readyState).toBe(3);
});

test("a read the program refuses is the worker's failure, and its socket closes", async () => {
  const { answers, send } = await startWorker(() => {
    throw "No such file or directory";
  });
  send({ connect: bridge });
  send({ run });
  await vi.waitFor(() => expect(answers).toHaveLength(2));
  expect(answers[1]).toEqual({ failed: "No such file or directory" });
  expect(ScriptedSocket.all.map((s) => s.readyState)).toEqual([3]);
});

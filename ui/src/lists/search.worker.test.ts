// The search worker's own code, run in the test's realm against a model of
// the bridge's socket: the socket it opens and what travels on it.
import { afterEach, expect, test, vi } from "vitest";
import { answeringSocket, ScriptedSocket } from "../shell/testSocket";
import type { SearchWorkerReply, SearchWorkerRequest } from "./searchWorkerProtocol";

afterEach(() => {
  vi.unstubAllGlobals();
  ScriptedSocket.all = [];
});

const secret = "cd".repeat(32);

test("the worker opens a socket of its own that carries calls only, reads the transcripts over it and answers the search", async () => {
  const transcripts: Record<string, string> = { "/d/output/t1.txt": "SPEAKER_00: 来期の予算を決める", "/d/output/t2.txt": "SPEAKER_01: 雑談" };
  vi.stubGlobal(
    "WebSocket",
    answeringSocket({ read_transcript: (args) => transcripts[(args as { path: string }).path] }),
  );
  const replies: SearchWorkerReply[] = [];
  vi.stubGlobal("postMessage", (reply: SearchWorkerReply) => replies.push(reply));
  await import("./search.worker");
  const send = (data: SearchWorkerRequest) => self.onmessage!(new MessageEvent("message", { data }));

  send({ kind: "connect", origin: "http://127.0.0.1:41234", secret, label: "main", page: "page-1" });
  send({
    kind: "search",
    generation: 1,
    term: "予算",
    changes: {
      changed: [
        { id: "m1", title: "定例", folderId: undefined, summaryMarkdown: "## 要約\n- 進捗", transcriptPath: "/d/output/t1.txt" },
        { id: "m2", title: "雑談会", folderId: undefined, summaryMarkdown: undefined, transcriptPath: "/d/output/t2.txt" },
      ],
      ids: ["m1", "m2"],
    },
  });
  await vi.waitFor(() => expect(replies).toHaveLength(1));

  expect(replies[0]).toEqual({
    generation: 1,
    hits: [expect.objectContaining({ meetingId: "m1", source: "transcript", lineNo: 1, line: "SPEAKER_00: 来期の予算を決める" })],
  });
  // One socket, introduced as its page's, never taking the window and hearing
  // no events, and nothing on it but the reads.
  expect(ScriptedSocket.all).toHaveLength(1);
  const [socket] = ScriptedSocket.all;
  expect(socket.url).toBe("ws://127.0.0.1:41234/events");
  expect(socket.sent[0]).toEqual({ secret, window: "main", page: "page-1", events: false });
  expect(socket.calls().map((c) => [c.cmd, c.args])).toEqual([
    ["read_transcript", { path: "/d/output/t1.txt" }],
    ["read_transcript", { path: "/d/output/t2.txt" }],
  ]);
  expect(socket.sent).toHaveLength(3);
});

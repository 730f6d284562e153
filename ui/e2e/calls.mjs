// Commands a test answers itself instead of the program. A page's calls
// travel over its event socket, so the socket is routed through the test
// (before the page loads): the calls of the commands given answers are
// answered here, everything else goes on to the program and back unchanged.
// Only the page's own socket is routed, not a worker's.

/** Routes `page`'s event socket; `answer(cmd, fn)` then answers each call of `cmd` with `fn(args)`. */
export async function answerCalls(page) {
  const answers = new Map();
  await page.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const call = typeof message === "string" ? readCall(message) : null;
      const answer = call && answers.get(call.cmd);
      if (!answer) return server.send(message);
      ws.send(JSON.stringify({ reply: call.id, status: 200, value: answer(call.args) ?? null }));
    });
  });
  return {
    answer(cmd, fn) {
      answers.set(cmd, fn);
    },
  };
}

// A call is the line {"call": id, "cmd": name}, then its argument's JSON text.
function readCall(message) {
  const lineEnd = message.indexOf("\n");
  if (lineEnd < 0) return null;
  try {
    const head = JSON.parse(message.slice(0, lineEnd));
    const rest = message.slice(lineEnd + 1);
    return { id: head.call, cmd: head.cmd, args: rest === "" ? {} : JSON.parse(rest) };
  } catch {
    return null;
  }
}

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

/**
 * Runs in the page before its own scripts (`page.addInitScript(loseOnce,
 * {cmd, step, what, thenSilent})`), once per tab: the page's first call of
 * `cmd` (with `step` as its argument's step, when one is given) is never sent
 * ("request"), or is sent and its answer never delivered ("answer"), as if
 * the page went away at that moment; with `thenSilent`, no call the page
 * makes after it is sent either, as a page gone would send none. `__quellonLost`
 * turns true then, and `__quellonSent` lists the calls the page made until
 * then (a release as "release <step>"). A page loaded again in the same tab
 * sends everything.
 */
export function loseOnce({ cmd, step, what, thenSilent = false }) {
  const mark = "quellon-test-lost";
  if (sessionStorage.getItem(mark) !== null) return;
  const lost = new Set();
  let silenced = false;
  window.__quellonSent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && (silenced || sessionStorage.getItem(mark) === null)) {
      const lineEnd = data.indexOf("\n");
      try {
        const head = JSON.parse(lineEnd < 0 ? data : data.slice(0, lineEnd));
        if (typeof head.call === "number") {
          if (silenced) return undefined;
          const args = lineEnd < 0 || lineEnd === data.length - 1 ? {} : JSON.parse(data.slice(lineEnd + 1));
          window.__quellonSent.push(head.cmd === "release_transcription" ? `release ${args.step}` : head.cmd);
          if (head.cmd === cmd && (step === undefined || args.step === step)) {
            sessionStorage.setItem(mark, "1");
            window.__quellonLost = true;
            silenced = thenSilent;
            if (what === "request") return undefined;
            lost.add(head.call);
          }
        }
      } catch {
        // Not a call: sent as it is.
      }
    }
    return send.call(this, data);
  };
  const handler = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
  Object.defineProperty(WebSocket.prototype, "onmessage", {
    configurable: true,
    get() {
      return handler.get.call(this);
    },
    set(fn) {
      handler.set.call(
        this,
        fn &&
          ((ev) => {
            try {
              if (lost.has(JSON.parse(ev.data).reply)) return undefined;
            } catch {
              // Not JSON: delivered as it is.
            }
            return fn(ev);
          }),
      );
    },
  });
}

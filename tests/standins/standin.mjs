// Starting `quellon-standin` from JavaScript tests (the UI's browser suite in
// ui/e2e/ among them): a scenario in, the port line read with a time limit,
// the request log read back as JSON, SIGTERM at the end. See README.md.
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const fixtureDir = join(here, "fixtures");

/** $QUELLON_BIN_DIR/quellon-standin, else $QUELLON_BUILD_DIR/bin, else the tree's build/bin. */
export function standinProgram() {
  if (process.env.QUELLON_BIN_DIR) return join(process.env.QUELLON_BIN_DIR, "quellon-standin");
  const build = process.env.QUELLON_BUILD_DIR || resolve(here, "..", "..", "build");
  return join(build, "bin", "quellon-standin");
}

/** fixtures/meeting.json: the default meeting the stand-in answers. */
export function meetingFixture() {
  return JSON.parse(readFileSync(join(fixtureDir, "meeting.json"), "utf8"));
}

/** A test CA made with openssl, and a server certificate it signed for 127.0.0.1. */
export async function makeTestCa(folder) {
  await mkdir(folder, { recursive: true });
  await writeFile(
    join(folder, "server.ext"),
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n" +
      "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n",
  );
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  const opts = { cwd: folder };
  await run("openssl", ["req", "-x509", ...ec, "-keyout", "test-ca.key", "-out", "test-ca.pem", "-days", "2",
    "-subj", "/CN=Quellon test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], opts);
  await run("openssl", ["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], opts);
  await run("openssl", ["x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"], opts);
  return {
    caCert: join(folder, "test-ca.pem"),
    serverCert: join(folder, "server.pem"),
    serverKey: join(folder, "server.key"),
  };
}

/** The fixture meeting spoken by espeak-ng (two voices), 16 kHz mono 16-bit WAV. */
export async function writeMeetingSpeechWav(out) {
  const scratch = await mkdtemp(join(tmpdir(), "quellon-speech-"));
  try {
    const parts = [];
    for (const [i, u] of meetingFixture().utterances.entries()) {
      const wav = join(scratch, `u${i}.wav`);
      const pitch = u.label === "SPEAKER_00" ? "30" : "80";
      await run("espeak-ng", ["-v", "ja", "-p", pitch, "-s", "150", "-w", wav, "--", u.text]);
      parts.push(wav);
    }
    await mkdir(dirname(out), { recursive: true });
    await run("sox", [...parts, "-r", "16000", "-c", "1", "-b", "16", out]);
  } finally {
    await rm(scratch, { recursive: true, force: true });
  }
  return out;
}

// How long a test waits for the stand-in to start or to see requests: only a
// bound against a hang, since a loaded machine may take many seconds; its
// exit ends the wait for its start at once.
const waitLimitMs = 180_000;

// Stand-ins still running when the test process goes away go with it.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/**
 * Starts the stand-in. `scenario`: an object (or JSON text); `scenarioFile`: a
 * path; `tls`: a second listener with a test CA; `workdir`: where the log,
 * scenario and certificates go (default a temporary folder removed by stop()).
 */
export async function startStandin({ scenario, scenarioFile, tls = false, workdir, startTimeoutMs = waitLimitMs } = {}) {
  const program = standinProgram();
  if (!existsSync(program)) throw new Error(`${program} is missing: build the C++ tree first`);
  const ownDir = !workdir;
  const dir = workdir || (await mkdtemp(join(tmpdir(), "quellon-standin-")));
  await mkdir(dir, { recursive: true });
  const logPath = join(dir, "standin-log.jsonl");
  const args = ["--log", logPath];
  let scenarioPath = scenarioFile;
  if (scenario !== undefined) {
    scenarioPath = join(dir, "scenario.json");
    await writeFile(scenarioPath, typeof scenario === "string" ? scenario : JSON.stringify(scenario));
  }
  if (scenarioPath) args.push("--scenario", scenarioPath);
  let ca = null;
  if (tls) {
    ca = await makeTestCa(join(dir, "tls"));
    args.push("--tls-cert", ca.serverCert, "--tls-key", ca.serverKey);
  }

  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));

  const info = await new Promise((resolveLine, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`quellon-standin gave no port in time: ${stderr}`)), startTimeoutMs);
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolveLine(JSON.parse(out.slice(0, nl)));
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`quellon-standin did not start (${code ?? signal}): ${stderr}`));
    });
  }).catch(async (err) => {
    child.kill("SIGKILL");
    running.delete(child);
    if (ownDir) await rm(dir, { recursive: true, force: true });
    throw err;
  });

  const log = async () => {
    let text = "";
    try {
      text = await readFile(logPath, "utf8");
    } catch {
      return [];
    }
    // A line still being written has no line break yet: it is left for later.
    return text.split("\n").slice(0, -1).filter(Boolean).map((line) => JSON.parse(line));
  };
  const requests = async (key) => (await log()).filter((l) => `${l.method} ${l.path}` === key);
  let stopped = null;

  return {
    port: info.port,
    tlsPort: info.tls_port ?? null,
    baseUrl: `http://127.0.0.1:${info.port}`,
    tlsBaseUrl: info.tls_port ? `https://127.0.0.1:${info.tls_port}` : null,
    caFile: ca ? ca.caCert : null,
    logPath,
    workdir: dir,
    log,
    requests,
    async waitForRequests(key, count, { timeoutMs = waitLimitMs } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = await requests(key);
        if (found.length >= count) return found;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${count} × ${key}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    /** SIGTERM, wait (SIGKILL after 5 s); resolves to {code, signal}. */
    async stop() {
      if (!stopped) {
        stopped = (async () => {
          child.kill("SIGTERM");
          const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
          const how = await exited;
          clearTimeout(timer);
          running.delete(child);
          if (ownDir) await rm(dir, { recursive: true, force: true });
          return how;
        })();
      }
      return stopped;
    },
  };
}

// A private PulseAudio daemon for browser tests that record: a null sink
// (the computer's sound) and a sine source (the microphone), reachable only
// through a socket in a temporary folder.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, finalError, programStartMs } from "./support.mjs";

const run = promisify(execFile);

export async function startPulse() {
  const dir = await mkdtemp(join(tmpdir(), "quellon-pulse-"));
  const env = {
    PULSE_SERVER: `unix:${join(dir, "native")}`,
    PULSE_CLIENTCONFIG: join(dir, "client.conf"),
  };
  const daemon = spawn(
    "pulseaudio",
    [
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--disable-shm=yes",
      "--realtime=no",
      "--high-priority=no",
      `--log-target=file:${join(dir, "pa.log")}`,
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}`,
      "--load=module-null-sink sink_name=vsink rate=48000 channels=2",
      "--load=module-sine-source source_name=vmic rate=48000 frequency=440",
    ],
    { env: { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir }, stdio: "ignore" },
  );
  const pactl = (...args) => run("pactl", args, { env: { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir, ...env } });
  await eventually(
    async () => {
      if (daemon.exitCode !== null || daemon.signalCode !== null) {
        throw finalError(`pulseaudio exited (${daemon.exitCode ?? daemon.signalCode})`);
      }
      try {
        await pactl("info");
        return true;
      } catch {
        return undefined;
      }
    },
    { what: "the PulseAudio daemon", timeoutMs: programStartMs, intervalMs: 100 },
  );
  await pactl("set-default-sink", "vsink");
  await pactl("set-default-source", "vmic");
  return {
    env,
    async stop() {
      daemon.kill("SIGTERM");
      await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
      await rm(dir, { recursive: true, force: true });
    },
  };
}

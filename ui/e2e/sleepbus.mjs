// A private D-Bus "system bus" with a stand-in for the login manager, so that
// a browser test can announce system sleep the way the machine does: the
// application's sleep watcher listens there when DBUS_SYSTEM_BUS_ADDRESS
// names the bus. The stand-in owns the login manager's name and, on
// request, sends PrepareForSleep; inhibitor requests are refused, which the
// watcher tolerates, and noted ("inhibit"). It uses the system Python's GLib
// bindings.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, finalError, programStartMs } from "./support.mjs";

/**
 * The start of a stand-in service's Python script: `bus`, a connection to the
 * bus its first argument names, on which it owns `name` (or exits).
 */
export const owningBusName = (name) => String.raw`
import json, sys
from gi.repository import Gio, GLib

bus = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", ("${name}", 4)), GLib.VariantType("(u)"),
                      Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    sys.exit("the name ${name} is taken")
`;

const loginManager =
  owningBusName("org.freedesktop.login1") +
  String.raw`
node = Gio.DBusNodeInfo.new_for_xml("""
<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/>
  </method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>""")

def on_call(connection, sender, path, interface, method, params, invocation):
    print("inhibit", flush=True)
    invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "no inhibitors here")

bus.register_object("/org/freedesktop/login1", node.interfaces[0], on_call, None, None)

def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                    GLib.Variant("(b)", (line.strip() == "sleep",)))
    bus.flush_sync(None)
    print("sent", flush=True)
    return True

loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_line)
print("ready", flush=True)
loop.run()
`;

/**
 * A private message bus with one stand-in service on it: `dbus-daemon` on a
 * socket in a fresh folder, and `script` run by the system Python with the
 * bus address as its argument; the script prints "ready" once its name is
 * taken. Its output lines are collected; `stop` ends both and removes the folder.
 */
export async function startPrivateBus(script, what) {
  const dir = await mkdtemp(join(tmpdir(), "quellon-bus-"));
  const address = `unix:path=${join(dir, "bus")}`;
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir };
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=${address}`], {
    env,
    stdio: "ignore",
  });
  let service;
  const lines = [];
  const stop = async () => {
    for (const child of [service, daemon]) {
      if (!child || child.exitCode !== null || child.signalCode !== null) continue;
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
    }
    await rm(dir, { recursive: true, force: true });
  };
  try {
    await eventually(
      async () => {
        if (daemon.exitCode !== null) throw finalError(`dbus-daemon exited with ${daemon.exitCode}`);
        service = spawn("/usr/bin/python3", ["-c", script, address], { env, stdio: ["pipe", "pipe", "pipe"] });
        let err = "";
        service.stderr.on("data", (d) => (err += d));
        createInterface({ input: service.stdout }).on("line", (l) => lines.push(l));
        const code = await new Promise((r) => {
          service.once("exit", (c) => r(c));
          const ready = setInterval(() => lines.includes("ready") && (clearInterval(ready), r("ready")), 20);
        });
        if (code === "ready") return true;
        throw new Error(`the ${what} stand-in exited (${code}): ${err}`);
      },
      { what: `the private bus with the ${what}`, timeoutMs: programStartMs, intervalMs: 200 },
    );
  } catch (err) {
    await stop();
    throw err;
  }
  return { address, lines, service, stop };
}

export async function startSleepBus() {
  const bus = await startPrivateBus(loginManager, "login manager");
  return {
    env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address },
    /**
     * Announces that the machine is going to sleep, once the application's
     * watcher follows the login manager: it asks for an inhibitor only after
     * its signal match is in place and it knows the manager's name, and a
     * sleep announced before that would go unheard.
     */
    async sleep() {
      await eventually(() => bus.lines.includes("inhibit") || undefined, {
        what: "the sleep watcher's inhibitor request",
      });
      const sent = bus.lines.filter((l) => l === "sent").length;
      bus.service.stdin.write("sleep\n");
      await eventually(() => bus.lines.filter((l) => l === "sent").length > sent || undefined, { what: "PrepareForSleep" });
    },
    stop: bus.stop,
  };
}

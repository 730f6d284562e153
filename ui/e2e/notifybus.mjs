// A private D-Bus session bus with a small notification server, so that a
// browser test can see what the application shows on the desktop when it has
// no window of its own: the server owns org.freedesktop.Notifications and
// prints each Notify call as a JSON line. It uses the system Python's GLib
// bindings.
import { owningBusName, startPrivateBus } from "./sleepbus.mjs";

const notificationServer =
  owningBusName("org.freedesktop.Notifications") +
  String.raw`
node = Gio.DBusNodeInfo.new_for_xml("""
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>""")
count = 0

def on_call(connection, sender, path, interface, method, params, invocation):
    global count
    if method == "Notify":
        app, _, _, summary, body, _, _, timeout = params.unpack()
        count += 1
        print(json.dumps({"app": app, "summary": summary, "body": body, "timeout": timeout}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (count,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "quellon-tests", "1", "1.2")))

bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
print("ready", flush=True)
GLib.MainLoop().run()
`;

export async function startNotificationBus() {
  const bus = await startPrivateBus(notificationServer, "notification server");
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    /** The notifications received so far: {app, summary, body, timeout}. */
    received: () => bus.lines.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l)),
    stop: bus.stop,
  };
}

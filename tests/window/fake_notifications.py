#!/usr/bin/python3
# A small desktop notification service for the window tests: owns org.freedesktop.Notifications on the session bus,
# answers GetServerInformation and GetCapabilities, and writes every Notify call as one JSON line to the file named
# by its first argument. Prints "ready" once it owns the name.
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

record = open(sys.argv[1], "a", encoding="utf-8")
last_id = 0


def image_data(hints):
    # The image-data hint's fields, and its pixels as hex, so that a test can read them back.
    if "image-data" not in hints:
        return None
    width, height, stride, alpha, bits, channels, pixels = hints["image-data"]
    return {"width": width, "height": height, "rowstride": stride, "hasAlpha": alpha, "bitsPerSample": bits,
            "channels": channels, "pixels": bytes(pixels).hex()}


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake-notifications", "tessellar-tests", "1.0", "1.2")))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        if replaces:
            nid = replaces
        else:
            last_id += 1
            nid = last_id
        record.write(json.dumps({"id": nid, "appName": app, "replacesId": replaces, "appIcon": icon,
                                 "summary": summary, "body": body, "actions": actions,
                                 "imagePath": hints.get("image-path"), "imageData": image_data(hints)}) + "\n")
        record.flush()
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()

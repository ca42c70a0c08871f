#!/usr/bin/python3
"""Holds a key combination through the desktop's RemoteDesktop portal, for tests.

Usage: portal_hold_keys.py SECONDS KEYSYM...   (keysyms in hexadecimal)
Opens a RemoteDesktop session with a keyboard (KDE grants an unsandboxed
program without asking), presses the keysyms in order, holds them SECONDS,
releases them in reverse order, writes "done" to descriptor 3 and exits.
"""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

hold = float(sys.argv[1])
keysyms = [int(k, 16) for k in sys.argv[2:]]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
NAME, PATH, IFACE = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", \
    "org.freedesktop.portal.RemoteDesktop"
counter = [0]


def request(method, args_before, options):
    counter[0] += 1
    token = "hold%d" % counter[0]
    options["handle_token"] = GLib.Variant("s", token)
    path = "%s/request/%s/%s" % (PATH, sender, token)
    loop = GLib.MainLoop()
    result = {}

    def on_response(conn, sender_name, obj, iface, signal, params):
        result["code"], result["results"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", path, None,
                               Gio.DBusSignalFlags.NONE, on_response)
    signature = "(" + "".join(a[0] for a in args_before) + "a{sv})"
    params = GLib.Variant(signature, tuple(a[1] for a in args_before) + (options,))
    bus.call_sync(NAME, PATH, IFACE, method, params, None, Gio.DBusCallFlags.NONE, 10000, None)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    if result.get("code") != 0:
        sys.exit("%s failed: %r" % (method, result))
    return result["results"]


session = request("CreateSession", [], {"session_handle_token": GLib.Variant("s", "hold")})["session_handle"]
request("SelectDevices", [("o", session)], {"types": GLib.Variant("u", 1)})
request("Start", [("o", session), ("s", "")], {})


def key(sym, down):
    bus.call_sync(NAME, PATH, IFACE, "NotifyKeyboardKeysym",
                  GLib.Variant("(oa{sv}iu)", (session, {}, sym, 1 if down else 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


for sym in keysyms:
    key(sym, True)
    time.sleep(0.05)
time.sleep(hold)
for sym in reversed(keysyms):
    key(sym, False)
    time.sleep(0.05)
os.write(3, b"done\n")

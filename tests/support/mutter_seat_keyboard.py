#!/usr/bin/python3
"""Gives a headless mutter's seat a keyboard, for tests.

A headless mutter has no keyboard until a remote-desktop session sends a key
event, and without one no window is ever activated or focused. This opens a
session through mutter's own remote-desktop interface on the session bus,
sends Shift twice (the first event is lost), writes "ready" to descriptor 3
and keeps the session open until it is stopped.
"""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
deadline = time.monotonic() + 60
while True:
    try:
        reply = bus.call_sync("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", None,
                              GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 5000, None)
        break
    except GLib.Error as error:
        if time.monotonic() > deadline:
            sys.exit("mutter's remote desktop did not answer: " + error.message)
        time.sleep(0.1)
session = reply.unpack()[0]


def call(method, args=None):
    bus.call_sync("org.gnome.Mutter.RemoteDesktop", session, "org.gnome.Mutter.RemoteDesktop.Session", method,
                  args, None, Gio.DBusCallFlags.NONE, 5000, None)


call("Start")
shift = 0xFFE1
for _ in range(2):
    call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (shift, True)))
    call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (shift, False)))
    time.sleep(0.2)
os.write(3, b"ready\n")
GLib.MainLoop().run()

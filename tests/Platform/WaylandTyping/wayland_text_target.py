#!/usr/bin/python3
"""A window with one focused text entry for the Wayland typing tests.

Usage: wayland_text_target.py gtk3|gtk4 TITLE [--no-text-interface | --password]
Writes "ready" to descriptor 3 once its window is shown. With
--no-text-interface the window holds a drawing area that takes key presses
and shows no accessible text: it writes "text:" and everything it was typed
so far to descriptor 3 after every key, so a test can see keystrokes arrive.
With --password the entry is a password entry holding "hunter2". With --echo
it writes "text:" and the entry's whole text to descriptor 3 on every change.
"""
import os
import sys

toolkit, title = sys.argv[1], sys.argv[2]
keys_only = "--no-text-interface" in sys.argv[3:]
password = "--password" in sys.argv[3:]
echo = "--echo" in sys.argv[3:]

import gi

gi.require_version("Gtk", "3.0" if toolkit == "gtk3" else "4.0")
gi.require_version("Gdk", "3.0" if toolkit == "gtk3" else "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

report = os.fdopen(3, "w", buffering=1)
typed = []


def on_key(keyval):
    if keyval == Gdk.KEY_BackSpace:
        if typed:
            typed.pop()
    else:
        ch = Gdk.keyval_to_unicode(keyval)
        if ch:
            typed.append(chr(ch))
    report.write("text:" + "".join(typed) + "\n")


def make_entry():
    entry = Gtk.Entry()
    if echo:
        entry.connect("changed", lambda e: report.write("text:" + e.get_text() + "\n"))
    if password:
        entry.set_visibility(False)
        entry.set_text("hunter2")
    return entry


def say_ready():
    report.write("ready\n")
    return False


if toolkit == "gtk3":
    Gtk.init(sys.argv)
    window = Gtk.Window(title=title)
    window.set_default_size(400, 80)
    if keys_only:
        area = Gtk.DrawingArea()
        area.set_can_focus(True)
        area.add_events(Gdk.EventMask.KEY_PRESS_MASK)
        area.connect("key-press-event", lambda w, e: on_key(e.keyval) or True)
        window.add(area)
        focus = area
    else:
        focus = make_entry()
        window.add(focus)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    focus.grab_focus()
    GLib.timeout_add(200, say_ready)
    Gtk.main()
else:
    loop = GLib.MainLoop()
    window = Gtk.Window(title=title)
    window.set_default_size(400, 80)
    if keys_only:
        focus = Gtk.DrawingArea()
        focus.set_focusable(True)
        controller = Gtk.EventControllerKey()
        controller.connect("key-pressed", lambda c, keyval, code, state: on_key(keyval) or True)
        focus.add_controller(controller)
    else:
        focus = make_entry()
    window.set_child(focus)
    window.connect("close-request", lambda w: loop.quit() or False)
    window.present()
    focus.grab_focus()
    GLib.timeout_add(200, say_ready)
    loop.run()

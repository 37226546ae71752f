#!/usr/bin/python3
# A small window that another application's user would drag files from: a drag started on it
# offers the given files as a URI list, as a file manager does. Prints "ready" once shown and
# "drag-end" when a drag ends.
#   drag-files.py TITLE FILE...
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, paths = sys.argv[1], sys.argv[2:]
uris = [GLib.filename_to_uri(os.path.abspath(p), None) for p in paths]

window = Gtk.Window(title=title)
window.set_default_size(160, 100)
area = Gtk.EventBox()
area.add(Gtk.Label(label=f"{len(uris)} files"))
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()
area.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
area.connect("drag-end", lambda *_: print("drag-end", flush=True))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("ready", flush=True))
window.show_all()
Gtk.main()

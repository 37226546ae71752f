#!/usr/bin/python3
# Finds a control of a running program through the accessibility tree, as a screen reader would:
#   atspi-press.py APP-NAME CONTROL-NAME [--where] [--wait SECONDS]
#   atspi-press.py APP-NAME WINDOW-NAME --rows
# With --rows it prints "ROWS SELECTED" of the largest table (a file chooser's list) in the
# program's window whose name starts with WINDOW-NAME, once, and exits 1 when there is none.
# Looks for the first object whose name or description (a button's tooltip) starts with CONTROL-NAME
# in the application APP-NAME on $DISPLAY's accessibility bus. Without --where it runs the object's
# first action (a button's "press"/"click"); with --where it prints the screen point at the centre of
# the object ("X Y"), for a real click there. A page updates its tree a moment after it changes, so
# the search is repeated until found or --wait seconds (default 20) have passed.
# Exits 0 when done, 1 when not found.
import sys
import time
import warnings

import gi

warnings.filterwarnings("ignore", category=DeprecationWarning)
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 20000


def find(root, name, need_action):
    seen = 0
    stack = [root]
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        try:
            labels = (node.get_name() or "", node.get_description() or "")
            if any(label.startswith(name) for label in labels):
                if not need_action or node.get_action_iface() is not None:
                    return node
            count = node.get_child_count()
        except GLib.Error:
            continue
        for i in range(count - 1, -1, -1):
            try:
                child = node.get_child_at_index(i)
            except GLib.Error:
                continue
            if child is not None:
                stack.append(child)
    return None


def attempt(app_name, control, where):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app_name not in (app.get_name() or ""):
            continue
        node = find(app, control, not where)
        if node is None:
            continue
        if where:
            box = node.get_extents(Atspi.CoordType.SCREEN)
            if box.width <= 0 or box.height <= 0:
                continue
            print(box.x + box.width // 2, box.y + box.height // 2)
        else:
            node.get_action_iface().do_action(0)
        return True
    return False


def table_rows(app_name, window_name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app_name not in (app.get_name() or ""):
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is None or not (window.get_name() or "").startswith(window_name):
                continue
            best = None
            stack, seen = [window], 0
            while stack and seen < MAX_NODES:
                node = stack.pop()
                seen += 1
                table = node.get_table_iface()
                if table is not None:
                    rows = Atspi.Table.get_n_rows(table)
                    if best is None or rows > best[0]:
                        best = (rows, Atspi.Table.get_n_selected_rows(table))
                    continue  # a table's cells are not searched
                for k in range(node.get_child_count() - 1, -1, -1):
                    child = node.get_child_at_index(k)
                    if child is not None:
                        stack.append(child)
            if best is not None:
                print(best[0], best[1])
                return True
    return False


def main():
    args = sys.argv[1:]
    if "--rows" in args:
        names = [a for a in args if not a.startswith("--")]
        try:
            return 0 if table_rows(names[0], names[1]) else 1
        except GLib.Error:
            return 1
    where = "--where" in args
    wait = 20.0
    if "--wait" in args:
        wait = float(args[args.index("--wait") + 1])
    app_name, control = [a for i, a in enumerate(args) if not a.startswith("--") and
                         (i == 0 or args[i - 1] != "--wait")][:2]
    deadline = time.monotonic() + wait
    while True:
        try:
            if attempt(app_name, control, where):
                return 0
        except GLib.Error:
            pass
        if time.monotonic() >= deadline:
            return 1
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())

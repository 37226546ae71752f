#!/usr/bin/python3
# Presses a control of a running program through the accessibility tree, as a screen reader would:
#   atspi-press.py APP-NAME CONTROL-NAME
# Looks for the first object whose name or description (a button's tooltip) starts with CONTROL-NAME
# in the application APP-NAME on $DISPLAY's accessibility bus and runs its first action (a button's "press"/"click").
# Exits 0 when pressed, 1 when not found.
import sys
import warnings

import gi

warnings.filterwarnings("ignore", category=DeprecationWarning)

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 20000


def find(root, name):
    seen = 0
    stack = [root]
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        try:
            labels = (node.get_name() or "", node.get_description() or "")
            if any(label.startswith(name) for label in labels):
                if node.get_action_iface() is not None:
                    return node
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            continue
        for i in range(count - 1, -1, -1):
            try:
                child = node.get_child_at_index(i)
            except gi.repository.GLib.Error:
                continue
            if child is not None:
                stack.append(child)
    return None


def main():
    app_name, control = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app_name not in (app.get_name() or ""):
            continue
        node = find(app, control)
        if node is not None:
            node.get_action_iface().do_action(0)
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())

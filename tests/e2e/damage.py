"""What the window draws again on the X display, as the X server's damage extension reports it.

Each report is one frame's damage of the application's top-level window (the rectangles one drawing
of the window sent, in the window's pixels, which are the page's where the web view fills the window
at a device pixel ratio of 1). Works on the display of DISPLAY (and XAUTHORITY) through libX11 and
libXdamage, which GTK brings with it.
"""

import ctypes
import os
import select
import subprocess
import time

from conftest import HANG_LIMIT
from x11 import lib as _x11

_damage = ctypes.CDLL("libXdamage.so.1")
_x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
_damage.XDamageCreate.restype = ctypes.c_ulong
_damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_damage.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
REPORT_RAW_RECTANGLES = 0


class _Rectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


class _DamageNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("area", _Rectangle), ("geometry", _Rectangle)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("damage", _DamageNotify), ("pad", ctypes.c_long * 24)]


def window_id(title):
    """The X id of the largest top-level window whose title is `title` (GTK keeps a small hidden
    one of the same name)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    found = []
    for line in tree.splitlines():
        parts = line.split()
        if f'"{title}"' in line and parts and parts[0].startswith("0x"):
            size = next(p for p in parts if "x" in p and "+" in p and not p.startswith("0x"))
            width, height = (int(v) for v in size.split("+")[0].split("x"))
            found.append((width * height, int(parts[0], 16)))
    assert found, f"no window titled {title!r}:\n{tree}"
    return max(found)[1]


class Damage:
    """The damage reports of one window from now on."""

    def __init__(self, window):
        self.display = _x11.XOpenDisplay(os.environ["DISPLAY"].encode())
        assert self.display, "the X display cannot be opened"
        base, error = ctypes.c_int(), ctypes.c_int()
        found = _damage.XDamageQueryExtension(self.display, ctypes.byref(base), ctypes.byref(error))
        assert found, "the X server has no damage extension"
        self.notify = base.value  # XDamageNotify is the extension's first event
        self.damage = _damage.XDamageCreate(self.display, window, REPORT_RAW_RECTANGLES)
        _x11.XFlush(self.display)
        # The first report is the whole window, as it stood when the watch began.
        self.frames(1)

    def frames(self, count, limit=HANG_LIMIT):
        """The next `count` frames' damage, each a list of (x, y, width, height)."""
        out, frame = [], []
        end = time.monotonic() + limit
        event = _Event()
        while len(out) < count:
            if not _x11.XPending(self.display):
                left = end - time.monotonic()
                assert left > 0, f"the window drew {len(out)} frames of the {count} awaited"
                select.select([_x11.XConnectionNumber(self.display)], [], [], left)
                continue
            _x11.XNextEvent(self.display, ctypes.byref(event))
            if event.type != self.notify:
                continue
            area = event.damage.area
            frame.append((area.x, area.y, area.width, area.height))
            if not event.damage.more:
                out.append(frame)
                frame = []
        return out

    def close(self):
        _damage.XDamageDestroy(self.display, self.damage)
        _x11.XCloseDisplay(self.display)

"""Keys pressed through the X server (XTest), as a keyboard presses them: they go to whatever has
the X keyboard focus, not to the page WebDriver drives."""

import ctypes

from x11 import lib as _x11

_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def press(*chord, display=None):
    """Presses the keys of `chord` (X key names, such as "Shift_L", "Tab") together, then lets go,
    on `display` (the session's DISPLAY when None)."""
    handle = _x11.XOpenDisplay(display.encode() if display else None)
    assert handle, f"no X display {display or ''}"
    try:
        codes = [_x11.XKeysymToKeycode(handle, _x11.XStringToKeysym(name.encode())) for name in chord]
        for code in codes:
            _xtst.XTestFakeKeyEvent(handle, code, True, 0)
        for code in reversed(codes):
            _xtst.XTestFakeKeyEvent(handle, code, False, 0)
        _x11.XFlush(handle)
    finally:
        _x11.XCloseDisplay(handle)

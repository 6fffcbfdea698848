"""Keys pressed through the X server (XTest), as a keyboard presses them: they go to whatever has
the X keyboard focus, not to the page WebDriver drives. Also where that focus is, the pointer moved
out of the way, so that a key reaches a window only through the focus, and which window lies above
which."""

import contextlib
import ctypes

from x11 import lib as _x11

_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_Window = ctypes.c_ulong
_x11.XDefaultRootWindow.restype = _Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Window), ctypes.POINTER(ctypes.c_int)]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
                            ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(ctypes.c_char_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XGetGeometry.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window)] + \
    [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4


@contextlib.contextmanager
def _display(display):
    handle = _x11.XOpenDisplay(display.encode() if display else None)
    assert handle, f"no X display {display or ''}"
    try:
        yield handle
    finally:
        _x11.XCloseDisplay(handle)


def press(*chord, display=None):
    """Presses the keys of `chord` (X key names, such as "Shift_L", "Tab") together, then lets go,
    on `display` (the session's DISPLAY when None)."""
    with _display(display) as handle:
        codes = [_x11.XKeysymToKeycode(handle, _x11.XStringToKeysym(name.encode())) for name in chord]
        for code in codes:
            _xtst.XTestFakeKeyEvent(handle, code, True, 0)
        for code in reversed(codes):
            _xtst.XTestFakeKeyEvent(handle, code, False, 0)
        _x11.XFlush(handle)


def _parent(handle, window):
    root, parent = _Window(), _Window()
    children, count = ctypes.POINTER(_Window)(), ctypes.c_uint()
    assert _x11.XQueryTree(handle, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                           ctypes.byref(count)), f"no window {window:#x}"
    if children:
        _x11.XFree(children)
    return parent.value


def _children(handle, window):
    root, parent = _Window(), _Window()
    children, count = ctypes.POINTER(_Window)(), ctypes.c_uint()
    _x11.XQueryTree(handle, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                    ctypes.byref(count))
    out = [children[i] for i in range(count.value)]
    if children:
        _x11.XFree(children)
    return out


def _name(handle, window):
    name = ctypes.c_char_p()
    if not _x11.XFetchName(handle, window, ctypes.byref(name)) or not name.value:
        return None
    text = name.value.decode("latin-1")  # WM_NAME is in ISO Latin-1
    _x11.XFree(name)
    return text


def _geometry(handle, window):
    root = _Window()
    x, y = ctypes.c_int(), ctypes.c_int()
    width, height, border, depth = (ctypes.c_uint() for _ in range(4))
    _x11.XGetGeometry(handle, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y), ctypes.byref(width),
                      ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth))
    return x.value, y.value, width.value, height.value


def focus_holder(display=None):
    """The title (WM_NAME) of the top-level window that holds the X keyboard focus; None when no
    window holds it (the focus is on the root window, follows the pointer, or is nowhere), where a
    key reaches a window only while the pointer is over it and no window draws its focus."""
    with _display(display) as handle:
        root = _x11.XDefaultRootWindow(handle)
        focus, revert = _Window(), ctypes.c_int()
        _x11.XGetInputFocus(handle, ctypes.byref(focus), ctypes.byref(revert))
        window = focus.value
        if window in (0, 1, root):  # None, PointerRoot, the root window
            return None
        while (parent := _parent(handle, window)) != root:
            window = parent
        return _name(handle, window)


def _titled(handle, window, title, found):
    """Adds `window` and the windows below it in the tree whose title is `title` to `found`."""
    if _name(handle, window) == title:
        found.append(window)
    for child in _children(handle, window):
        _titled(handle, child, title, found)


def stacking_place(title, display=None):
    """Where the window titled `title` lies among the screen's top-level windows (the root window's
    children, the frames a window manager put windows in), counted from the bottom: the largest of
    that title, as GTK keeps a small hidden one of its windows' names."""
    with _display(display) as handle:
        root = _x11.XDefaultRootWindow(handle)
        found = []
        _titled(handle, root, title, found)
        assert found, f"no window titled {title!r}"
        window = max(found, key=lambda w: _geometry(handle, w)[2] * _geometry(handle, w)[3])
        while (parent := _parent(handle, window)) != root:
            window = parent
        return _children(handle, root).index(window)


def move_pointer_off(title, display=None):
    """Moves the pointer to a corner of the screen outside the largest top-level window titled
    `title` (GTK keeps a small hidden one of the same name), for a display without a window
    manager, where top-level windows are the root window's children."""
    with _display(display) as handle:
        root = _x11.XDefaultRootWindow(handle)
        windows = [_geometry(handle, w) for w in _children(handle, root) if _name(handle, w) == title]
        assert windows, f"no window titled {title!r}"
        left, top, width, height = max(windows, key=lambda g: g[2] * g[3])
        screen_w, screen_h = _x11.XDisplayWidth(handle, 0), _x11.XDisplayHeight(handle, 0)
        corners = [(x, y) for x in (0, screen_w - 1) for y in (0, screen_h - 1)]
        outside = [(x, y) for x, y in corners if not (left <= x < left + width and top <= y < top + height)]
        assert outside, f"the window {title!r} covers the whole screen"
        _xtst.XTestFakeMotionEvent(handle, 0, *outside[0], 0)
        _x11.XFlush(handle)

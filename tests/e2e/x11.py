"""libX11 through ctypes, for the tests that talk to the X server themselves (keyboard.py, damage.py):
the calls they share, declared once."""

import ctypes

lib = ctypes.CDLL("libX11.so.6")
lib.XOpenDisplay.restype = ctypes.c_void_p
lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
lib.XFlush.argtypes = [ctypes.c_void_p]

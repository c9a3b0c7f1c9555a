"""The X display of a pointer or keyboard script, opened through libX11 with XTest (libXtst) beside
it: the calls both kinds of script make are given their types here, the script adds its own."""
import ctypes
import sys
from ctypes import c_char_p, c_int, c_ulong, c_void_p


def open_display(name):
    """(x11, xtst, display) for the display called `name`; the script ends saying so when it
    cannot be opened."""
    x11 = ctypes.CDLL('libX11.so.6')
    xtst = ctypes.CDLL('libXtst.so.6')
    x11.XOpenDisplay.restype = c_void_p
    x11.XOpenDisplay.argtypes = [c_char_p]
    x11.XSync.argtypes = [c_void_p, c_int]
    x11.XCloseDisplay.argtypes = [c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [c_void_p, c_int, c_int, c_int, c_ulong]
    dpy = x11.XOpenDisplay(name.encode())
    if not dpy:
        sys.exit(f'cannot open display {name}')
    return x11, xtst, dpy

#!/usr/bin/env python3
"""Taps a point of an X display as a pointer does: click_display.py DISPLAY X Y [GAP_MS ...].
Through XTest (libXtst), so the window under the point gets a real press and release, as a GTK
widget that WebDriver cannot reach needs. Each GAP_MS is one more tap at the same point that long
after the one before, as a hurried finger taps; the gaps made are printed, in ms, one a line."""
import ctypes
import sys
import time
from ctypes import c_char_p, c_int, c_uint, c_ulong, c_void_p


def main():
    display, x, y = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3])
    gaps = [int(g) for g in sys.argv[4:]]
    x11 = ctypes.CDLL('libX11.so.6')
    xtst = ctypes.CDLL('libXtst.so.6')
    x11.XOpenDisplay.restype = c_void_p
    x11.XOpenDisplay.argtypes = [c_char_p]
    x11.XSync.argtypes = [c_void_p, c_int]
    x11.XCloseDisplay.argtypes = [c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [c_void_p, c_int, c_int, c_int, c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        sys.exit(f'cannot open display {sys.argv[1]}')
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    x11.XSync(dpy, 0)

    def tap():
        xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
        x11.XSync(dpy, 0)
        xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
        x11.XSync(dpy, 0)
        return time.monotonic()

    last = tap()
    for gap in gaps:
        time.sleep(max(0.0, last + gap / 1000 - time.monotonic()))
        now = tap()
        print(round((now - last) * 1000))
        last = now
    x11.XCloseDisplay(dpy)


if __name__ == '__main__':
    main()

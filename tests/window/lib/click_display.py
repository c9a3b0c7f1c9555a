#!/usr/bin/env python3
"""Taps a point of an X display as a pointer does: click_display.py DISPLAY X Y [GAP_MS ...].
Through XTest (libXtst), so the window under the point gets a real press and release, as a GTK
widget that WebDriver cannot reach needs. Each GAP_MS is one more tap at the same point that long
after the one before, as a hurried finger taps; the gaps made are printed, in ms, one a line."""
import sys
import time
from ctypes import c_int, c_uint, c_ulong, c_void_p

# Run from the source tree: no bytecode cache left beside the scripts.
sys.dont_write_bytecode = True
from x_display import open_display  # noqa: E402


def main():
    x, y = int(sys.argv[2]), int(sys.argv[3])
    gaps = [int(g) for g in sys.argv[4:]]
    x11, xtst, dpy = open_display(sys.argv[1])
    xtst.XTestFakeButtonEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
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

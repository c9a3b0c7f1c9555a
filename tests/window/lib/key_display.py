#!/usr/bin/env python3
"""Works one key of an X display as a keyboard does: key_display.py DISPLAY KEYSYM X Y
[tap|down|up]. The pointer goes to (X, Y) first, as a bare X server gives the keyboard to the
window under the pointer; then a real press, release or both through XTest (libXtst), which
reach the window even while its page cannot run."""
import sys
from ctypes import c_char_p, c_int, c_uint, c_ulong, c_void_p

# Run from the source tree: no bytecode cache left beside the scripts.
sys.dont_write_bytecode = True
from x_display import open_display  # noqa: E402


def main():
    keysym, x, y = sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4])
    action = sys.argv[5] if len(sys.argv) > 5 else 'tap'
    x11, xtst, dpy = open_display(sys.argv[1])
    x11.XStringToKeysym.restype = c_ulong
    x11.XStringToKeysym.argtypes = [c_char_p]
    x11.XKeysymToKeycode.restype = c_uint
    x11.XKeysymToKeycode.argtypes = [c_void_p, c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
    code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(keysym))
    if not code:
        sys.exit(f'no key for {sys.argv[2]}')
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    x11.XSync(dpy, 0)
    if action in ('tap', 'down'):
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        x11.XSync(dpy, 0)
    if action in ('tap', 'up'):
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


if __name__ == '__main__':
    main()

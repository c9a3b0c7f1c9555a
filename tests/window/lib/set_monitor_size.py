#!/usr/bin/env python3
"""Sets the size of the first monitor of an X display, as plugging in another screen does:
set_monitor_size.py DISPLAY WIDTH HEIGHT. Through RandR (libXrandr, which GTK itself needs);
a mode of that size is made when the display has none."""
import ctypes
import sys
from ctypes import POINTER, Structure, byref, c_char_p, c_int, c_uint, c_ulong, c_ushort, c_void_p


class ModeInfo(Structure):
    _fields_ = [('id', c_ulong), ('width', c_uint), ('height', c_uint), ('dotClock', c_ulong),
                ('hSyncStart', c_uint), ('hSyncEnd', c_uint), ('hTotal', c_uint), ('hSkew', c_uint),
                ('vSyncStart', c_uint), ('vSyncEnd', c_uint), ('vTotal', c_uint),
                ('name', c_char_p), ('nameLength', c_uint), ('modeFlags', c_ulong)]


class Resources(Structure):
    _fields_ = [('timestamp', c_ulong), ('configTimestamp', c_ulong), ('ncrtc', c_int), ('crtcs', POINTER(c_ulong)),
                ('noutput', c_int), ('outputs', POINTER(c_ulong)), ('nmode', c_int), ('modes', POINTER(ModeInfo))]


def main():
    display, width, height = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3])
    x11 = ctypes.CDLL('libX11.so.6')
    randr = ctypes.CDLL('libXrandr.so.2')
    x11.XOpenDisplay.restype = c_void_p
    x11.XOpenDisplay.argtypes = [c_char_p]
    x11.XDefaultRootWindow.restype = c_ulong
    x11.XDefaultRootWindow.argtypes = [c_void_p]
    x11.XSync.argtypes = [c_void_p, c_int]
    randr.XRRGetScreenResources.restype = POINTER(Resources)
    randr.XRRGetScreenResources.argtypes = [c_void_p, c_ulong]
    randr.XRRCreateMode.restype = c_ulong
    randr.XRRCreateMode.argtypes = [c_void_p, c_ulong, POINTER(ModeInfo)]
    randr.XRRAddOutputMode.argtypes = [c_void_p, c_ulong, c_ulong]
    randr.XRRSetCrtcConfig.argtypes = [c_void_p, POINTER(Resources), c_ulong, c_ulong, c_int, c_int, c_ulong,
                                       c_ushort, POINTER(c_ulong), c_int]
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        sys.exit(f'cannot open display {sys.argv[1]}')
    root = x11.XDefaultRootWindow(dpy)
    res = randr.XRRGetScreenResources(dpy, root)
    r = res.contents
    if r.ncrtc < 1 or r.noutput < 1:
        sys.exit('the display has no monitor to change')
    mode = next((r.modes[i].id for i in range(r.nmode) if (r.modes[i].width, r.modes[i].height) == (width, height)), 0)
    if not mode:
        name = f'{width}x{height}'.encode()
        info = ModeInfo(0, width, height, 60 * width * height, width, width, width, 0, height, height, height,
                        name, len(name), 0)
        mode = randr.XRRCreateMode(dpy, root, byref(info))
        randr.XRRAddOutputMode(dpy, r.outputs[0], mode)
    outputs = (c_ulong * 1)(r.outputs[0])
    status = randr.XRRSetCrtcConfig(dpy, res, r.crtcs[0], 0, 0, 0, mode, 1, outputs, 1)
    x11.XSync(dpy, 0)
    if status != 0:
        sys.exit(f'the monitor was not set to {width}x{height} (status {status})')


main()

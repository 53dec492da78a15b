#!/usr/bin/env python3
"""Probes for bench/idle.sh.

  idle_probe.py cpu SECONDS PROGRAM_PID [XVFB_PID]
      CPU time (utime + stime) of the program and every process below it
      over SECONDS, in cores: "total web program xvfb". "web" is the
      WebKit processes (WebKitWebProcess, WebKitNetworkProcess, ...), "program"
      the rest of the tree (the program itself and any engine run).
  idle_probe.py painted DISPLAY X Y TIMEOUT START
      Polls two pixels of the screen until the window whose top-left corner is at
      X,Y shows the page: its background colour in the body and the title
      bar's logo. Prints the seconds since START (seconds since the epoch).
"""

import ctypes
import ctypes.util
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("latin1")
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ")".
    name = text[text.index("(") + 1 : text.rindex(")")]
    fields = text[text.rindex(")") + 2 :].split()
    return name, int(fields[1]), int(fields[11]) + int(fields[12])


def tree(root):
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat(int(entry))
            if s:
                procs[int(entry)] = s
    members, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in procs and pid not in members:
            members[pid] = procs[pid]
            frontier.extend(p for p, (_, ppid, _) in procs.items() if ppid == pid)
    return members


def cpu(seconds, root, xvfb=None):
    def snap():
        t = tree(root)
        x = stat(xvfb) if xvfb else None
        return time.monotonic(), t, x[2] if x else 0

    t0, a, x0 = snap()
    time.sleep(seconds)
    t1, b, x1 = snap()
    web = program = 0
    for pid, (name, _, ticks) in b.items():
        # A process that started within the window counts from zero.
        before = a[pid][2] if pid in a and a[pid][0] == name else 0
        used = ticks - before
        if name.startswith("WebKit") or name.startswith("bwrap"):
            web += used
        else:
            program += used
    span = (t1 - t0) * TICK
    print(f"{(web + program) / span:.3f} {web / span:.3f} {program / span:.3f} {(x1 - x0) / span:.3f}")


# Reads single pixels of the screen through Xlib: a poll costs the X server
# two 1x1 images, where grabbing the whole screen (5 MB with xwd) loaded the
# server that was drawing the window being timed.
class Screen:
    def __init__(self, display):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit("cannot open display %s" % display)
        self.root = x11.XDefaultRootWindow(self.dpy)

    def at(self, x, y):
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        image = self.x11.XGetImage(self.dpy, self.root, x, y, 1, 1, all_planes, z_pixmap)
        if not image:
            return (0, 0, 0)
        pixel = self.x11.XGetPixel(image, 0, 0)
        self.x11.XDestroyImage(image)
        return ((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF)


def painted(display, x, y, timeout, start):
    screen = Screen(display)
    while time.time() - start < timeout:
        # The logo (a violet gradient square at 16..40, 10..34 with a white
        # glyph in the middle) and the page body clear of any card.
        r, g, b = screen.at(x + 20, y + 18)
        body = screen.at(x + 100, y + 600)
        logo = b > 150 and r < 150 and g < 120
        page = all(abs(c - w) < 24 for c, w in zip(body, (0xF4, 0xF5, 0xFD)))
        if logo and page:
            print(f"{time.time() - start:.3f}")
            return
        time.sleep(0.005)
    raise SystemExit("the page was not painted within %s s" % timeout)


if __name__ == "__main__":
    if sys.argv[1] == "cpu":
        cpu(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "painted":
        painted(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    else:
        raise SystemExit(__doc__)

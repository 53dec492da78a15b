#!/usr/bin/env python3
"""Probes for bench/idle.sh.

  idle_probe.py cpu SECONDS PROGRAM_PID [XVFB_PID]
      CPU time (utime + stime) of the program and every process below it
      over SECONDS, in cores: "total web program xvfb". "web" is the
      WebKit processes (WebKitWebProcess, WebKitNetworkProcess, ...), "program"
      the rest of the tree (the program itself and any engine run).
  idle_probe.py painted DISPLAY X Y TIMEOUT START
      Polls the screen with xwd until the window whose top-left corner is at
      X,Y shows the page: its background colour in the body and the title
      bar's logo. Prints the seconds since START (seconds since the epoch).
"""

import os
import struct
import subprocess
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


def grab(display):
    out = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True).stdout
    if len(out) < 100:
        return None
    (header_size, _, _, depth, width, height, _, byte_order, _, _, _, bpp, bytes_per_line, _, _, _, _, _, _, ncolors) = struct.unpack(">20I", out[:80])
    if bpp not in (24, 32):
        raise SystemExit("xwd: expected 24 or 32 bits per pixel, got %d" % bpp)
    step = bpp // 8
    offset = header_size + ncolors * 12

    def at(x, y):
        i = offset + y * bytes_per_line + x * step
        p = out[i : i + step]
        # LSBFirst: B G R [x]; MSBFirst: [x] R G B
        return (p[2], p[1], p[0]) if byte_order == 0 else tuple(p[-3:])

    return at


def painted(display, x, y, timeout, start):
    while time.time() - start < timeout:
        at = grab(display)
        if at:
            # The logo (a violet gradient square at 16..40, 10..34 with a
            # white glyph in the middle) and the page body clear of any card.
            r, g, b = at(x + 20, y + 18)
            body = at(x + 100, y + 600)
            logo = b > 150 and r < 150 and g < 120
            page = all(abs(c - w) < 24 for c, w in zip(body, (0xF4, 0xF5, 0xFD)))
            if logo and page:
                print(f"{time.time() - start:.3f}")
                return
        time.sleep(0.01)
    raise SystemExit("the page was not painted within %s s" % timeout)


if __name__ == "__main__":
    if sys.argv[1] == "cpu":
        cpu(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "painted":
        painted(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    else:
        raise SystemExit(__doc__)

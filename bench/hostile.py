#!/usr/bin/env python3
"""Hostile-host benchmark: drives tarnwick-headless-testkey against the
loopback host of hostile_server and a fake yt-dlp, and reports, per case,
the answer, the seconds it took, the peak resident memory (VmHWM) and the
threads. Usage: hostile.py PROGRAM SERVER [CASE...] (cases: see CASES)."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

LIMIT = float(os.environ.get("LIMIT", "150"))
LINK = "https://www.youtube.com/watch?v=aqz-KE-bpKQ"


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Program:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, start_new_session=True)
        self.buffer = b""
        self.next_id = 0

    def send(self, cmd, args=None):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return self.next_id

    def answers(self, until):
        """Answers that arrive before the time `until`, as (id, value)."""
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                message = json.loads(line)
                if "id" in message:
                    yield message["id"], message.get("ok", message.get("err"))
            left = until - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self.buffer += chunk

    def peak_mib(self):
        return status(self.proc.pid, "VmHWM") / 1024

    def threads(self):
        return status(self.proc.pid, "Threads")

    def end(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()


def home_env(base, extra):
    env = dict(os.environ)
    for name in ("https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"):
        env.pop(name, None)
    for name in ("home", "config", "data", "runtime"):
        os.makedirs(os.path.join(base, name), mode=0o700, exist_ok=True)
    env.update({"HOME": f"{base}/home", "XDG_CONFIG_HOME": f"{base}/config",
                "XDG_DATA_HOME": f"{base}/data", "XDG_RUNTIME_DIR": f"{base}/runtime"})
    env.update(extra)
    return env


def install_engine(base, body):
    """A fake yt-dlp, and today's stamp so that no self-update runs first."""
    engine = f"{base}/data/Tarnwick/engine/yt-dlp"
    os.makedirs(os.path.dirname(engine), exist_ok=True)
    with open(engine, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(engine, 0o755)
    os.makedirs(f"{base}/config/Tarnwick", exist_ok=True)
    with open(f"{base}/config/Tarnwick/settings.json", "w") as f:
        json.dump({"engine_checked": str(int(time.time() // 86400))}, f)


def one_answer(program, cmd, args=None):
    start = time.monotonic()
    wanted = program.send(cmd, args)
    for got, value in program.answers(start + LIMIT):
        if got == wanted:
            return value, time.monotonic() - start
    return None, LIMIT


def check(binary, env, name):
    program = Program(binary, env)
    try:
        value, secs = one_answer(program, "check_update")
        state = value["state"] if isinstance(value, dict) else f"no answer in {LIMIT:.0f} s"
        return {"case": name, "answer": state, "seconds": secs, "peak_mib": program.peak_mib()}
    finally:
        program.end()


def waiters(binary, env):
    program = Program(binary, env)
    try:
        program.send("check_update")
        list(program.answers(time.monotonic() + 3))
        before = program.threads()
        for _ in range(40):
            program.send("check_update")
        most = before
        until = time.monotonic() + 5
        while time.monotonic() < until:
            list(program.answers(time.monotonic() + 0.1))
            most = max(most, program.threads())
        return {"case": "40 waiters behind a dripping installer",
                "answer": f"{most - before} extra threads ({before} before)",
                "seconds": 0, "peak_mib": program.peak_mib()}
    finally:
        program.end()


def look_up(binary, env, name):
    program = Program(binary, env)
    try:
        value, secs = one_answer(program, "look_up", {"url": LINK})
        return {"case": name, "answer": str(value)[:48], "seconds": secs,
                "peak_mib": program.peak_mib()}
    finally:
        program.end()


def main():
    binary, server = sys.argv[1], sys.argv[2]
    cases = sys.argv[3:] or ["drip-manifest", "drip-installer", "waiters", "big", "endless",
                             "brackets-429", "brackets"]
    host = subprocess.Popen([server], stdout=subprocess.PIPE, start_new_session=True)
    port, ca = host.stdout.readline().decode().split()
    base_url = f"https://127.0.0.1:{port}"
    brackets = tempfile.mkdtemp(prefix="twk-brackets-")
    with open(f"{brackets}/out", "w") as f:
        f.write("[" * 50_000_000)
    results = []
    try:
        for case in cases:
            base = tempfile.mkdtemp(prefix="twk-hostile-")
            manifest = {"drip-manifest": "/m/drip", "drip-installer": "/m/slow",
                        "waiters": "/m/slow", "big": "/m/big", "endless": "/m/endless"}
            url = base_url + manifest.get(case, "/m/none")
            env = home_env(base, {"TWK_UPDATE_URL": url, "SSL_CERT_FILE": ca})
            install_engine(base, "case \"$1\" in -U) exit 0;; esac\n"
                           f"cat '{brackets}/out'\n" +
                           ("echo 'ERROR: HTTP Error 429: Too Many Requests' >&2\n"
                            if case == "brackets-429" else ""))
            if case == "waiters":
                results.append(waiters(binary, env))
            elif case.startswith("brackets"):
                label = "50 MB of [ , rate-limit error" if case == "brackets-429" \
                    else "50 MB of [ , no error text"
                results.append(look_up(binary, env, label))
            else:
                results.append(check(binary, env, case))
            print(json.dumps(results[-1]), flush=True)
            shutil.rmtree(base, ignore_errors=True)
    finally:
        shutil.rmtree(brackets, ignore_errors=True)
        os.killpg(host.pid, 15)
        host.wait()
    print()
    print("| case | answer | seconds | peak RSS MiB |")
    print("|---|---|---|---|")
    for r in results:
        print(f"| {r['case']} | {r['answer']} | {r['seconds']:.1f} | {r['peak_mib']:.0f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Launch -> window shown, side by side with Debian's MiniBrowser (the same WebKitGTK, sandboxed as ours
is, showing the same web UI from a loopback HTTP server), interleaved in one run so both see the same
machine load. Not a test.

"Shown" is the moment the X server maps the program's top-level window (an X event, no polling): ours
maps it when the web UI has mounted and asks for it, MiniBrowser as soon as its window is built. Each
launch gets a fresh X server, session bus and home folder; the X server's CPU time and the CPU time of
the launched process tree (WebKit's helper processes included) are counted from the start to "shown".

usage: launch_bench <path to mirelo-zandit-desktop> [rounds]     (default 7 rounds, after one warm-up)
"""

import functools
import http.server
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join("@PROJECT_SOURCE_DIR@", "tests", "e2e"))
import mz_e2e as e2e  # noqa: E402

WATCH = "@MZ_LAUNCH_WATCH@"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
UI_DIST = os.path.join("@PROJECT_SOURCE_DIR@", "ui", "dist")
TICK = os.sysconf("SC_CLK_TCK")


def server_cpu_ns(pid):
    """CPU time of every thread of a process, in ns (scheduler statistics, finer than clock ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def tree_cpu_ms(root):
    """CPU time of a process, its descendants and its reaped children, in ms."""
    total = 0
    for pid in [root] + e2e.descendants(root):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    return total * 1000.0 / TICK


def launch(stage, command):
    """(ms to shown, X server CPU ms, process tree CPU ms) of one launch, or None when never shown."""
    env = stage.env()
    xvfb = next(h for h in stage.helpers if h.args[0] == "Xvfb")
    watch = subprocess.Popen([WATCH], env=env, stdout=subprocess.PIPE, text=True)
    stage.helpers.append(watch)
    if watch.stdout.readline().strip() != "ready":
        raise RuntimeError("launch_watch did not start")
    x_before = server_cpu_ns(xvfb.pid)
    begin = time.monotonic_ns()
    if command is None:
        process = stage.start()
    else:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stage.helpers.append(process)
    shown = None
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        line = watch.stdout.readline()
        if not line:
            break
        if line.startswith("mapped "):
            shown = int(line.split()[2])
            break
    x_cpu = (server_cpu_ns(xvfb.pid) - x_before) / 1e6
    cpu = tree_cpu_ms(process.pid)
    if command is not None:
        process.terminate()
        process.wait(timeout=30)
    watch.terminate()
    return None if shown is None else ((shown - begin) / 1e6, x_cpu, cpu)


def measure_shell(program):
    with e2e.Stage(program, "launch") as stage:
        stage.display()
        result = launch(stage, None)
        stage.terminate(120)
        return result


def measure_minibrowser(program, url):
    with e2e.Stage(program, "launch-peer") as stage:
        stage.display()
        return launch(stage, [MINIBROWSER, "--enable-sandbox", "--private", url])


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    program = e2e.program_path()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=UI_DIST))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/index.html" % server.server_address[1]

    measure_shell(program), measure_minibrowser(program, url)  # warm-up: disk caches, font caches
    ours, peer = [], []
    for _ in range(rounds):
        ours.append(measure_shell(program))
        peer.append(measure_minibrowser(program, url))
    server.shutdown()
    if None in ours or None in peer:
        print("a window was never shown: ours %s, MiniBrowser %s" % (ours, peer))
        return 1

    def column(runs, i):
        return statistics.median(r[i] for r in runs)

    print("launch -> window shown, %d rounds (ms; median, then each run)" % rounds)
    for name, runs in (("mirelo-zandit-desktop", ours), ("MiniBrowser", peer)):
        print("  %-22s %7.0f   %s" % (name, column(runs, 0), " ".join("%.0f" % r[0] for r in runs)))
    print("CPU until shown (ms; medians): X server / launched process tree")
    for name, runs in (("mirelo-zandit-desktop", ours), ("MiniBrowser", peer)):
        print("  %-22s %7.1f / %.0f" % (name, column(runs, 1), column(runs, 2)))
    load = open("/proc/loadavg").read().split()[:3]
    print("ratios launch: shown=%.3f xserver_cpu=%.3f tree_cpu=%.3f (load %s on %d cpus)" % (
        column(ours, 0) / column(peer, 0), column(ours, 1) / max(column(peer, 1), 1e-9),
        column(ours, 2) / max(column(peer, 2), 1e-9), " ".join(load), os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Launch -> window shown, side by side with Debian's MiniBrowser (the same WebKitGTK, sandboxed as ours
is, showing the same web UI from a loopback HTTP server), interleaved in one run so both see the same
machine load. Not a test.

Two end points, both X events (no polling), both timed by launch_watch:
- "map": the X server maps the program's top-level window. Ours maps it when the web UI has mounted and
  asks for it; MiniBrowser as soon as its window is built, before its page has loaded or painted, so this
  figure favours MiniBrowser's blank window.
- "UI": the first moment after the map at which the middle of the window shows the page's start screen
  (its mark, name and status drawn: many colours where an unpainted window has one or two), read on each
  X Damage report of the window. The same test for both, so both show the same UI at this point; it is
  the figure the ratio is judged on. MiniBrowser runs private (no profile on disk), sandboxed as ours
  always is and with its default (no sandbox), each with and without accelerated compositing (ours
  turns it off where the machine has no GPU); the ratios take the fastest of these settings.

Each launch gets a fresh X server, session bus and home folder (for ours a first launch). Counted from
the start to the UI end point: the CPU time of the X server, of the session bus and of the launched
process tree (WebKit's helper processes, and for ours the companion programs, included).

usage: launch_bench <path to mirelo-zandit-desktop> [rounds]     (default 7 rounds, after one warm-up)
MZ_BENCH_CPUS=4-7 (a taskset list) pins the benchmark and everything it starts, both sides alike, to
those cores, away from other work on a shared machine.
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
# The goal for each ratio, where there is one.
GOALS = {"ui": 0.9}


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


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


def launch(stage, command, extra_env=None):
    """(ms to map, ms to UI, X server CPU ms, bus CPU ms, process tree CPU ms, codec libraries mapped) of one
    launch, or None when the UI was never shown."""
    env = stage.env(extra_env)
    xvfb = next(h for h in stage.helpers if h.args[0] == "Xvfb")
    bus = next(h for h in stage.helpers if h.args[0] == "dbus-daemon")
    watch = subprocess.Popen([WATCH], env=env, stdout=subprocess.PIPE, text=True)
    stage.helpers.append(watch)
    if watch.stdout.readline().strip() != "ready":
        raise RuntimeError("launch_watch did not start")
    x_before, bus_before = server_cpu_ns(xvfb.pid), server_cpu_ns(bus.pid)
    begin = time.monotonic_ns()
    if command is None:
        process = stage.start()
    else:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stage.helpers.append(process)
    mapped = painted = window = None
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and painted is None:
        line = watch.stdout.readline()
        if not line:
            break
        what, which, at = line.split()
        if what == "mapped" and window is None:
            window, mapped = which, int(at)
        elif what == "painted" and which == window:
            painted = int(at)
    x_cpu = (server_cpu_ns(xvfb.pid) - x_before) / 1e6
    bus_cpu = (server_cpu_ns(bus.pid) - bus_before) / 1e6
    cpu = tree_cpu_ms(process.pid)
    try:
        with open("/proc/%d/maps" % process.pid) as f:
            codecs = "libavcodec" in f.read()
    except OSError:
        codecs = None
    if command is not None:
        process.terminate()
        process.wait(timeout=30)
    watch.terminate()
    if painted is None:
        return None
    return ((mapped - begin) / 1e6, (painted - begin) / 1e6, x_cpu, bus_cpu, cpu, codecs)


def measure_shell(program):
    with e2e.Stage(program, "launch") as stage:
        stage.display()
        result = launch(stage, None)
        stage.terminate(120)
        return result


# MiniBrowser's settings: sandboxed as ours always is, and its default (no sandbox), which spares it the
# bubblewrap and D-Bus proxy start; each also without accelerated compositing, as ours runs on a machine
# without a GPU (no DRM render node), where compositing would run on software GL. All private (no profile
# on disk). The ratios take whichever shows the UI sooner in this run.
NO_COMPOSITING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
PEER_SETTINGS = (("MiniBrowser sandboxed", ["--enable-sandbox", "--private"], {}),
                 ("MiniBrowser default", ["--private"], {}),
                 ("MiniBrowser sandboxed nocomp", ["--enable-sandbox", "--private"], NO_COMPOSITING),
                 ("MiniBrowser default nocomp", ["--private"], NO_COMPOSITING))


def measure_minibrowser(program, url, options, extra_env):
    with e2e.Stage(program, "launch-peer") as stage:
        stage.display()
        return launch(stage, [MINIBROWSER] + options + [url], extra_env)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a browser closed at the end of its round, mid-transfer


def main():
    program = e2e.program_path()
    if os.environ.get("MZ_BENCH_CPUS"):
        os.sched_setaffinity(0, parse_cpu_list(os.environ["MZ_BENCH_CPUS"]))
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    load_before = open("/proc/loadavg").read().split()[0]
    server = QuietServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=UI_DIST))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/index.html" % server.server_address[1]

    measure_shell(program)  # warm-up: disk caches, font caches
    for _, options, extra_env in PEER_SETTINGS:
        measure_minibrowser(program, url, options, extra_env)
    ours, peers = [], [[] for _ in PEER_SETTINGS]
    for _ in range(rounds):
        ours.append(measure_shell(program))
        for runs, (_, options, extra_env) in zip(peers, PEER_SETTINGS):
            runs.append(measure_minibrowser(program, url, options, extra_env))
    server.shutdown()
    if None in ours or any(None in runs for runs in peers):
        print("a UI was never shown: ours %s, MiniBrowser %s" % (ours, peers))
        return 1

    def column(runs, i):
        return statistics.median(r[i] for r in runs)

    names = [("mirelo-zandit-desktop", ours)] + [(name, runs) for (name, _, _), runs in zip(PEER_SETTINGS, peers)]
    for title, i in (("launch -> window mapped", 0), ("launch -> UI shown", 1)):
        print("%s, %d rounds (ms; median, then each run)" % (title, rounds))
        for name, runs in names:
            print("  %-28s %7.0f   %s" % (name, column(runs, i), " ".join("%.0f" % r[i] for r in runs)))
    print("CPU until the UI is shown (ms; medians): X server / session bus / launched process tree")
    for name, runs in names:
        print("  %-28s %7.1f / %.1f / %.0f" % (name, column(runs, 2), column(runs, 3), column(runs, 4)))
    # Capture loads the codec libraries on first use, so a start should not have them.
    print("codec libraries loaded when the UI is shown: %d of %d launches" % (sum(bool(r[5]) for r in ours), rounds))
    best = min(range(len(peers)), key=lambda k: column(peers[k], 1))
    peer = peers[best]
    load = [load_before + " at the start, then"] + open("/proc/loadavg").read().split()[:3]
    ratios = " ".join("%s=%.3f%s" % (label, column(ours, i) / max(column(peer, i), 1e-9),
                                     " (goal <= %.2f)" % GOALS[label] if label in GOALS else "")
                      for label, i in (("ui", 1), ("map", 0), ("xserver_cpu", 2), ("bus_cpu", 3), ("tree_cpu", 4)))
    cpus = sorted(os.sched_getaffinity(0))
    print("ratios launch (vs %s): %s (load %s; %d of %d cpus)" % (PEER_SETTINGS[best][0], ratios, " ".join(load), len(cpus), os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

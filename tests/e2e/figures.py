#!/usr/bin/env python3
"""Figures of the whole program, measured side by side with Debian's MiniBrowser (the same WebKitGTK,
showing the same web UI from a loopback HTTP server) in one run; not a test.

  launch -> window shown   from the process start until its main window is viewable on the X server
  memory                   RSS and PSS of the UI process and of its WebKit helper processes, 3 s after
                           the window is shown
  second launch            a later launch with a sign-in link, until it has handed it over and exited
  bridge round trip        sequential bridge calls from the page (through WebKitWebDriver); the peer has
                           no bridge

usage: xvfb-run -a -s "-screen 0 1920x1080x24" figures.py <mirelo-zandit-desktop> [rounds]
"""

import functools
import http.server
import os
import statistics
import subprocess
import sys
import threading
import time

import mz_e2e as e2e
from webdriver import Driver

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
UI_DIST = os.path.join(e2e.SOURCE_DIR, "ui", "dist")
SETTLE = 3.0

# performance.now() is coarsened to whole milliseconds in the page, so each figure is the mean of a
# batch timed as a whole.
ROUND_TRIP_SCRIPT = """
const [count, batches] = arguments;
const ipc = window.__MZ_IPC__;
const measure = async (call) => {
  const means = [];
  for (let b = 0; b < batches; b++) {
    const begin = performance.now();
    for (let i = 0; i < count; i++) await call();
    means.push((performance.now() - begin) / count);
  }
  return means;
};
(async () => {
  for (;;) {  // until the companions are ready
    try { await ipc.invoke('desktop_runtime_connection'); break; } catch (_) { await new Promise((r) => setTimeout(r, 250)); }
  }
  return {
    plugin: await measure(() => ipc.invoke('plugin:app|version')),
    command: await measure(() => ipc.invoke('desktop_runtime_connection')),
  };
})().then(done, (error) => done({ error: String(error) }));
"""
SECOND_LINK = "mirelozandit://auth?scene=login&ticket=S3CR3T&dc=1"


def memory(root_pid):
    """(UI RSS, UI PSS, helpers RSS, helpers PSS) in MiB; helpers are WebKit's own processes."""
    helpers = [pid for pid in e2e.descendants(root_pid)
               if "/webkit2gtk-4.1/WebKit" in e2e.cmdline(pid) and not e2e.cmdline(pid).startswith("/usr/bin/bwrap")]
    mib = lambda kib: kib / 1024.0
    return (mib(e2e.rss_kib(root_pid)), mib(e2e.pss_kib(root_pid)),
            mib(sum(e2e.rss_kib(p) for p in helpers)), mib(sum(e2e.pss_kib(p) for p in helpers)))


def shown_after(process, title, begin):
    def viewable():
        for window in e2e.x_windows(process.pid, title):
            if e2e.viewable(window):
                return True
        return False
    if not e2e.wait_for(viewable, 90, step=0.02):
        return None
    return time.monotonic() - begin


def measure_shell(program):
    with e2e.Stage(program, "figures") as stage:
        begin = time.monotonic()
        shell = stage.start()
        seconds = shown_after(shell, e2e.WINDOW_TITLE, begin)
        time.sleep(SETTLE)
        by_watchdog = e2e.REVEAL_LINE in stage.log_messages()
        mem = memory(shell.pid)
        second = stage.run_second([SECOND_LINK], timeout=30)
        stage.terminate(120)
        return seconds, by_watchdog, mem, second[1] if second[0] == 0 else None


def measure_minibrowser(stage, url):
    begin = time.monotonic()
    browser = subprocess.Popen([MINIBROWSER, "--enable-sandbox", "--private", url], env=stage.env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stage.helpers.append(browser)
    try:
        seconds = shown_after(browser, ".*", begin)
        time.sleep(SETTLE)
        return seconds, memory(browser.pid)
    finally:
        browser.terminate()
        browser.wait(timeout=30)


def measure_round_trips(program, count):
    with e2e.Stage(program, "figures-rtt") as stage:
        driver = Driver(stage)
        shell = stage.start(extra_env=driver.automation_env())
        driver.connect(timeout=90)
        driver.set_script_timeout(120000)
        driver.wait_for_bridge(60)
        result = driver.execute_async(ROUND_TRIP_SCRIPT, [count, 5], timeout=180)
        driver.end()
        stage.terminate(120)
        return result


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_ui():
    handler = functools.partial(QuietHandler, directory=UI_DIST)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def describe(means):
    return "%.3f ms per call (batches: %s)" % (statistics.median(means), ", ".join("%.3f" % m for m in means))


def main():
    program = e2e.program_path()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    server = serve_ui()
    url = "http://127.0.0.1:%d/index.html" % server.server_address[1]
    shell_runs, peer_runs = [], []
    for _ in range(rounds):  # interleaved, so both see the same machine load
        shell_runs.append(measure_shell(program))
        with e2e.Stage(program, "figures-peer") as peer_stage:
            peer_runs.append(measure_minibrowser(peer_stage, url))
    server.shutdown()

    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("launch -> window shown (s), %d rounds" % rounds)
    print("  mirelo-zandit-desktop: %s  (shown by the watchdog in %d of %d)" % (
        ", ".join("%.2f" % r[0] if r[0] else "never" for r in shell_runs), sum(1 for r in shell_runs if r[1]), rounds))
    print("  MiniBrowser:           %s" % ", ".join("%.2f" % r[0] if r[0] else "never" for r in peer_runs))
    print("memory, %.0f s after shown (MiB; median of rounds): UI RSS / UI PSS / WebKit helpers RSS / helpers PSS" % SETTLE)
    for name, runs, index in (("mirelo-zandit-desktop", shell_runs, 2), ("MiniBrowser", peer_runs, 1)):
        cols = list(zip(*[r[index] for r in runs]))
        print("  %-22s %s" % (name + ":", " / ".join("%.1f" % statistics.median(c) for c in cols)))

    print("second launch handing over a link, until it exits (s): %s" % ", ".join(
        "%.2f" % r[3] if r[3] else "failed" for r in shell_runs))

    trips = measure_round_trips(program, 200)
    if "error" in trips:
        print("bridge round trip: failed: " + trips["error"])
        return 1
    print("bridge round trip from the page, 5 batches of 200 sequential calls (median of batch means):")
    print("  plugin:app|version:          " + describe(trips["plugin"]))
    print("  desktop_runtime_connection:  " + describe(trips["command"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

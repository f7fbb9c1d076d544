"""Shared harness of the end-to-end tests: runs the real program with the stand-in companions laid out
as its packaged runtime, on its own session bus, under a temporary HOME, and observes it from outside
(native log, X windows, /proc).

The test process makes itself a child subreaper, so anything the program leaves running after it ends
is re-parented here and can be found and reported.
"""

import ctypes
import faulthandler
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE_DIR = os.environ.get("MZ_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
STANDINS = os.path.join(SOURCE_DIR, "tests", "standins")
APP_ID = "com.mirelozandit.desktop"
WINDOW_TITLE = "Mirelo Zandit"
REVEAL_LINE = "[window-reveal] frontend did not show the window in time; revealing from watchdog"
PR_SET_CHILD_SUBREAPER = 36
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


_first_program = None


def program_path():
    """Takes the next program path off the command line (unittest must not see it); the first one is
    the program that `StagedTest` runs."""
    global _first_program
    path = os.environ.get("MZ_PROGRAM")
    if not path and len(sys.argv) > 1 and os.path.isfile(sys.argv[1]):
        path = sys.argv.pop(1)
    if not path:
        raise SystemExit("usage: %s <path to mirelo-zandit-desktop> (or MZ_PROGRAM)" % sys.argv[0])
    path = os.path.abspath(path)
    if _first_program is None:
        _first_program = path
    return path


def wait_for(condition, timeout, step=0.05):
    """Polls `condition` until it returns a true value (returned) or `timeout` seconds pass (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- /proc ----

def proc_stat(pid):
    """(state, ppid, pgid) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[2])


PF_EXITING = 0x4


def alive(pid):
    """Whether the process still runs its program: not ended, and its exit not begun. A sandboxed helper's exit
    can take many seconds on a loaded machine while the kernel tears down its namespaces (seen: over 15 s
    in synchronize_rcu_expedited, its command line already gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X") and not int(fields[6]) & PF_EXITING


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children_of(parent):
    out = []
    for pid in all_pids():
        stat = proc_stat(pid)
        if stat and stat[1] == parent:
            out.append(pid)
    return out


def descendants(root):
    """Live processes below `root`, with their command lines."""
    parents = {}
    for pid in all_pids():
        stat = proc_stat(pid)
        if stat and stat[0] not in ("Z", "X"):
            parents[pid] = stat[1]
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent:
                found.append(pid)
                frontier.append(pid)
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def wait_channel(pid):
    """Where the process waits in the kernel ("0" when it runs), or "-" when it is gone."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read() or "-"
    except OSError:
        return "-"


def process_lines(pids):
    """One line a process: pid, (state, ppid, pgid), kernel wait and the start of its command line."""
    return ["%d %s %s %s" % (pid, proc_stat(pid), wait_channel(pid), " ".join(cmdline(pid).split())[:100]) for pid in pids]


def thread_stacks(pid):
    """The stacks of a process's threads, read with gdb where the machine has it (a process that runs on its
    own code has no kernel wait to tell)."""
    if not shutil.which("gdb"):
        return ["(no gdb to read the stacks)"]
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt 25"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60).stdout
    except subprocess.TimeoutExpired:
        return ["(gdb read no stacks in 60 s)"]
    return [line for line in out.splitlines() if line.startswith(("Thread ", "#"))]


def thread_names(pid):
    names = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
    except OSError:
        pass
    return names


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def listens_on(pid, port):
    """True while the process itself holds a listening socket on 127.0.0.1:port."""
    inodes = socket_inodes(pid)
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                address, local_port = fields[1].split(":")
                if fields[3] == "0A" and int(local_port, 16) == port and fields[9] in inodes:
                    return True
    except OSError:
        pass
    return False


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# ---- X windows ----

# The X server the tools below ask: the test run's, or the one the current Stage started.
_x_env = dict(os.environ)


_x_holds = {}


def _hold_x_server(display):
    """Keeps a connection to the X server open for the rest of the test run. An X server resets once its last
    client has gone, as the harness's own xdotool and xwininfo come and go, and refuses connections while it
    does: a program started then ended at once with "cannot open display" (a few connections in a hundred)."""
    if display in _x_holds:
        return
    try:
        x11 = ctypes.CDLL("libX11.so.6")
    except OSError:
        return
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for _ in range(50):  # the server may be resetting right now
        connection = x11.XOpenDisplay(display.encode())
        if connection:
            _x_holds[display] = connection
            return
        time.sleep(0.1)


def _release_x_server(display):
    """Closes the held connection while its server still runs (libX11 ends the process on a lost one)."""
    connection = _x_holds.pop(display, None)
    if connection:
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay(connection)


def x_windows(pid, title=WINDOW_TITLE):
    args = ["xdotool", "search", "--all", "--pid", str(pid), "--name", "^%s$" % title]
    result = subprocess.run(args, capture_output=True, text=True, env=_x_env)
    return [int(w) for w in result.stdout.split()]


def viewable(window):
    result = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, env=_x_env)
    return "Map State: IsViewable" in result.stdout


def xdotool(*args):
    """xdotool on the X server of the test run (pointer moves and clicks reach the program as a mouse's do)."""
    subprocess.run(["xdotool", *map(str, args)], check=True, env=_x_env)


def wheel_notch(window, x, y, up):
    """One notch of a real mouse wheel (X buttons 4 and 5, through the XTEST extension, as a mouse's
    reach the program) with the pointer at (x, y) of `window`."""
    subprocess.run(["xdotool", "mousemove", "--sync", "--window", str(window), str(x), str(y),
                    "click", "4" if up else "5"], check=True, env=_x_env)


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)


# A test run that is ended from outside (a timeout, a stopped CI job) still stops what it started.
signal.signal(signal.SIGTERM, _exit_on_signal)
signal.signal(signal.SIGHUP, _exit_on_signal)

# How long before ctest's limit for the test (MZ_E2E_TIMEOUT, from CMakeLists.txt) a run still going says
# where it stands: ctest then kills it without a word, whatever deadline of its own it was waiting out.
REPORT_BEFORE_LIMIT_S = 20


def _report_where_the_run_stands(limit):
    lines = ["", "[test] %d s of ctest's %d s for this test are spent; the processes below the run "
             "(pid, (state, ppid, pgid), kernel wait, command):" % (limit - REPORT_BEFORE_LIMIT_S, limit)]
    lines += ["[test] " + line for line in process_lines(descendants(os.getpid()))]
    lines.append("[test] and where the run's own threads are:")
    sys.stderr.write("\n".join(lines) + "\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)


def _watch_the_limit():
    limit = float(os.environ.get("MZ_E2E_TIMEOUT") or 0)
    if limit > REPORT_BEFORE_LIMIT_S:
        timer = threading.Timer(limit - REPORT_BEFORE_LIMIT_S, _report_where_the_run_stands, [limit])
        timer.daemon = True
        timer.start()


_watch_the_limit()


def make_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


# Processes of this harness that a closing Stage leaves alone, with what runs below them: a runner's own
# load (busy loops), say. The processes of the other open Stages are left alone as well.
spared_pids = set()
_open_stages = []


class Stage:
    """One temporary installation of the program with its own HOME, records folder, session bus and
    (when none is given, or `own_display` asks for it) its own X server. Use as a context manager; leaves
    nothing of its own running."""

    def __init__(self, program, name, own_display=False):
        make_subreaper()
        self.own_display = own_display
        self.program_source = program
        self.root = tempfile.mkdtemp(prefix="mz-e2e-%s-" % name)
        self.app = os.path.join(self.root, "app")
        self.home = os.path.join(self.root, "home")
        self.records = os.path.join(self.root, "standin-records")
        self.data_root = os.path.join(self.home, ".local", "share", APP_ID)
        for folder in (self.app, self.home, self.records):
            os.makedirs(folder)
        self.program = os.path.join(self.app, "mirelo-zandit-desktop")
        shutil.copy2(program, self.program)
        subprocess.run(["sh", os.path.join(STANDINS, "lay_out_companions.sh"), self.app], check=True,
                       stdout=subprocess.DEVNULL)
        self.helpers = []  # processes of the harness itself: bus, X server, driver
        self.process = None
        self.stderr_path = os.path.join(self.root, "program-stderr.log")
        self._xvfb_display = None
        _open_stages.append(self)
        self.bus = self._start_bus()

    # -- harness services --

    def _start_bus(self):
        # A bus of our own: the single-instance check must meet only this test's instance. It activates no
        # services, so nothing (such as an accessibility bus) is started on it that could outlive the test.
        config = os.path.join(self.root, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.helpers.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        return address

    def display(self):
        if os.environ.get("DISPLAY") and not self.own_display:
            _hold_x_server(os.environ["DISPLAY"])
            return os.environ["DISPLAY"]
        if not self._xvfb_display:
            read, write = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                    pass_fds=(write,), stderr=subprocess.DEVNULL)
            os.close(write)
            self.helpers.append(xvfb)
            with os.fdopen(read) as f:
                self._xvfb_display = ":" + f.readline().strip()
            _x_env["DISPLAY"] = self._xvfb_display
            _hold_x_server(self._xvfb_display)
        return self._xvfb_display

    def env(self, extra=None, display=True):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "MZ_TEST_AUTOMATION", "WEBKIT_INSPECTOR_SERVER"):
            env.pop(name, None)
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"), XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                   DBUS_SESSION_BUS_ADDRESS=self.bus, MZ_STANDIN_RECORD_DIR=self.records)
        if display:
            env["DISPLAY"] = self.display()
        env.update(extra or {})
        return env

    # -- the program --

    def start(self, args=(), extra_env=None, own_session=False):
        """Starts the program. `own_session`: in a session of its own, for a test that stops the program's
        helpers: while any process of a group is stopped, the kernel hangs the whole group up (SIGHUP, then
        SIGCONT) once the group loses its last parent in the session (the shell that started the test run ends
        first), and a web-view sandbox that is hung up before its web process has started ends the program."""
        self.stderr_file = open(self.stderr_path, "w")
        self.started_at = time.time()
        self.process = subprocess.Popen([self.program] + list(args), env=self.env(extra_env), stdin=subprocess.DEVNULL,
                                        stdout=self.stderr_file, stderr=subprocess.STDOUT, start_new_session=own_session)
        return self.process

    def run_second(self, args, timeout):
        """A later launch; returns (exit status or None when it did not end in time, seconds taken, output)."""
        begin = time.monotonic()
        second = subprocess.Popen([self.program] + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = second.communicate(timeout=timeout)
            return second.returncode, time.monotonic() - begin, out.decode(errors="replace")
        except subprocess.TimeoutExpired:
            second.kill()
            out, _ = second.communicate()
            return None, time.monotonic() - begin, out.decode(errors="replace")

    def native_log_path(self):
        return os.path.join(self.data_root, "logs", "native.log")

    def native_log(self):
        """The native log as (unix ms, message) pairs."""
        try:
            with open(self.native_log_path(), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            stamp, _, message = line.partition(" ")
            out.append((int(stamp) if stamp.isdigit() else 0, message))
        return out

    def log_messages(self):
        return [message for _, message in self.native_log()]

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def all_log_text(self):
        parts = [self.stderr_text()]
        logs = os.path.join(self.data_root, "logs")
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    parts.append(f.read())
        return "\n".join(parts)

    def standin_records(self):
        out = {}
        for name in os.listdir(self.records):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    record = json.load(f)
                out.setdefault(record["role"], []).append(record)
        # Oldest first, so [-1] is the newest start of a role.
        for started in out.values():
            started.sort(key=lambda r: r.get("started_ns", 0))
        return out

    def companions(self, timeout):
        """Waits for both stand-ins to have started; returns their newest records by role."""
        def both():
            records = self.standin_records()
            if "runtime" in records and "sidecar" in records:
                return {role: records[role][-1] for role in ("runtime", "sidecar")}
            return None
        return wait_for(both, timeout)

    def main_window(self, timeout):
        found = wait_for(lambda: x_windows(self.process.pid), timeout)
        return found[0] if found else None

    def terminate(self, timeout):
        """SIGTERM (the program closes its window as a user would); returns the exit status or None."""
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def _others(self):
        """The processes of the other open Stages and the spared ones, with those below them."""
        roots = set(spared_pids)
        for stage in _open_stages:
            if stage is not self:
                roots.update(p.pid for p in stage.helpers)
                if stage.process:
                    roots.add(stage.process.pid)
        others = set(roots)
        for pid in roots:
            others.update(descendants(pid))
        return others

    def leftovers(self):
        """Processes re-parented to this harness that it did not start itself (live ones only)."""
        ours = {p.pid for p in self.helpers} | self._others()
        if self.process:
            ours.add(self.process.pid)
        left = []
        for pid in children_of(os.getpid()):
            if pid in ours:
                continue
            if alive(pid):
                left.append(pid)
            else:
                try:
                    os.waitpid(pid, os.WNOHANG)  # an orphan's zombie
                except ChildProcessError:
                    pass
        return left

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        others = self._others()
        for pid in descendants(os.getpid()):
            if pid not in {p.pid for p in self.helpers} and pid not in others:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self._xvfb_display:
            _release_x_server(self._xvfb_display)
        for helper in reversed(self.helpers):
            if helper.stdout:
                helper.stdout.close()
            if helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()
        self.leftovers()
        if self in _open_stages:
            _open_stages.remove(self)
        if self._xvfb_display and _x_env.get("DISPLAY") == self._xvfb_display:
            _x_env.pop("DISPLAY", None)
            if os.environ.get("DISPLAY"):
                _x_env["DISPLAY"] = os.environ["DISPLAY"]
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()
        if os.environ.get("MZ_E2E_KEEP"):
            print("kept: " + self.root, file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class CapturedGame:
    """The stand-in game on the stage's display at 1280x720, with capture switched on in the data root so
    the program captures it from its start; made before the program starts, returns once the game is up."""

    PATH = os.path.join(os.environ.get("MZ_BINARY_DIR", ""), "standins", "FPSAimTrainer-Win64-Shipping.exe")

    def __init__(self, stage):
        os.makedirs(stage.data_root, exist_ok=True)
        with open(os.path.join(stage.data_root, "capture-enabled.json"), "w") as f:
            f.write('{"enabled":true}')
        self.process = subprocess.Popen([self.PATH, "--width", "1280", "--height", "720"], env=stage.env(),
                                        stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()

    def release(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.process.stdout.close()


class StagedTest(unittest.TestCase):
    """Tests that read what one run of the program did: the class's Stage (named by `stage_name`) is made
    once, `_run(stage)` drives the program and keeps what the tests check, and the Stage is closed after
    the last test, or at once when `_run` fails. `_release` ends what a class starts beside the program."""

    stage_name = None

    @classmethod
    def setUpClass(cls):
        cls.stage = stage = Stage(_first_program or program_path(), cls.stage_name)
        try:
            cls._run(stage)
        except BaseException:
            cls._release()
            stage.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._release()
        cls.stage.close()

    @classmethod
    def _run(cls, stage):
        raise NotImplementedError

    @classmethod
    def _release(cls):
        pass

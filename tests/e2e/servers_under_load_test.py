#!/usr/bin/env python3
"""The program's loopback servers under a tight descriptor limit: idle connections to the media listener,
far past its cap, while the stand-in game is captured. Capture must stay (or come back to) capturing,
control requests must be answered, and a fresh export must succeed; no server may run out of descriptors.

usage: servers_under_load_test.py <mirelo-zandit-desktop>
"""

import os
import resource
import socket
import sys
import time
import unittest

import mz_e2e as e2e

sys.path.insert(0, e2e.STANDINS)
from control_client import ControlClient  # noqa: E402

e2e.program_path()  # takes the program off the command line before unittest reads it
LIMIT = 256        # the descriptor limit the program runs under (soft and hard)
IDLE = 300         # idle connections held to the media listener, past its cap and past LIMIT itself
HOLD_SECONDS = 8   # longer than the media listener's 5 s for a whole request


def open_files_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def listening_ports(pid):
    inodes = e2e.socket_inodes(pid)
    ports = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def timed_status(address, secret):
    """(phase or None, seconds the answer took)."""
    asked = time.monotonic()
    try:
        with ControlClient(address, secret, timeout=10) as client:
            phase = client.status()["status"]["phase"]
    except (OSError, ValueError, KeyError):
        phase = None
    return phase, time.monotonic() - asked


class ServersUnderLoad(e2e.StagedTest):
    stage_name = "servers-under-load"
    game = None

    @classmethod
    def _release(cls):
        if cls.game:
            cls.game.release()

    @classmethod
    def _run(cls, stage):
        cls.game = e2e.CapturedGame(stage)

        # Started with a soft limit below its hard one, as a login session often sets them.
        own = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, own[1]))
        try:
            stage.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, own)
        pid = stage.process.pid
        companions = stage.companions(90)
        if not companions:
            raise AssertionError("the stand-in companions never started")
        cls.started_limits = (LIMIT, own[1]), open_files_limit(pid)
        # From here on the program has no more than LIMIT descriptors, soft and hard.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))

        env = companions["runtime"]["env"]
        address = env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"]
        secret = env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]
        control_port = int(address.rsplit(":", 1)[1])
        if not e2e.wait_for(lambda: timed_status(address, secret)[0] == "capturing", 90, step=0.5):
            raise AssertionError("capture of the stand-in game never started:\n" + stage.native_log()[-3000:])
        media_ports = listening_ports(pid) - {control_port}
        if len(media_ports) != 1:
            raise AssertionError("expected one media listener besides the control port, found %r" % media_ports)
        media_port = media_ports.pop()
        cls.descriptors_before = descriptors(pid)

        # The idle connections: opened at once and held past the deadline for a whole request.
        idle = []
        for _ in range(IDLE):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", media_port))
            except OSError:
                s.close()
                continue
            idle.append(s)
        cls.idle_connected = len(idle)
        cls.statuses, cls.most_descriptors = [], 0
        until = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < until:
            cls.statuses.append(timed_status(address, secret))
            cls.most_descriptors = max(cls.most_descriptors, descriptors(pid))
            time.sleep(0.5)

        # A fresh export while the idle connections are still held (those past the cap were sent away).
        cls.export, cls.export_seconds, cls.clip = None, None, None
        deadline = time.monotonic() + 90
        attempt = 0
        while time.monotonic() < deadline:
            try:
                with ControlClient(address, secret, timeout=90) as client:
                    status = client.status()["status"]
                    if status["phase"] == "capturing":
                        end = int(time.time() * 1000) - 1500
                        asked = time.monotonic()
                        cls.export = client.export_replay("load-%d" % attempt, 5, status["captureSessionId"], end - 2000, end)
                        cls.export_seconds = time.monotonic() - asked
                        if cls.export.get("ok"):
                            cls.clip = os.path.join(stage.data_root, "runs", "5", "video-load-%d.mp4" % attempt)
                            break
            except (OSError, ValueError) as e:
                cls.export = {"ok": False, "error": str(e)}
            attempt += 1
            time.sleep(1)
        cls.idle_closed_by_server = 0
        for s in idle:
            s.setblocking(False)
            try:
                cls.idle_closed_by_server += 1 if s.recv(1) == b"" else 0
            except (BlockingIOError, ConnectionResetError) as e:
                cls.idle_closed_by_server += 1 if isinstance(e, ConnectionResetError) else 0
            s.close()

        # After: the media listener answers at once, capture still captures.
        with socket.create_connection(("127.0.0.1", media_port), timeout=10) as s:
            s.sendall(b"GET /not-the-token/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            cls.media_answer = s.recv(64)
        cls.status_after = timed_status(address, secret)
        cls.log = stage.all_log_text()
        print("figures: limit %d, %d idle media connections held %d s; program descriptors %d before, at most %d while held; "
              "status answered %d/%d, slowest %.3f s; export %s in %.2f s; %d idle closed by the server; load %.1f" % (
                  LIMIT, cls.idle_connected, HOLD_SECONDS, cls.descriptors_before, cls.most_descriptors,
                  sum(1 for p, _ in cls.statuses if p), len(cls.statuses), max(t for _, t in cls.statuses),
                  "ok" if cls.export and cls.export.get("ok") else cls.export, cls.export_seconds or -1,
                  cls.idle_closed_by_server, os.getloadavg()[0]), file=sys.stderr)

    def test_the_soft_descriptor_limit_was_raised_to_the_hard_one_at_start(self):
        given, running = self.started_limits
        self.assertEqual(running, (given[1], given[1]))

    def test_idle_media_connections_held_no_more_than_the_cap(self):
        self.assertGreaterEqual(self.idle_connected, IDLE - 10)
        # The media listener's 48 and what the program held already; far from the limit.
        self.assertLessEqual(self.most_descriptors, self.descriptors_before + 48 + 16)
        self.assertLess(self.most_descriptors, LIMIT)
        self.assertGreaterEqual(self.idle_closed_by_server, self.idle_connected - 48)
        self.assertTrue(self.media_answer.startswith(b"HTTP/1.1 404"), self.media_answer)

    def test_capture_kept_capturing_and_control_answered_throughout(self):
        self.assertTrue(all(phase == "capturing" for phase, _ in self.statuses), self.statuses)
        self.assertEqual(self.status_after[0], "capturing")
        for text in ("already enabled", "Too many open files"):
            self.assertNotIn(text, self.log)

    def test_a_fresh_export_succeeds(self):
        self.assertTrue(self.export and self.export.get("ok"), "%r\n%s" % (self.export, self.log[-3000:]))
        self.assertGreater(os.path.getsize(self.clip), 1000)


if __name__ == "__main__":
    unittest.main()

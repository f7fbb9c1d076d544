#!/usr/bin/env python3
"""Start-up without a display, and the reveal watchdog with a web UI that never shows the window (its web
processes are kept stopped).

usage: startup_test.py <mirelo-zandit-desktop>
"""

import os
import signal
import subprocess
import threading
import time
import unittest

import mz_e2e as e2e

PROGRAM = e2e.program_path()


class WithoutDisplay(unittest.TestCase):
    def test_no_display_ends_with_101_and_the_fatal_message(self):
        with e2e.Stage(PROGRAM, "nodisplay") as stage:
            result = subprocess.run([stage.program], env=stage.env(display=False), stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 101, result.stderr)
            self.assertTrue(result.stderr.startswith("error while running Mirelo Zandit desktop: "), result.stderr)
            # The setup never ran: no log, no companion programs.
            self.assertFalse(os.path.exists(stage.native_log_path()))
            self.assertEqual(stage.standin_records(), {})
            self.assertEqual(stage.leftovers(), [])


class WebProcessFreezer:
    """Keeps every web process of the program stopped (SIGSTOP) from the moment it appears, so the
    page never runs and never shows the window; thaw() lets them go on. The program must run in its own
    session (see Stage.start)."""

    def __init__(self, shell_pid):
        self.shell_pid = shell_pid
        self.frozen = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for pid in e2e.descendants(self.shell_pid):
                if pid not in self.frozen and "WebKitWebProcess" in e2e.cmdline(pid):
                    os.kill(pid, signal.SIGSTOP)
                    self.frozen.add(pid)
            time.sleep(0.002)

    def thaw(self):
        self._stop.set()
        self._thread.join()
        for pid in self.frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


class RevealWatchdog(unittest.TestCase):
    def test_the_watchdog_reveals_the_window_once_after_5_s_when_the_ui_never_does(self):
        with e2e.Stage(PROGRAM, "watchdog") as stage:
            shell = stage.start(own_session=True)
            freezer = WebProcessFreezer(shell.pid)
            try:
                window = stage.main_window(60)
                self.assertIsNotNone(window, "no main window appeared")
                self.assertIsNotNone(e2e.wait_for(stage.native_log, 60), "the setup never wrote its log")
                setup_at = stage.native_log()[0][0]
                self.assertIsNotNone(e2e.wait_for(lambda: e2e.viewable(window), 60), "the window never became visible")
                seen_at_ms = time.time() * 1000
                self.assertTrue(freezer.frozen, "no web process was started")
                reveals = [stamp for stamp, message in stage.native_log() if message == e2e.REVEAL_LINE]
                self.assertEqual(len(reveals), 1)
                self.assertGreaterEqual(reveals[0] - setup_at, 5000)
                self.assertLessEqual(reveals[0], seen_at_ms)
                self.assertEqual(stage.stderr_text().count(e2e.REVEAL_LINE + "\n"), 1)
            finally:
                freezer.thaw()
            self.assertEqual(stage.terminate(timeout=120), 0)

    def test_a_bare_second_launch_shows_the_hidden_window_and_the_watchdog_stays_quiet(self):
        with e2e.Stage(PROGRAM, "bare-second") as stage:
            shell = stage.start(own_session=True)
            freezer = WebProcessFreezer(shell.pid)
            try:
                window = stage.main_window(60)
                self.assertIsNotNone(e2e.wait_for(stage.native_log, 60), "the setup never wrote its log")
                setup_at = stage.native_log()[0][0]
                self.assertFalse(e2e.viewable(window))
                status, _, output = stage.run_second([], timeout=15)
                self.assertEqual(status, 0, output)
                # The first instance shows the window before the second one is let go.
                left = (setup_at + 4500) / 1000 - time.time()
                if left <= 0:
                    self.skipTest("the second launch ended too late to tell its showing from the watchdog's")
                self.assertIsNotNone(e2e.wait_for(lambda: e2e.viewable(window), left), "the second launch did not show the window")
                # Past the watchdog's turn: it finds the window visible and says nothing.
                e2e.wait_for(lambda: time.time() * 1000 > setup_at + 7000, 10)
                self.assertNotIn(e2e.REVEAL_LINE, stage.log_messages())
                self.assertFalse([m for m in stage.log_messages() if m.startswith("deep-link: source=secondary-instance")])
            finally:
                freezer.thaw()
            self.assertEqual(stage.terminate(timeout=120), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""One whole life of the program: start-up with a cold-start link, the setup's log lines, the window
shown, a second launch handing over a sign-in link, and a close that stops everything in order and leaves
no process behind.

usage: lifecycle_test.py <mirelo-zandit-desktop>
"""

import threading
import time
import unittest

import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it
SECOND_LINK = "mirelozandit://auth?scene=login&ticket=S3CR3T&dc=1"
COLD_LINK = "mirelozandit://open?scene=home"


class CloseWatcher:
    """Samples, every few milliseconds while the program stops, when each part it runs was last seen:
    the companion programs, the capture-control listener and the raw-input threads."""

    def __init__(self, shell_pid, companion_pids, control_port):
        self.shell_pid, self.companion_pids, self.control_port = shell_pid, companion_pids, control_port
        self.gone = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _mark(self, name, present, at):
        if not present and name not in self.gone:
            self.gone[name] = at

    def _run(self):
        # Each sample looks at the parts in the reverse of their stopping order and stamps them all with
        # the sample's time: a part seen gone implies that everything stopped before it is seen gone in the
        # same sample, so two parts that end between two samples tie instead of coming out reversed.
        while not self._stop.is_set():
            at = time.monotonic()
            self._mark("raw input threads", "mirelo-zandit-r" in e2e.thread_names(self.shell_pid), at)
            self._mark("control listener", e2e.listens_on(self.shell_pid, self.control_port), at)
            self._mark("companions", any(e2e.alive(pid) for pid in self.companion_pids), at)
            time.sleep(0.003)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()


class Lifecycle(e2e.StagedTest):
    stage_name = "lifecycle"

    @classmethod
    def _run(cls, stage):
        # Raw input on from the environment, so its threads are part of what the close must stop.
        shell = stage.start([COLD_LINK], {"MIRELO_ZANDIT_RAW_INPUT_ENABLED": "1"})
        cls.window = stage.main_window(60)
        cls.hidden_at_first = cls.window is not None and not e2e.viewable(cls.window)
        cls.visible = cls.window is not None and e2e.wait_for(lambda: e2e.viewable(cls.window), 60)
        cls.companions = stage.companions(60)
        cls.raw_input_running_before_close = "mirelo-zandit-r" in e2e.thread_names(shell.pid)

        cls.second = stage.run_second([SECOND_LINK], timeout=15)
        cls.second_seconds = [cls.second[1]]
        if cls.second[0] == 0 and cls.second[1] >= 3.0:
            # Most of a launch is loading and relocating the libraries, which a loaded machine can stretch
            # past the bound once; a launch that is slow every time still fails.
            cls.second_seconds.append(stage.run_second([SECOND_LINK], timeout=15)[1])
        cls.handed_over = e2e.wait_for(
            lambda: "deep-link: source=secondary-instance scene=login ticket=true dc=true" in stage.log_messages(), 15)

        control_port = None
        if cls.companions:
            address = cls.companions["runtime"]["env"].get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR", "")
            control_port = int(address.rsplit(":", 1)[1]) if ":" in address else None
        cls.control_port = control_port
        cls.control_listening_before_close = control_port is not None and e2e.listens_on(shell.pid, control_port)
        watcher = CloseWatcher(shell.pid, [r["pid"] for r in (cls.companions or {}).values()], control_port or 0)
        watcher.start()
        cls.exit_status = stage.terminate(timeout=120)
        watcher.stop()
        cls.gone = watcher.gone
        # WebKit's helper processes end a moment after the program, once their connection closes.
        e2e.wait_for(lambda: not stage.leftovers(), 15)
        cls.leftovers = [(pid, e2e.cmdline(pid)) for pid in stage.leftovers()]

    def test_the_setup_logs_its_lines_in_order_on_a_clean_start(self):
        messages = self.stage.log_messages()
        # A fresh HOME: the scheme gets registered, no fallback root, no orphaned web views.
        self.assertEqual(messages[:2], ["deep-link: registered mirelozandit",
                                        "deep-link: source=cold-start scene=home ticket=false dc=false"])
        self.assertFalse([m for m in messages if m.startswith(("data-root:", "webview-cleanup:", "desktop-runtime: resource dir"))])
        self.assertLess(messages.index("deep-link: source=cold-start scene=home ticket=false dc=false"),
                        messages.index("deep-link: source=secondary-instance scene=login ticket=true dc=true"))

    def test_the_hidden_window_becomes_visible_by_the_ui_or_the_watchdog(self):
        self.assertIsNotNone(self.window, "no main window appeared")
        self.assertTrue(self.hidden_at_first, "the main window was not created hidden")
        self.assertTrue(self.visible, "the main window never became visible")
        log = self.stage.native_log()
        reveals = [stamp for stamp, message in log if message == e2e.REVEAL_LINE]
        self.assertLessEqual(len(reveals), 1)
        if reveals:
            # The watchdog waits five seconds from the end of the setup, whose first line starts the log.
            self.assertGreaterEqual(reveals[0] - log[0][0], 5000)
            self.assertEqual(self.stage.stderr_text().count(e2e.REVEAL_LINE + "\n"), 1)

    def test_a_second_launch_hands_its_link_to_the_first_and_exits_0_within_3_s(self):
        status, _, output = self.second
        self.assertEqual(status, 0, output)
        self.assertLess(min(self.second_seconds), 3.0, self.second_seconds)
        self.assertTrue(self.handed_over, "the first instance did not log the forwarded link")

    def test_the_sign_in_ticket_is_never_logged(self):
        text = self.stage.all_log_text() + self.second[2]
        self.assertIn("ticket=true", text)
        self.assertNotIn("S3CR3T", text)

    def test_closing_stops_the_companions_then_capture_control_then_raw_input(self):
        self.assertEqual(self.exit_status, 0)
        self.assertIsNotNone(self.companions, "the stand-in companions never started")
        self.assertTrue(self.control_listening_before_close, "the capture-control server was not listening")
        self.assertTrue(self.raw_input_running_before_close, "raw input was not running")
        for part in ("companions", "control listener", "raw input threads"):
            self.assertIn(part, self.gone, part + " outlived the program")
        self.assertLessEqual(self.gone["companions"], self.gone["control listener"])
        self.assertLessEqual(self.gone["control listener"], self.gone["raw input threads"])

    def test_closing_leaves_no_process_behind(self):
        self.assertEqual(self.leftovers, [])
        for record in (self.companions or {}).values():
            self.assertFalse(e2e.alive(record["pid"]), record["role"])
            in_group = [pid for pid in e2e.all_pids() if (e2e.proc_stat(pid) or ("", 0, 0))[2] == record["pgid"]
                        and e2e.alive(pid)]
            self.assertEqual(in_group, [], record["role"] + " left its process group behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)

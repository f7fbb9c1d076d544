#!/usr/bin/env python3
"""Deleting a training run in the real window, driven through WebKitWebDriver's keys and the X server's
pointer: Enter pressed twice on a run's trash, and two clicks on the same spot (a double click, and clicks
half a second apart), delete nothing; Enter on the confirm reached by Shift+Tab, and a click moved to the
confirm, delete the run with one request, and the focus goes on to the next run.

usage: history_delete_test.py <mirelo-zandit-desktop>
"""

import json
import sys
import unittest
import urllib.request

import coach_driving as coach
import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it

# Records of a season (all finalized: the screen does not poll); the first five training records shown.
FIRST, SECOND, THIRD, FOURTH = "Air Angelic 4 Voltaic 1", "1w4ts Reload 1", "Tile Frenzy 1", "Smoothbot Goated 1"
IDS = {FIRST: 1001, SECOND: 1002}
DELETED = "Training record and its analysis artifacts deleted."

READ_ROW = coach.read_item_script('.mz-history__row', '.mz-history__row-title', '.mz-history__delete button',
                                  "document.querySelector('.mz-history__head-notice')?.textContent ?? null")

RECORD_CLICKS = coach.record_clicks_script('.mz-history__delete button')

FOCUS_CHECKBOX = """
const [name] = arguments;
Array.from(document.querySelectorAll('.mz-history__row'))
  .find((r) => r.querySelector('.mz-history__row-title').textContent === name)?.querySelector('input').focus();
"""

ENTER, TAB, SHIFT = coach.ENTER, coach.TAB, coach.SHIFT
CLICK_GAPS_MS = dict(zip((SECOND, THIRD), coach.CLICK_GAPS_MS))


def scene(runtime, name, body):
    request = urllib.request.Request(
        "http://127.0.0.1:%d/__scene/history/%s" % (runtime["port"], name), data=json.dumps(body).encode(), method="POST",
        headers={"Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": runtime["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


class DeleteARun(e2e.StagedTest):
    stage_name = "history-delete"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        runtime = stage.companions(60)["runtime"]
        scene(runtime, "season", {"runs": 8, "analyses": 0})
        driver.open_settled_page("/history", "localStorage.setItem('mirelo-zandit.ui.history-runs-collapsed', '1');")
        e2e.wait_for(lambda: cls._row(driver, FOURTH, lambda r: r["shown"]), 60)
        driver.execute(RECORD_CLICKS)
        window = stage.main_window(60)

        def requests(method):
            return [r["path"] for r in coach.control(runtime, "requests", {})["requests"] if r["method"] == method]

        def deletes_sent():
            # A refresh asked for after the gestures: a delete they sent has reached the runtime by the time it has.
            reads = len([p for p in requests("GET") if p == "/api/kovaak-runs"])
            driver.execute("document.querySelector('.mz-history__refresh').click();")
            e2e.wait_for(lambda: len([p for p in requests("GET") if p == "/api/kovaak-runs"]) > reads, 30)
            return requests("DELETE")

        # Tab to the first record's trash, Enter twice.
        driver.execute(FOCUS_CHECKBOX, [FIRST])
        driver.press(TAB)
        cls.tabbed = cls._row(driver, FIRST, lambda r: True)["focused"]
        driver.press(ENTER)
        driver.press(ENTER)
        cls.after_enter_twice = cls._row(driver, FIRST, lambda r: True)

        # Two clicks on the same spot of a trash.
        cls.after_clicks = {}
        for name, gap in CLICK_GAPS_MS.items():
            driver.execute("window.__clicks.length = 0;")
            shown = cls._row(driver, name, lambda r: r["shown"])
            if shown:
                trash = shown["buttons"][-1]
                e2e.xdotool("mousemove", "--sync", "--window", window, trash["x"], trash["y"], "click", "--repeat", 2, "--delay", gap, 1)
            cls.after_clicks[name] = (e2e.wait_for(lambda: cls._row(driver, name, lambda r: len(r["clicks"]) == 2), 15)
                                      or cls._row(driver, name, lambda r: True))
        cls.deletes_after_gestures = deletes_sent()

        # Deliberately by key: Enter on the trash, Shift+Tab to the confirm, Enter.
        driver.execute(FOCUS_CHECKBOX, [FIRST])
        driver.press(TAB)
        driver.press(ENTER)
        cls.armed_by_key = e2e.wait_for(lambda: cls._row(driver, FIRST, lambda r: len(r["buttons"]) == 2), 15)
        cls.on_confirm = None
        if cls.armed_by_key:
            driver.press(SHIFT, TAB)
            cls.on_confirm = cls._row(driver, FIRST, lambda r: True)["focused"]
            driver.press(ENTER)
        cls.deleted_by_key = (e2e.wait_for(lambda: cls._row(driver, FIRST, lambda r: not r["shown"] and r["status"] == DELETED), 30)
                              or cls._row(driver, FIRST, lambda r: True))

        # Deliberately by pointer: a click on the trash, then one moved to the confirm beside it.
        shown = cls._row(driver, SECOND, lambda r: r["shown"])
        armed = None
        if shown:
            trash = shown["buttons"][-1]
            e2e.xdotool("mousemove", "--sync", "--window", window, trash["x"], trash["y"], "click", 1)
            armed = e2e.wait_for(lambda: cls._row(driver, SECOND, lambda r: len(r["buttons"]) == 2), 15)
        cls.armed_by_pointer = armed
        if armed:
            confirm = armed["buttons"][0]
            e2e.xdotool("mousemove", "--sync", "--window", window, confirm["x"], confirm["y"], "click", 1)
        cls.deleted_by_pointer = (e2e.wait_for(lambda: cls._row(driver, SECOND, lambda r: not r["shown"]), 30)
                                  or cls._row(driver, SECOND, lambda r: True))
        cls.deletes = deletes_sent()
        print("after the gestures: %s" % json.dumps({"enter twice": cls.after_enter_twice, "clicks": cls.after_clicks}),
              file=sys.stderr)
        cls.exit_status = driver.close_program(stage.process)

    @staticmethod
    def _row(driver, name, condition):
        state = driver.execute(READ_ROW, [name])
        return state if state and condition(state) else None

    @staticmethod
    def _names(state):
        return [b["name"] for b in state["buttons"]]

    def test_enter_twice_on_the_trash_deletes_nothing_and_keeps_the_focus_there(self):
        self.assertEqual(self.tabbed, "Delete " + FIRST)
        shown = self.after_enter_twice
        self.assertEqual([c["name"] for c in shown["clicks"]], ["Delete " + FIRST, "Cancel delete " + FIRST], shown)
        self.assertEqual((shown["shown"], self._names(shown), shown["focused"]), (True, ["Delete " + FIRST], "Delete " + FIRST), shown)

    def test_two_clicks_on_the_same_spot_of_the_trash_delete_nothing(self):
        self.assertEqual(self.deletes_after_gestures, [])
        for name, shown in self.after_clicks.items():
            self.assertEqual([c["name"] for c in shown["clicks"]], ["Delete " + name, "Cancel delete " + name], shown)
            self.assertEqual((shown["shown"], self._names(shown)), (True, ["Delete " + name]), shown)

    def test_enter_on_the_confirm_deletes_the_run_and_the_focus_goes_to_the_next(self):
        self.assertIsNotNone(self.armed_by_key, "Enter on the trash did not bring the confirm")
        self.assertEqual(self.armed_by_key["focused"], "Cancel delete " + FIRST)
        self.assertEqual(self.on_confirm, "Confirm delete " + FIRST)
        shown = self.deleted_by_key
        self.assertEqual((shown["shown"], shown["status"], shown["focused"]), (False, DELETED, "Delete " + SECOND), shown)

    def test_a_click_moved_to_the_confirm_deletes_the_run(self):
        self.assertIsNotNone(self.armed_by_pointer, "a click on the trash did not bring the confirm")
        shown = self.deleted_by_pointer
        self.assertEqual((shown["shown"], shown["status"], shown["focused"]), (False, DELETED, "Delete " + THIRD), shown)
        self.assertEqual(self.deletes, ["/api/kovaak-runs/%d" % IDS[FIRST], "/api/kovaak-runs/%d" % IDS[SECOND]])
        self.assertEqual(self.exit_status, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

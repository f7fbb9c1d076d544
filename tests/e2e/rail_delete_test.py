#!/usr/bin/env python3
"""Deleting a conversation from the session rail in the real window, driven through WebKitWebDriver's keys
and the X server's pointer: Enter pressed twice on a conversation's trash, and two clicks on the same spot
(a double click, and clicks half a second apart), delete nothing; Enter on the confirm reached by
Shift+Tab, and a click moved to the confirm, delete it with one request and the focus goes on to the next
conversation; a double click on the confirm deletes once and leaves the conversation that moves up under
the pointer alone.

usage: rail_delete_test.py <mirelo-zandit-desktop>
"""

import json
import sys
import time
import unittest

import coach_driving as coach
import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it

# Conversations of today, in the rail's order.
FIRST, SECOND, THIRD, FOURTH, FIFTH = "Voltaic tracking review", "Reload clicking plan", "Sensitivity questions", "Warm-up routine", "Smoothness drills"
TITLES = [FIRST, SECOND, THIRD, FOURTH, FIFTH]
IDS = {title: 11 + i for i, title in enumerate(TITLES)}
DELETED = "Session deleted."


def conversations():
    now = time.time()
    def iso(at):
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at))
    return [{"id": IDS[title], "kind": "conversation", "title": title, "summary": None, "last_message_preview": None,
             "created_at": iso(now - 60 - i), "updated_at": iso(now - 60 - i), "status": "active", "archived": False,
             "deleted_at": None, "title_pending": False} for i, title in enumerate(TITLES)]


READ_ITEM = coach.read_item_script('.task7-session-rail__item', '.task7-session-rail__title', '.task7-session-rail__actions button',
                                  "document.body.innerText.includes(arguments[1]) ? 'deleted' : null")

RECORD_CLICKS = coach.record_clicks_script('.task7-session-rail__actions button')

FOCUS_ARCHIVE = """
document.querySelector('.task7-session-rail button[aria-label="Archive ' + arguments[0] + '"]')?.focus();
"""

ENTER, TAB, SHIFT = coach.ENTER, coach.TAB, coach.SHIFT
CLICK_GAPS_MS = dict(zip((SECOND, THIRD), coach.CLICK_GAPS_MS))


class DeleteAConversation(e2e.StagedTest):
    stage_name = "rail-delete"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        sidecar = stage.companions(60)["sidecar"]
        coach.control(sidecar, "set", {"coach_sessions": conversations()})
        driver.open_settled_page("/")
        e2e.wait_for(lambda: cls._item(driver, FIFTH, lambda r: r["shown"]), 60)
        driver.execute(RECORD_CLICKS)
        window = stage.main_window(60)

        def changes_sent():
            # A list read asked for after the gestures: a change they sent has reached the sidecar by the time it has.
            def logged():
                return coach.control(sidecar, "requests", {})["requests"]
            reads = len([r for r in logged() if r["method"] == "GET" and r["path"] == "/v1/sessions"])
            driver.execute("window.dispatchEvent(new Event('mirelo-zandit:coach-session-updated'));")
            e2e.wait_for(lambda: len([r for r in logged() if r["method"] == "GET" and r["path"] == "/v1/sessions"]) > reads, 30)
            return ["%s %s" % (r["method"], r["path"]) for r in logged() if r["method"] in ("DELETE", "PATCH")]

        def click_at(button, *extra):
            e2e.xdotool("mousemove", "--sync", "--window", window, button["x"], button["y"], "click", *extra, 1)

        # Tab to the first conversation's trash, Enter twice.
        driver.execute(FOCUS_ARCHIVE, [FIRST])
        driver.press(TAB)
        cls.tabbed = cls._item(driver, FIRST, lambda r: True)["focused"]
        driver.press(ENTER)
        driver.press(ENTER)
        cls.after_enter_twice = cls._item(driver, FIRST, lambda r: True)

        # Two clicks on the same spot of a trash.
        cls.after_clicks = {}
        for title, gap in CLICK_GAPS_MS.items():
            driver.execute("window.__clicks.length = 0;")
            shown = cls._item(driver, title, lambda r: r["shown"])
            if shown:
                click_at(shown["buttons"][-1], "--repeat", 2, "--delay", gap)
            cls.after_clicks[title] = (e2e.wait_for(lambda: cls._item(driver, title, lambda r: len(r["clicks"]) == 2), 15)
                                       or cls._item(driver, title, lambda r: True))
        cls.changes_after_gestures = changes_sent()

        # Deliberately by key: Enter on the trash, Shift+Tab to the confirm, Enter.
        driver.execute(FOCUS_ARCHIVE, [FIRST])
        driver.press(TAB)
        driver.press(ENTER)
        cls.armed_by_key = e2e.wait_for(lambda: cls._item(driver, FIRST, lambda r: len(r["buttons"]) == 3), 15)
        cls.on_confirm = None
        if cls.armed_by_key:
            driver.press(SHIFT, TAB)
            cls.on_confirm = cls._item(driver, FIRST, lambda r: True)["focused"]
            driver.press(ENTER)
        cls.deleted_by_key = (e2e.wait_for(lambda: cls._item(driver, FIRST, lambda r: not r["shown"] and r["status"]), 30)
                              or cls._item(driver, FIRST, lambda r: True))

        # Deliberately by pointer: a click on the trash, then one moved to the confirm beside it.
        cls.armed_by_pointer = cls._arm_by_pointer(driver, SECOND, click_at)
        if cls.armed_by_pointer:
            click_at(cls.armed_by_pointer["buttons"][1])
        cls.deleted_by_pointer = (e2e.wait_for(lambda: cls._item(driver, SECOND, lambda r: not r["shown"]), 30)
                                  or cls._item(driver, SECOND, lambda r: True))

        # A double click on the confirm: the fourth conversation moves up under the pointer after the first click.
        armed = cls._arm_by_pointer(driver, THIRD, click_at)
        if armed:
            click_at(armed["buttons"][1], "--repeat", 2, "--delay", 120)
        e2e.wait_for(lambda: cls._item(driver, THIRD, lambda r: not r["shown"]), 30)
        cls.after_double_click = cls._item(driver, FOURTH, lambda r: True)
        cls.changes = changes_sent()
        print("after the gestures: %s" % json.dumps({"enter twice": cls.after_enter_twice, "clicks": cls.after_clicks}),
              file=sys.stderr)
        cls.exit_status = driver.close_program(stage.process)

    @classmethod
    def _arm_by_pointer(cls, driver, title, click_at):
        shown = cls._item(driver, title, lambda r: r["shown"])
        if not shown:
            return None
        click_at(shown["buttons"][-1])
        return e2e.wait_for(lambda: cls._item(driver, title, lambda r: len(r["buttons"]) == 3), 15)

    @staticmethod
    def _item(driver, title, condition):
        state = driver.execute(READ_ITEM, [title, DELETED])
        return state if state and condition(state) else None

    @staticmethod
    def _names(state):
        return [b["name"] for b in state["buttons"]]

    def test_enter_twice_on_the_trash_deletes_nothing_and_keeps_the_focus_there(self):
        self.assertEqual(self.tabbed, "Delete " + FIRST)
        shown = self.after_enter_twice
        self.assertEqual([c["name"] for c in shown["clicks"]], ["Delete " + FIRST, "Cancel deleting " + FIRST], shown)
        self.assertEqual((shown["shown"], self._names(shown), shown["focused"]), (True, ["Archive " + FIRST, "Delete " + FIRST], "Delete " + FIRST), shown)

    def test_two_clicks_on_the_same_spot_of_the_trash_delete_nothing(self):
        self.assertEqual(self.changes_after_gestures, [])
        for title, shown in self.after_clicks.items():
            self.assertEqual([c["name"] for c in shown["clicks"]], ["Delete " + title, "Cancel deleting " + title], shown)
            self.assertEqual((shown["shown"], self._names(shown)), (True, ["Archive " + title, "Delete " + title]), shown)

    def test_enter_on_the_confirm_deletes_it_and_the_focus_goes_to_the_next(self):
        self.assertIsNotNone(self.armed_by_key, "Enter on the trash did not bring the confirm")
        self.assertEqual(self.armed_by_key["focused"], "Cancel deleting " + FIRST)
        self.assertEqual(self.on_confirm, "Confirm deleting " + FIRST)
        shown = self.deleted_by_key
        self.assertEqual((shown["shown"], shown["status"], shown["focused"]), (False, "deleted", "Delete " + SECOND), shown)

    def test_a_click_moved_to_the_confirm_deletes_it_and_a_double_click_there_deletes_once(self):
        self.assertIsNotNone(self.armed_by_pointer, "a click on the trash did not bring the confirm")
        shown = self.deleted_by_pointer
        self.assertEqual((shown["shown"], shown["focused"]), (False, "Delete " + THIRD), shown)
        after = self.after_double_click
        self.assertEqual((after["shown"], self._names(after)), (True, ["Archive " + FOURTH, "Delete " + FOURTH]), after)
        self.assertEqual(self.changes, ["DELETE /v1/sessions/%d" % IDS[t] for t in (FIRST, SECOND, THIRD)])
        self.assertEqual(self.exit_status, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

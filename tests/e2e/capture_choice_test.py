#!/usr/bin/env python3
"""The user's "Turn off future capture" lasts, in the real window driven through WebKitWebDriver: the
first start switches capture on by itself; after the user turns it off in the settings, neither going
back to the coach nor a restart switches it on again, and the choice is on disk in the data root;
ticking the consent box and switching it on brings the automatic start back.

usage: capture_choice_test.py <mirelo-zandit-desktop>
"""

import json
import os
import time
import unittest
import urllib.request

import mz_e2e as e2e
from webdriver import Driver, WebDriverError

e2e.program_path()  # takes the program off the command line before unittest reads it

FINISHED_ONBOARDING = json.dumps({"availability": "available", "onboarding_completed": True})
# After the start-up's product-state read the page sends its capture switch at once; a switch-on would
# show within this long, even on a loaded machine.
WATCH_SECONDS = 8

CAPTURE_ENABLED = """
window.__MZ_IPC__.invoke('desktop_capture_coordinator_status').then((s) => done(s.enabled), (e) => done('error: ' + e));
"""

CLICK = """
const [selector, label] = arguments;
const el = Array.from(document.querySelectorAll(selector)).find((b) => (label === null || b.textContent.trim() === label) && !b.disabled);
if (el) el.click();
return !!el;
"""


def product_state_reads(stage):
    """GET /api/product-state requests the live runtime stand-in has seen."""
    live = [r for r in stage.standin_records().get("runtime", []) if e2e.alive(r["pid"])]
    if not live:
        return 0
    record = live[-1]
    request = urllib.request.Request("http://127.0.0.1:%d/__control/requests" % record["port"], data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Mirelo-Zandit-Desktop-Token": record["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            requests = json.loads(response.read())["requests"]
    except OSError:
        return 0
    return sum(1 for r in requests if r["method"] == "GET" and r["path"] == "/api/product-state")


class TurnedOffCaptureStaysOff(e2e.StagedTest):
    stage_name = "capture-choice"

    @classmethod
    def _launch(cls, stage, path):
        driver = Driver(stage)
        env = driver.automation_env()
        env["MZ_STANDIN_PRODUCT_STATE"] = FINISHED_ONBOARDING
        shell = stage.start(extra_env=env)
        driver.connect(timeout=90)
        driver.set_script_timeout(90000)
        driver.wait_for_bridge(60)
        driver.open_settled_page(path)
        return driver, shell

    @classmethod
    def _enabled(cls, driver):
        try:
            return driver.execute_async(CAPTURE_ENABLED)
        except WebDriverError:
            return None  # between documents

    @classmethod
    def _stays_off_after_arrival(cls, stage, driver, reads_before):
        """Waits for the coach's two product-state reads (routing and capture), then watches capture:
        the states seen over WATCH_SECONDS."""
        arrived = e2e.wait_for(lambda: product_state_reads(stage) >= reads_before + 2, 60, step=0.2)
        seen = set()
        end = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < end:
            seen.add(cls._enabled(driver))
            time.sleep(0.25)
        return bool(arrived), seen

    @classmethod
    def _stored(cls, stage):
        try:
            with open(os.path.join(stage.data_root, "capture-enabled.json")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    @classmethod
    def _run(cls, stage):
        # First start of a user who finished onboarding and never chose: capture comes on by itself.
        driver, shell = cls._launch(stage, "/")
        cls.on_at_first_start = e2e.wait_for(lambda: cls._enabled(driver) is True, 60, step=0.25)
        cls.stored_at_first_start = cls._stored(stage)
        driver.open_settled_page("/settings#capture")

        # The user turns it off in the settings.
        cls.clicked_off = e2e.wait_for(lambda: driver.execute(CLICK, ["button", "Turn off future capture"]), 60, step=0.2)
        cls.off_after_click = e2e.wait_for(lambda: cls._enabled(driver) is False, 60, step=0.25)
        cls.stored_after_off = cls._stored(stage)

        # Back to the coach through the page's own back button.
        reads = product_state_reads(stage)
        cls.clicked_back = driver.execute(CLICK, [".settings-back", None])
        cls.arrived_at_coach, cls.seen_at_coach = cls._stays_off_after_arrival(stage, driver, reads)
        cls.first_exit = driver.close_program(shell)

        # A restart: the start-up's automatic switch-on leaves the choice alone.
        driver, shell = cls._launch(stage, "/")
        cls.arrived_after_restart, cls.seen_after_restart = cls._stays_off_after_arrival(stage, driver, 0)
        cls.stored_after_restart = cls._stored(stage)

        # The consent tick and the switch-on: from then on the automatic start works again.
        driver.open_settled_page("/settings#capture")
        cls.ticked = e2e.wait_for(lambda: driver.execute(CLICK, ["#external-telemetry .settings-check input[type=checkbox]", None]), 60, step=0.2)
        cls.clicked_on = e2e.wait_for(lambda: driver.execute(CLICK, ["button", "Authorize and enable auto capture"]), 30, step=0.2)
        cls.on_after_consent = e2e.wait_for(lambda: cls._enabled(driver) is True, 60, step=0.25)
        cls.stored_after_consent = cls._stored(stage)
        cls.second_exit = driver.close_program(shell)

    def test_a_user_who_never_chose_gets_capture_switched_on(self):
        self.assertTrue(self.on_at_first_start)
        self.assertEqual(self.stored_at_first_start, '{"enabled":true}')

    def test_turning_capture_off_lasts_through_the_coach_and_a_restart(self):
        self.assertTrue(self.clicked_off)
        self.assertTrue(self.off_after_click)
        self.assertEqual(self.stored_after_off, '{"enabled":false}')
        self.assertTrue(self.clicked_back)
        self.assertTrue(self.arrived_at_coach, "the coach never read the product state")
        self.assertEqual(self.seen_at_coach, {False})
        self.assertEqual(self.first_exit, 0)
        self.assertTrue(self.arrived_after_restart, "the restarted coach never read the product state")
        self.assertEqual(self.seen_after_restart, {False})
        self.assertEqual(self.stored_after_restart, '{"enabled":false}')

    def test_the_consent_tick_switches_it_on_again(self):
        self.assertTrue(self.ticked)
        self.assertTrue(self.clicked_on)
        self.assertTrue(self.on_after_consent)
        self.assertEqual(self.stored_after_consent, '{"enabled":true}')
        self.assertEqual(self.second_exit, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

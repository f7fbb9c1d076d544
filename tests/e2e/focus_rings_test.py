#!/usr/bin/env python3
"""Keyboard focus in the real window, driven through WebKitWebDriver: tabbing through the coach and the
settings in the light and the dark theme, every focus ring met stands out at 3:1 or more against what
surrounds it. The measuring script is the one the browser suite uses (ui/tests/support).

usage: focus_rings_test.py <mirelo-zandit-desktop>
"""

import json
import os

import mz_e2e as e2e
from webdriver import Driver, WebDriverError

e2e.program_path()  # takes the program off the command line before unittest reads it

PROBE = os.path.join(os.environ.get("MZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "ui", "tests", "support", "focus_ring_probe.js")
TAB = "\ue004"
PRESSES = 25

SCREENS = [("coach", "/", ".task7-session-rail"), ("settings", "/settings#general", "#profile")]


class FocusRingsInTheRealWindow(e2e.StagedTest):
    stage_name = "focus-rings"

    @classmethod
    def _press_tab(cls, driver):
        driver._request("POST", "/session/%s/actions" % driver.session, {"actions": [{
            "type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": TAB}, {"type": "keyUp", "value": TAB}]}]})

    @classmethod
    def _run(cls, stage):
        with open(PROBE) as f:
            probe = f.read()
        driver = Driver(stage)
        shell = stage.start(extra_env=driver.automation_env())
        cls.seen = {}
        try:
            driver.connect(timeout=90)
            driver.set_script_timeout(90000)
            driver.wait_for_bridge(60)
            for theme in ("light", "dark"):
                for name, path, ready in SCREENS:
                    driver.open_settled_page(path, "localStorage.setItem('mirelo-zandit.ui.theme', %s);" % json.dumps(theme))
                    e2e.wait_for(lambda: driver.execute("return !!document.querySelector(arguments[0]);", [ready]), 60, step=0.2)
                    rings = {}
                    for _ in range(PRESSES):
                        cls._press_tab(driver)
                        found = driver.execute(probe)
                        if found and found["name"] not in rings:
                            rings[found["name"]] = found["ratio"]
                    cls.seen[(theme, name)] = rings
            driver.execute_async("window.__MZ_IPC__.invoke('plugin:window|close').then(() => done(true), (e) => done(String(e)));")
        except WebDriverError:
            pass
        finally:
            try:
                cls.exit_status = shell.wait(timeout=120)
            except Exception:
                cls.exit_status = None
            driver.end()

    def test_every_ring_met_stands_out_at_three_to_one(self):
        for theme in ("light", "dark"):
            for name, _, _ in SCREENS:
                with self.subTest(theme=theme, screen=name):
                    rings = self.seen.get((theme, name), {})
                    self.assertGreater(len(rings), 3, "tabbing met too few controls: %r" % rings)
                    self.assertEqual({k: v for k, v in rings.items() if v < 3}, {})


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)

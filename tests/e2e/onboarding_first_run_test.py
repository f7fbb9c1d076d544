#!/usr/bin/env python3
"""A first run of the real program, driven through WebKitWebDriver: from an empty data root the page
shows onboarding first; connecting a model service and finishing the capture step switches capture on
in the shell (the control protocol's status says enabled, the choice is stored) and lands on the coach.

usage: onboarding_first_run_test.py <mirelo-zandit-desktop>
"""

import json
import os
import sys
import unittest

import mz_e2e as e2e
from webdriver import Driver

sys.path.insert(0, e2e.STANDINS)
import control_client  # noqa: E402

e2e.program_path()  # takes the program off the command line before unittest reads it

HELPERS = """
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, probe, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ' at ' + location.pathname);
    await sleep(100);
  }
};
const byText = (selector, text) => Array.from(document.querySelectorAll(selector)).find((el) => el.textContent.trim() === text);
const type = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const run = (steps) => steps().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));
"""

FIRST_PAGE = HELPERS + """
run(async () => {
  await until('the first route', () => document.querySelector('[data-page]'));
  const first = location.pathname;
  await until('the provider menu', () => document.querySelector('.mz-onboarding__menu-button'));
  return { first, controls: document.querySelectorAll('.mz-onboarding__topbar .task3-window-control').length };
});
"""

WALK = HELPERS + """
run(async () => {
  const menus = () => document.querySelectorAll('.mz-onboarding__menu-button');
  (await until('the provider menu', () => menus()[0])).click();
  (await until('Anthropic', () => byText('[role=option] > span', 'Anthropic'))).click();
  type(await until('the key field', () => document.querySelector('input[type=password]')), 'sk-ant-first-run-0001');
  (await until('the model menu', () => menus()[1])).click();
  (await until('the model', () => byText('[role=option] > span', 'Claude Sonnet 5'))).click();
  (await until('the test button', () => byText('button', 'Test connection'))).click();
  await until('the passed test', () => byText('[role=status]', 'Connected · Claude Sonnet 5'));
  byText('button', 'Continue').click();
  (await until('the opt-in', () => document.querySelector('.mz-onboarding__opt-in input'))).click();
  const enter = await until('the finish button', () => { const b = byText('button', 'Enter the workspace'); return b && !b.disabled && b; });
  enter.click();
  await until('the coach', () => location.pathname === '/' && document.querySelector('.task3-coach-topbar'), 90000);
  return { path: location.pathname, flag: localStorage.getItem('mirelo-zandit.onboarding.completed') };
});
"""


class FirstRun(e2e.StagedTest):
    stage_name = "onboarding"

    @classmethod
    def _run(cls, stage):
        driver = Driver(stage)
        env = driver.automation_env()
        env["MZ_STANDIN_NEW_USER"] = "1"
        stage.start(extra_env=env)
        driver.connect(timeout=90)
        driver.set_script_timeout(150000)
        driver.wait_for_bridge(60)
        # Texts in English whatever the machine's language.
        driver.reload("localStorage.setItem('mirelo-zandit.ui.locale', 'en-US');", 60)
        cls.first = driver.execute_async(FIRST_PAGE, timeout=150)
        cls.walk = driver.execute_async(WALK, timeout=150) if cls.first.get("ok") else None
        runtime = (stage.companions(10) or {}).get("runtime") or {}
        cls.control_env = runtime.get("env", {})
        cls.status = None
        address = cls.control_env.get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR")
        secret = cls.control_env.get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET")
        if address and secret:
            with control_client.ControlClient(address, secret) as client:
                cls.status = client.status()
        try:
            with open(os.path.join(stage.data_root, "capture-enabled.json")) as f:
                cls.stored = json.load(f)
        except (OSError, ValueError):
            cls.stored = None
        driver.end()
        cls.exit_status = stage.terminate(timeout=120)

    def test_onboarding_is_shown_first_with_its_window_controls(self):
        self.assertTrue(self.first.get("ok"), self.first)
        self.assertEqual(self.first["value"], {"first": "/onboarding", "controls": 3})

    def test_finishing_lands_on_the_coach(self):
        self.assertIsNotNone(self.walk)
        self.assertTrue(self.walk.get("ok"), self.walk)
        self.assertEqual(self.walk["value"], {"path": "/", "flag": "1"})

    def test_finishing_switched_capture_on_in_the_shell(self):
        self.assertIsNotNone(self.status, self.control_env.keys())
        self.assertTrue(self.status.get("ok"), self.status)
        self.assertIs(self.status["status"]["enabled"], True)
        self.assertEqual(self.stored, {"enabled": True})

    def test_the_program_still_stops_cleanly(self):
        self.assertEqual(self.exit_status, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

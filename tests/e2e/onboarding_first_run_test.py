#!/usr/bin/env python3
"""A first run of the real program, driven through WebKitWebDriver: from an empty data root the page
shows onboarding first; connecting a model service and finishing the capture step switches capture on
in the shell (the control protocol's status says enabled, the choice is stored) and lands on the coach,
with the focus in the composer of the conversation the coach opens. The companions answer slowly (each
answer held 0.4 s), so the save, the start screen and the coach's first reads take seconds: what the user
types the moment after pressing Enter the workspace lands whole in that composer, in order, and the next
key goes on its end. A new chat leaves the focus where the user put it. In English and in Chinese.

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

# Up to the finish button, enabled; the test presses it with the pointer.
WALK = HELPERS + """
const [texts] = arguments;
run(async () => {
  const menus = () => document.querySelectorAll('.mz-onboarding__menu-button');
  (await until('the provider menu', () => menus()[0])).click();
  (await until('Anthropic', () => byText('[role=option] > span', 'Anthropic'))).click();
  type(await until('the key field', () => document.querySelector('input[type=password]')), 'sk-ant-first-run-0001');
  (await until('the model menu', () => menus()[1])).click();
  (await until('the model', () => byText('[role=option] > span', 'Claude Sonnet 5'))).click();
  (await until('the test button', () => byText('button', texts.test))).click();
  await until('the passed test', () => byText('[role=status]', texts.passed));
  byText('button', texts.next).click();
  (await until('the opt-in', () => document.querySelector('.mz-onboarding__opt-in input'))).click();
  const enter = await until('the finish button', () => { const b = byText('button', texts.enter); return b && !b.disabled && b; });
  enter.setAttribute('data-test-finish', '');
  return true;
});
"""

LANDED = HELPERS + """
run(async () => {
  await until('the coach', () => location.pathname === '/' && document.querySelector('.task3-coach-topbar'), 90000);
  return { path: location.pathname, flag: localStorage.getItem('mirelo-zandit.onboarding.completed') };
});
"""

# Where the focus is, and what the composer of the given placement holds.
FOCUS = """
const [placement] = arguments;
const el = document.activeElement;
const composer = el && el.closest('.task6-composer');
const field = document.querySelector('.task6-composer[data-placement="' + placement + '"] textarea');
return { tag: el ? el.tagName : null, name: el ? el.getAttribute('aria-label') : null,
         placement: composer ? composer.getAttribute('data-placement') : null, value: field ? field.value : null };
"""

# Typed the moment after the press, while the button reads "Saving".
EARLY = "hello world"

TEXTS = {
    "en-US": {"test": "Test connection", "passed": "Connected · Claude Sonnet 5", "next": "Continue",
              "enter": "Enter the workspace", "composer": "Message Coach"},
    "zh-CN": {"test": "测试连接", "passed": "已连接 · Claude Sonnet 5", "next": "继续", "enter": "进入工作台",
              "composer": "给教练发消息"},
}


def press(driver, keys):
    """Keys pressed and let go one after another, going wherever the page has the focus."""
    actions = [{"type": kind, "value": key} for key in keys for kind in ("keyDown", "keyUp")]
    driver._request("POST", "/session/%s/actions" % driver.session,
                    {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})


class FirstRun(e2e.StagedTest):
    stage_name = "onboarding"
    locale = "en-US"

    @classmethod
    def _run(cls, stage):
        driver = Driver(stage)
        env = driver.automation_env()
        env["MZ_STANDIN_NEW_USER"] = "1"
        env["MZ_STANDIN_ANSWER_DELAY"] = "0.4"
        stage.start(extra_env=env)
        driver.connect(timeout=90)
        driver.set_script_timeout(150000)
        driver.wait_for_bridge(60)
        # The class's language whatever the machine's.
        driver.reload("localStorage.setItem('mirelo-zandit.ui.locale', %s);" % json.dumps(cls.locale), 60)
        cls.first = driver.execute_async(FIRST_PAGE, timeout=150)
        cls.walk = cls.landed = cls.typed = cls.after_new_chat = None
        if cls.first.get("ok"):
            cls.walk = driver.execute_async(WALK, [TEXTS[cls.locale]], timeout=150)
        if cls.walk and cls.walk.get("ok"):
            driver.click(driver.find("[data-test-finish]"))
            press(driver, EARLY)
            cls.walk = driver.execute_async(LANDED, timeout=150)
            cls._focus_and_keys(driver)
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

    @classmethod
    def _focus_and_keys(cls, driver):
        def focus(placement, wanted=None):
            state = driver.execute(FOCUS, [placement])
            return state if wanted is None or wanted(state) else None

        # The coach lands on its home, then opens the last conversation once it is read: the focus and
        # what was typed are to end in its composer (within 15 s, a bound for a loaded machine).
        e2e.wait_for(lambda: focus("footer", lambda f: f["value"] == EARLY and f["placement"] == "footer"), 15)
        cls.landed = focus("footer")
        press(driver, "!")
        cls.typed = e2e.wait_for(lambda: focus("footer", lambda f: f["value"] == EARLY + "!"), 10) or focus("footer")
        # A new chat empties the composer, now the home's; the click leaves the focus off it, so keys go nowhere.
        driver.click(driver.find(".task7-session-rail__new"))
        e2e.wait_for(lambda: focus("home", lambda f: f["value"] is not None), 15)
        press(driver, "x")
        cls.after_new_chat = focus("home")

    def test_onboarding_is_shown_first_with_its_window_controls(self):
        self.assertTrue(self.first.get("ok"), self.first)
        self.assertEqual(self.first["value"], {"first": "/onboarding", "controls": 3})

    def test_finishing_lands_on_the_coach(self):
        self.assertIsNotNone(self.walk)
        self.assertTrue(self.walk.get("ok"), self.walk)
        self.assertEqual(self.walk["value"], {"path": "/", "flag": "1"})

    def test_keys_typed_at_once_after_finishing_land_whole_in_the_focused_composer(self):
        name = TEXTS[self.locale]["composer"]
        self.assertEqual(self.landed, {"tag": "TEXTAREA", "name": name, "placement": "footer", "value": EARLY})
        self.assertEqual(self.typed, {"tag": "TEXTAREA", "name": name, "placement": "footer", "value": EARLY + "!"})

    def test_a_new_chat_does_not_take_the_focus(self):
        self.assertIsNotNone(self.after_new_chat)
        self.assertIsNone(self.after_new_chat["placement"], self.after_new_chat)
        self.assertIsNotNone(self.after_new_chat["value"], "no composer on the new chat")
        self.assertNotIn("x", self.after_new_chat["value"], self.after_new_chat)

    def test_finishing_switched_capture_on_in_the_shell(self):
        self.assertIsNotNone(self.status, self.control_env.keys())
        self.assertTrue(self.status.get("ok"), self.status)
        self.assertIs(self.status["status"]["enabled"], True)
        self.assertEqual(self.stored, {"enabled": True})

    def test_the_program_still_stops_cleanly(self):
        self.assertEqual(self.exit_status, 0)


class FirstRunInChinese(FirstRun):
    stage_name = "onboarding-zh"
    locale = "zh-CN"


if __name__ == "__main__":
    unittest.main(verbosity=2)
